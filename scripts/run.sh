#!/usr/bin/env bash
# Installs what is missing, makes a Release build, lays out the main folder
# and starts the server on it in the foreground.
#
# The main folder is VELMAR_DB_ROOT when set, else run/ in the checkout (or
# /opt/velmar when the checkout lies below a folder the server refuses, such
# as /tmp). velmar-setup writes a default config.db.json when there is none
# and, on the very first run, an administrator whose password it prints once.
# Options are passed to the server; without -size the default base size
# limit is 80 % of the free space of the main folder's file system.
# The user records are sealed with a key of this installation: made at random
# on the first run into udl.key (mode 0600) in the main folder and handed to
# the server as VELMAR_UDL_KEY (a key already set in the environment wins).
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF
cmake --build build/release -j "$(nproc)"
server=build/release/src/velmar
setup=build/release/src/velmar-setup

if [ -n "${VELMAR_DB_ROOT:-}" ]; then
  main=$VELMAR_DB_ROOT
else
  main=$checkout/run
  if ! "$setup" -check "$main"; then
    echo "run.sh: the server refuses main folders below $(echo "$checkout" | cut -d/ -f1-2)/," \
      "where this checkout lies: using /opt/velmar as the main folder" \
      "(set VELMAR_DB_ROOT to choose another)"
    main=/opt/velmar
  fi
fi
if ! "$setup" "$main"; then
  echo "run.sh: cannot lay out the main folder $main: set VELMAR_DB_ROOT to a folder you may write" >&2
  exit 1
fi
main=$(cd "$main" && pwd)/

given=0
for arg in "$@"; do
  case $arg in
    -size | --size | -size=* | --size=*) given=1 ;;
    --) break ;;
  esac
done
size=()
if [ "$given" = 0 ]; then
  limit=$("$setup" -size "$main")
  size=(-size "$limit")
fi

# A store that already holds user records keeps the key they were sealed
# with: without a key file that is the built-in one.
keyfile=${main}udl.key
if [ -z "${VELMAR_UDL_KEY:-}" ]; then
  if [ ! -e "$keyfile" ] && [ ! -e "${main}cfg/udl" ]; then
    (umask 077 && head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$keyfile.new" && mv "$keyfile.new" "$keyfile")
    echo "run.sh: made the key of this installation's user records: $keyfile (keep it with the main folder)"
  fi
  if [ -e "$keyfile" ]; then
    VELMAR_UDL_KEY=$(cat "$keyfile")
    export VELMAR_UDL_KEY
  elif [ -e "${main}cfg/udl" ]; then
    echo "run.sh: no key file $keyfile: the user records in ${main}cfg/udl open only under" \
      "the key that sealed them (the built-in key is tried)" >&2
  fi
fi

echo "run.sh: starting the server on $main (log files in ${main}log/; a line \"q\" stops it)"
export VELMAR_DB_ROOT=$main VEX_ROOT=$main
exec "$server" "${size[@]}" "$@"
