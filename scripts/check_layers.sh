#!/usr/bin/env bash
# Fails when an include in src points up a layer or into a sibling it must
# not use. Modules: common < store < engine < server < {tcp, web}, with the
# programs (main.cpp, tools) above all. Inside a module, by sub-folder:
#   engine: file < blocks < series < chains < reads < base (one base's
#           engine) < registry (of bases) < {repair, backup}
#   server: users < groups < jobs < process
#   tcp:    conn < commands < the files at the top (the server)
#   web:    protocol (the JSON messages) < commands < ws (the WebSocket
#           sessions) < http (the listener's routes) < the files at the
#           top (the server)
# A file may include its own layer and any lower one; siblings (tcp and
# web, repair and backup) never include each other. Every file of the
# engine and the server lies in a sub-folder. The doors into one base's
# engine (engine/base/quillbase_internals.h) are for the engine and tests.
# The server, tcp and web reach the engine through its face alone: the
# face of an open base (engine/base/engine.h), the record of a base, the
# read query and the write batch, the series and row values, the registry
# of bases, the check and repair, and the backup tasks (the list in face[]
# below); tests may reach further.
# Test fixtures (*_testing.h) live in a testing/ folder of their module,
# above all of the module's layers; a test (*_test.cpp) may include the
# fixtures of its own module and of lower ones. No other file includes a
# fixture, the test framework (gtest, gmock) or the test helpers of
# tests/support.
set -euo pipefail
cd "$(dirname "$0")/.."

misplaced=$(find src -name '*_testing.h' ! -path 'src/*/testing/*' | sort)
if [[ -n $misplaced ]]; then
  printf '%s: a fixture outside a testing/ folder of its module\n' $misplaced >&2
  echo "check_layers: fixtures lie in production folders" >&2
  exit 1
fi

grep -rHn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' src |
  awk -F: '
    function layer(p,   n, a) {
      n = split(p, a, "/")
      if (n == 1 || a[1] == "tools") return "program"
      if (n > 2 && a[2] == "testing") return a[1] "/testing"
      if ((a[1] == "engine" || a[1] == "server" || a[1] == "tcp" || a[1] == "web") && n > 2) return a[1] "/" a[2]
      return a[1]
    }
    function module(l) { sub(/\/.*/, "", l); return l }
    BEGIN {
      n = split("common store engine/file engine/blocks engine/series engine/chains engine/reads engine/base engine/registry", low, " ")
      for (i = 1; i <= n; i++) rank[low[i]] = i
      rank["engine/repair"] = rank["engine/backup"] = ++n
      split("server/users server/groups server/jobs server/process tcp/conn tcp/commands tcp", up, " ")
      for (i = 1; i <= 7; i++) rank[up[i]] = n + i
      split("web/protocol web/commands web/ws web/http web", w, " ")
      for (i = 1; i <= 5; i++) rank[w[i]] = rank["tcp/conn"] + (i - 1) / 5
      rank["program"] = n + 8
      # the engine headers the server, tcp and web may include
      nf = split("base/engine base/base base/read_query base/write_batch series/series series/rec " \
                 "series/record_pointer series/web_row reads/aggregates registry/bases registry/leased_engine " \
                 "registry/base_groups repair/check_base backup/backup backup/backup_paths backup/restore " \
                 "backup/task_channel", fl, " ")
      for (i = 1; i <= nf; i++) face["engine/" fl[i] ".h"] = 1
      # the fixtures of each module: above its top layer, below the next one
      rank["common/testing"] = rank["common"] + 0.5
      rank["store/testing"] = rank["store"] + 0.5
      rank["engine/testing"] = rank["engine/repair"] + 0.5
      rank["server/testing"] = rank["server/process"] + 0.5
      rank["web/testing"] = rank["web"] + 0.1
      rank["tcp/testing"] = rank["tcp"] + 0.5
    }
    function istest(f) { return f ~ /_test\.cpp$/ || f ~ /^[^\/]+\/testing\// }
    {
      file = $1; sub(/^src\//, "", file)
      line = $0; sub(/^[^"<]*["<]/, "", line); sub(/[">].*$/, "", line)
      inc = line
      # the test framework and the fixtures: for tests only
      if (!istest(file) && (inc ~ /^(gtest|gmock|support)\// || inc ~ /(^|\/)testing\/|_testing\.h$/)) {
        print "src/" file ":" $2 ": includes " inc " (only tests and their fixtures may)" > "/dev/stderr"
        bad = 1
        next
      }
      if ($0 ~ /#[[:space:]]*include[[:space:]]*</) next   # a system header
      # the doors into the engine of a base: for the engine and tests only
      if (inc == "engine/base/quillbase_internals.h" && file !~ /^engine\// && !istest(file)) {
        print "src/" file ":" $2 ": includes " inc " (only the engine and tests may)" > "/dev/stderr"
        bad = 1
        next
      }
      # the engine behind its face: for the engine and tests only
      if (inc ~ /^engine\// && file ~ /^(server|tcp|web)\// && !istest(file) && !(inc in face)) {
        print "src/" file ":" $2 ": includes " inc " (outside the engine only its face may be included)" > "/dev/stderr"
        bad = 1
        next
      }
      if (inc !~ /\//) next                  # a header beside the file
      from = layer(file); to = layer(inc)
      if (!(to in rank)) next                # not a project header
      if (!(from in rank)) { print "src/" file ": unknown layer " from > "/dev/stderr"; bad = 1; next }
      sib = module(from) != module(to) && (module(from) module(to) == "tcpweb" || module(from) module(to) == "webtcp")
      # a test reaches the fixtures of its module and lower ones
      if (file ~ /_test\.cpp$/ && to ~ /\/testing$/ && (module(from) "/testing") in rank) from = module(from) "/testing"
      if (to != from && (rank[to] >= rank[from] || sib)) {
        print "src/" file ":" $2 ": includes " inc " (" from " may not use " to ")" > "/dev/stderr"
        bad = 1
      }
    }
    END {
      if (bad) { print "check_layers: includes point up a layer, into a sibling or at test code" > "/dev/stderr"; exit 1 }
      print "check_layers: ok"
    }'
