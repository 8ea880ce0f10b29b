#!/usr/bin/env bash
# Runs the demo with an already built tree: run-demo.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
install="$(mktemp -d /tmp/qel-demo-XXXXXX)"
trap 'rm -rf "$install"' EXIT
cp "$root/cloud/plug-ins/qel/CloudProvider.xml" "$install/" 2>/dev/null || true
host="$build/tools/qel-host/qel-host"
lib="$build/cloud/plug-ins/qel/libstspiqel.so"
"$host" --plugin "$lib" --install "$install" info
