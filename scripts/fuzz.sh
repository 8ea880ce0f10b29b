#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with ASan and UBSan) and runs each
# for a bounded time:
#
#   fuzz.sh [seconds per target, default 60] [target...]
#
# A target is the name of a fuzz/<name>_fuzz.cpp (xml_parser, block_map, ...);
# without names every target runs. Each starts from its seeds in
# fuzz/corpus/<name> (only read) and the inputs it found before in
# build-fuzz/corpus/<name>, where new ones go; an input that crashes, leaks,
# hangs past 10 s or takes more than 2 GB is kept in build-fuzz/artifacts/<name>/
# and fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${QEL_FUZZ_BUILD:-$root/build-fuzz}"
jobs="$(nproc)"
((jobs > 8)) && jobs=8

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DQEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$root"/fuzz/*_fuzz.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name%_fuzz}")
  done
fi

# The targets' scratch files go below the build directory.
export TMPDIR="$build/tmp"
export UBSAN_OPTIONS=print_stacktrace=1
failed=0
for name in "${targets[@]}"; do
  rm -rf "$TMPDIR"
  mkdir -p "$TMPDIR" "$build/corpus/$name" "$build/artifacts/$name" "$build/logs"
  log="$build/logs/$name.log"
  if "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix="$build/artifacts/$name/" "$build/corpus/$name" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -n 1)"
  else
    echo "fuzz $name: FAILED, input kept in $build/artifacts/$name/, log $log"
    tail -n 60 "$log"
    failed=1
  fi
done
rm -rf "$TMPDIR"
exit "$failed"
