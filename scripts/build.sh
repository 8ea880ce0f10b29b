#!/usr/bin/env bash
# Configures and builds into a build directory:
#   build.sh [dir] [cmake args...] [--targets TARGET...]
# Without --targets every target is built; with it only those named (and what
# they need).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
cmake_args=()
targets=()
while (($#)); do
    if [ "$1" = "--targets" ]; then
        shift
        targets=("$@")
        break
    fi
    cmake_args+=("$1")
    shift
done
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "${cmake_args[@]}" >/dev/null
if ((${#targets[@]})); then
    cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
else
    cmake --build "$dir" -j"$(nproc)"
fi
