#!/usr/bin/env bash
# The speed targets measured side by side in one run, on a Release build:
#   bench/speed_targets.sh [BUILD_DIR]        (default build/release)
# Runs seq_write (the machine's raw sequential write rate of 20-byte rows),
# read_bench's page reads of a series from the block cache, each row decoded
# (the in-memory yardstick of the TCP page reads), engine_load (in-order append and page reads in one
# process),
# ooo_insert_bench (random-time inserts and back-filling into 10 M rows),
# then starts the server on a fresh main folder and runs tcp_load over one
# connection (writes in blocks of 5 000, page reads, server processor time
# per stored row), over four connections at once into four bases, and
# series_load's web name search over 100 000 series (VELMAR_SPEED_TAGS sets
# their number) in a base of their own, the medians of five rounds of
# searches, each round's first following a creation (VELMAR_SPEED_ROUNDS
# sets their number), and series_load --closed (2 000 series made into a
# base nobody holds). Prints each
# figure beside its target with "met" or "missed", in one table. Scratch
# folders go below VELMAR_SPEED_DIR (default /opt/velmar-speed; not below
# /tmp, which the server refuses) and are removed at the end. Takes about
# one to five minutes. Exit status 0 when the run completed (whatever the
# targets), 1 when a program failed.
set -euo pipefail

build=${1:-build/release}
build=$(cd "$build" && pwd)
root=${VELMAR_SPEED_DIR:-/opt/velmar-speed}/run-$$
series=100
rows=100000
batch=5000

tags=${VELMAR_SPEED_TAGS:-100000}
rounds=${VELMAR_SPEED_ROUNDS:-5}

for p in bench/seq_write bench/read_bench bench/engine_load bench/ooo_insert_bench bench/tcp_load bench/series_load \
  src/velmar src/velmar-setup; do
  [ -x "$build/$p" ] || { echo "speed_targets: $build/$p is missing: build the Release tree first" >&2; exit 1; }
done

mkdir -p "$root"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

fail() {
  echo "speed_targets: $*" >&2
  exit 1
}

# The number after "key": in a one-line JSON object.
field() { sed -n "s/.*\"$2\":\([-0-9.e+]*\).*/\1/p" <<<"$1"; }

rowsfmt() { awk -v v="$1" 'BEGIN { printf "%.2f M rows/s", v / 1e6 }'; }

table=()
# row NAME FIGURE-TEXT TARGET-TEXT OK(1/0)
row() {
  local result=missed
  case $4 in 1) result=met ;; -) result=- ;; esac
  table+=("$(printf '%-44s %22s   %-26s %s' "$1" "$2" "$3" "$result")")
}
atleast() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? 1 : 0 }'; }

echo "speed_targets: raw sequential writes" >&2
seq=$("$build/bench/seq_write" --dir "$root" --rows 10000000) || fail "seq_write failed"
raw=$(field "$seq" rows_per_s)

echo "speed_targets: in-memory page reads" >&2
dec=$(VELMAR_TEST_ROOT="$root" "$build/bench/read_bench" --benchmark_filter='^BM_FullReadCachedToMax' \
  --benchmark_format=csv 2>/dev/null) || fail "read_bench failed"
decode=$(awk -F, 'index($1, "\"BM_FullReadCachedToMax") == 1 { print $7; exit }' <<<"$dec")
[ -n "$decode" ] || fail "read_bench printed no read rate"

echo "speed_targets: engine_load" >&2
eng=$("$build/bench/engine_load" --dir "$root/engine" --series "$series" --rows "$rows" 2>"$root/engine_load.log") ||
  fail "engine_load failed: $(tail -3 "$root/engine_load.log")"
append=$(field "$eng" append_rows_per_s)
# The same rows through the run entry, as the server stores row blocks.
engb=$("$build/bench/engine_load" --dir "$root/engine-batch" --series "$series" --rows "$rows" --batch "$batch" \
  2>"$root/engine_load.log") || fail "engine_load --batch failed: $(tail -3 "$root/engine_load.log")"
appendb=$(field "$engb" append_rows_per_s)

echo "speed_targets: out-of-order inserts" >&2
ooo=$(VELMAR_TEST_ROOT="$root" "$build/bench/ooo_insert_bench" --benchmark_format=csv 2>/dev/null) ||
  fail "ooo_insert_bench failed"
# items_per_second of the benchmark line of the CSV form whose name begins
# with $1 (the iteration count may follow).
items() { awk -F, -v n="\"$1" 'index($1, n) == 1 { print $7; exit }' <<<"$ooo"; }

echo "speed_targets: server and tcp_load" >&2
main=$root/srv
mkdir -p "$main"
setup=$("$build/src/velmar-setup" "$main" 2>&1) || fail "velmar-setup failed: $setup"
password=$(sed -n 's/^ *password: *//p' <<<"$setup")
[ -n "$password" ] || fail "velmar-setup printed no password"
# A free port of the loopback, and no web interface.
port=
for p in $(seq 17100 17199); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port in 17100-17199"
wport=
for p in $(seq 17200 17299); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then wport=$p; break; fi
done
[ -n "$wport" ] || fail "no free port in 17200-17299"
# The web interface on its own free port, for the name search.
sed -i "/\"web_client_api\"/,/}/ s/\"port\": *[0-9]*/\"port\": $wport/" "$main/config.db.json"
grep -q "\"port\": $wport" "$main/config.db.json" || fail "the web port could not be set"
# Its own folder for the one-server-a-machine lock, beside any server running.
mkdir -p "$main/tmp"
(cd "$main" && TMPDIR=$main/tmp VELMAR_DB_ROOT=$main/ VEX_ROOT=$main/ exec "$build/src/velmar" -cfg "$main/config.db.json" \
  -tp "$port" -cpu "$(nproc)" </dev/null >"$main/server.out" 2>&1) &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(tail -3 "$main/server.out")"
  sleep 0.1
done
load=("$build/bench/tcp_load" --port "$port" --login admin --password "$password" --series "$series"
      --rows "$rows" --batch "$batch")
# A short warm-up run first: the server's first base takes its memory and
# threads from the system.
"$build/bench/tcp_load" --port "$port" --login admin --password "$password" --series 20 --rows "$rows" \
  --batch "$batch" --base speed_warm >/dev/null || fail "tcp_load warm-up failed"
one=$("${load[@]}" --server-pid "$server_pid" --base speed_one) || fail "tcp_load failed"
w1=$(field "$one" write_rows_per_s)
r1=$(field "$one" read_rows_per_s)
cpu=$(field "$one" server_cpu_ns_per_row)

# Four connections at once, each into its own base, their writes started
# together: the rate is that of the four together.
four=$("${load[@]}" --connections 4 --base speed_four) || fail "tcp_load of four connections failed"
w4=$(field "$four" write_rows_per_s)
scale=$(awk -v a="$w4" -v b="$w1" 'BEGIN { printf "%.2f", a / b }')

# The web name search over many series of one base, each made over TCP.
echo "speed_targets: series_load and the web name search over $tags series" >&2
names=$("$build/bench/series_load" --port "$port" --login admin --password "$password" --series "$tags" \
  --web-port "$wport" --base speed_tags --rounds "$rounds") || fail "series_load failed"
findAll=$(field "$names" find_all_ms)
findAllAgain=$(field "$names" find_all_again_ms)
findOne=$(field "$names" find_one_ms)

# Series made one by one into a base no session holds, each creation
# opening it (or finding it held by the creation's short lease).
echo "speed_targets: series_load into a base nobody holds" >&2
closed=$("$build/bench/series_load" --port "$port" --login admin --password "$password" --series 2000 \
  --closed --base speed_closed) || fail "series_load --closed failed"
closedRate=$(field "$closed" series_per_s)

half=$(awk -v r="$raw" 'BEGIN { print r / 2 }')
raw04=$(awk -v r="$raw" 'BEGIN { print r * 0.4 }')
dec05=$(awk -v r="$decode" 'BEGIN { print r * 0.5 }')
random=$(items "BM_InsertAtRandomTimes/1")
random0=$(items "BM_InsertAtRandomTimes/0")
back=$(items "BM_InsertBackfillInOrder/1")
back0=$(items "BM_InsertBackfillInOrder/0")
runs=$(items "BM_InsertBackfillRuns/1")

row "raw sequential writes of 20-byte rows" "$(rowsfmt "$raw")" "(yardstick)" -
row "in-memory page reads of 20-byte rows" "$(rowsfmt "$decode")" "(yardstick)" -
row "engine in-order append (engine_load)" "$(rowsfmt "$append")" ">= $(rowsfmt "$raw04") (0.4x raw)" \
  "$(atleast "$append" "$raw04")"
row "  the same, runs of $batch (row blocks)" "$(rowsfmt "$appendb")" ">= $(rowsfmt "$half") (raw/2)" \
  "$(atleast "$appendb" "$half")"
row "engine page reads (engine_load)" "$(rowsfmt "$(field "$eng" read_rows_per_s)")" "(no target)" -
row "out-of-order inserts, random times" "$(rowsfmt "$random")" ">= 0.10 M rows/s" "$(atleast "$random" 100000)"
row "  the same, index cache off" "$(rowsfmt "$random0")" ">= 0.10 M rows/s" "$(atleast "$random0" 100000)"
row "out-of-order back-filling in time order" "$(rowsfmt "$back")" ">= 2.00 M rows/s" "$(atleast "$back" 2000000)"
row "  the same, index cache off" "$(rowsfmt "$back0")" ">= 2.00 M rows/s" "$(atleast "$back0" 2000000)"
row "  the same, in runs of rows (row blocks)" "$(rowsfmt "$runs")" ">= 2.00 M rows/s" "$(atleast "$runs" 2000000)"
row "tcp one connection, writes (blocks of $batch)" "$(rowsfmt "$w1")" ">= 10.00 M rows/s" "$(atleast "$w1" 10000000)"
row "tcp one connection, page reads" "$(rowsfmt "$r1")" ">= 30.00 M rows/s" "$(atleast "$r1" 30000000)"
row "  the same against the in-memory reads" "$(rowsfmt "$r1")" ">= $(rowsfmt "$dec05") (0.5x)" \
  "$(atleast "$r1" "$dec05")"
row "tcp four connections, four bases, writes" "$(rowsfmt "$w4") (${scale}x)" ">= 3x one connection" \
  "$(atleast "$scale" 3)"
row "server CPU per stored row (one connection)" "$cpu ns" "< 80 ns" "$(awk -v c="$cpu" 'BEGIN { print (c < 80) ? 1 : 0 }')"
below() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= 0 && a < b) ? 1 : 0 }'; }
row "web findItems, one name, $tags series" "$findOne ms" "< 10 ms" "$(below "$findOne" 10)"
row "web findItems, every name, after a creation" "$findAll ms" "< 20 ms" "$(below "$findAll" 20)"
row "  the same again, no change between" "$findAllAgain ms" "< 20 ms" "$(below "$findAllAgain" 20)"
row "series made into a base nobody holds" "$closedRate /s" ">= 1000 /s" "$(atleast "$closedRate" 1000)"

for f in "$seq" "$eng" "$engb" "$one" "$four" "$names" "$closed"; do echo "speed_targets: $f" >&2; done
printf '%-44s %22s   %-26s %s\n' "measure" "figure" "target" "result"
printf '%s\n' "${table[@]}"
