#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demo against a
# local Atmos emulator.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/scripts/run-demo.sh" "$root/build"
