#!/usr/bin/env bash
# The main job: installs what is missing, builds what the demo runs (the
# plug-in, qel-host and the emulator) and runs the demo against a local Atmos
# emulator.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" --targets stspiqel qel-host atmos-sim
exec "$root/scripts/run-demo.sh" "$root/build"
