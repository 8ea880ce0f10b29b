#!/usr/bin/env bash
# Installs, from Debian, whatever of the build's packages is missing.
set -euo pipefail
packages=(cmake make g++ pkg-config openssl ca-certificates
          libcurl4-openssl-dev libssl-dev libxerces-c-dev libboost-dev
          libgtest-dev libgmock-dev clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
