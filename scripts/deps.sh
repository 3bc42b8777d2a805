#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libboost-dev libssl-dev nlohmann-json3-dev
      libmsgpack-cxx-dev libre2-dev libxxhash-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev lld clang
      e2fsprogs)  # e2fsprogs: mkfs.ext4 and chattr of the failing-disk tests
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
