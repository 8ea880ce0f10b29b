#!/usr/bin/env bash
# Runs the demo with an already built tree: run-demo.sh [build dir]
#
# Starts the Atmos emulator with a fresh CA and a user with a random secret,
# opens the storage server through the plug-in, creates an LSU, backs up a file
# of pseudo-random bytes (QEL_DEMO_MIB MiB, 256 by default) into an image,
# restores it and checks that the bytes are equal. Any failure ends the demo
# with a non-zero exit code.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
size_mib="${QEL_DEMO_MIB:-256}"
host="$build/tools/qel-host/qel-host"
lib="$build/cloud/plug-ins/qel/libstspiqel.so"
sim="$build/tools/atmos-sim/atmos-sim"

install="$(mktemp -d /tmp/qel-demo-XXXXXX)"
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$install"
}
trap cleanup EXIT

cp "$root/cloud/plug-ins/qel/CloudProvider.xml" "$install/"

# A user with a random secret. The secret lives only in files readable by this
# user: the emulator's user list and the file that qel-host reads it from.
uid="demo/user1"
umask 077
secret="$(openssl rand -base64 30)"
printf '%s %s\n' "$uid" "$secret" > "$install/users"
printf '%s\n' "$secret" > "$install/secret"
unset secret
umask 022

echo "== starting the emulator"
"$sim" --ca-out "$install/cacert.pem" --users "$install/users" > "$install/sim.out" 2> "$install/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 100); do
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$install/sim.err" >&2
    echo "the emulator did not start" >&2
    exit 1
  fi
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$install/sim.out")"
  [[ -n "$port" ]] && break
  sleep 0.1
done
if [[ -z "$port" ]]; then
  echo "the emulator did not say its port" >&2
  exit 1
fi
echo "emulator on 127.0.0.1:$port, CA in $install/cacert.pem"

server="qel:qel:127.0.0.1:$port"
lsu="demo-lsu"
image="demo-image"
credentials=(--uid "$uid" --secret-file "$install/secret")
qel() {
  "$host" --plugin "$lib" --install "$install" "$@"
}

echo "== the plug-in"
qel info

echo "== creating LSU $lsu"
qel lsu-create "$server" "$lsu" "${credentials[@]}"
qel lsu-list "$server" "${credentials[@]}"

echo "== generating $size_mib MiB of pseudo-random bytes"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$install/original"

echo "== backup"
qel backup "$server" "$lsu" "$install/original" "$image" "${credentials[@]}" | tee "$install/backup.out"
qel images "$server" "$lsu" "${credentials[@]}"
qel describe "$server" "$lsu" "$image" "${credentials[@]}"

echo "== restore"
qel restore "$server" "$lsu" "$image" --output "$install/restored" "${credentials[@]}" |
  tee "$install/restore.out"
cmp "$install/original" "$install/restored"
echo "the restored bytes equal the original ($(stat -c %s "$install/restored") bytes)"

echo "== throughput"
grep -h -E '^(backed up|restored) ' "$install/backup.out" "$install/restore.out"

echo "== stopping the emulator"
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=""
echo "demo passed"
