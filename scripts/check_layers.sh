#!/usr/bin/env bash
# Fails when an include in src points up a layer or into a sibling it must
# not use. Modules: common < store < engine < server < {tcp, web}, with the
# programs (main.cpp, tools) above all. Inside the engine, by sub-folder:
# file < blocks < series < chains < reads < the engine's top files
# < {repair, backup}. Inside the web, by sub-folder: protocol (the JSON
# messages) < commands < ws (the WebSocket sessions) < http (the listener's
# routes) < the web server's top files. A file may include its own layer
# and any lower one; siblings share a rank and never include each other,
# and neither do the modules tcp and web.
set -euo pipefail
cd "$(dirname "$0")/.."

grep -rHn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src |
  awk -F: '
    function module(l) { sub(/\/.*/, "", l); return l }
    function layer(p,   n, a) {
      n = split(p, a, "/")
      if ((a[1] == "engine" || a[1] == "web") && n > 2) return a[1] "/" a[2]
      if (n == 1 || a[1] == "tools") return "program"
      return a[1]
    }
    BEGIN {
      split("common store engine/file engine/blocks engine/series engine/chains engine/reads engine", low, " ")
      for (i in low) rank[low[i]] = i + 0
      rank["engine/repair"] = rank["engine/backup"] = 9
      rank["server"] = 10
      rank["tcp"] = 11
      split("web/protocol web/commands web/ws web/http web", w, " ")
      for (i in w) rank[w[i]] = 11 + i / 10
      rank["program"] = 12
    }
    {
      file = $1; sub(/^src\//, "", file)
      line = $0; sub(/^[^"]*"/, "", line); sub(/".*$/, "", line)
      inc = line
      if (inc !~ /\//) next                  # a header beside the file
      from = layer(file); to = layer(inc)
      if (!(to in rank)) next                # not a project header
      if (!(from in rank)) { print "src/" file ": unknown layer " from > "/dev/stderr"; bad = 1; next }
      mf = module(from); mt = module(to)
      if (to != from && (rank[to] >= rank[from] || (mf != mt && (mf == "tcp" || mf == "web") && (mt == "tcp" || mt == "web")))) {
        print "src/" file ":" $2 ": includes " inc " (" from " may not use " to ")" > "/dev/stderr"
        bad = 1
      }
    }
    END {
      if (bad) { print "check_layers: includes point up a layer or into a sibling" > "/dev/stderr"; exit 1 }
      print "check_layers: ok"
    }'
