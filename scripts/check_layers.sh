#!/usr/bin/env bash
# Fails when an include in src points up a layer or into a sibling it must
# not use. Modules: common < store < engine < server < {tcp, web}, with the
# programs (main.cpp, tools) above all. Inside the engine, by sub-folder:
# file < blocks < series < chains < reads < the engine's top files
# < {repair, backup}. A file may include its own layer and any lower one;
# siblings share a rank and never include each other.
set -euo pipefail
cd "$(dirname "$0")/.."

grep -rHn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src |
  awk -F: '
    function layer(p,   n, a) {
      n = split(p, a, "/")
      if (a[1] == "engine" && n > 2) return "engine/" a[2]
      if (n == 1 || a[1] == "tools") return "program"
      return a[1]
    }
    BEGIN {
      split("common store engine/file engine/blocks engine/series engine/chains engine/reads engine", low, " ")
      for (i in low) rank[low[i]] = i + 0
      rank["engine/repair"] = rank["engine/backup"] = 9
      rank["server"] = 10
      rank["tcp"] = rank["web"] = 11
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
      if (to != from && rank[to] >= rank[from]) {
        print "src/" file ":" $2 ": includes " inc " (" from " may not use " to ")" > "/dev/stderr"
        bad = 1
      }
    }
    END {
      if (bad) { print "check_layers: includes point up a layer or into a sibling" > "/dev/stderr"; exit 1 }
      print "check_layers: ok"
    }'
