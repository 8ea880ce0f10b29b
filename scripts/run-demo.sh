#!/usr/bin/env bash
# Runs the demo with an already built tree: run-demo.sh [build dir]
#
# Starts the Atmos store emulator with a fresh CA written into a throw-away
# install directory, then drives the plug-in through qel-host as the backup
# host would: open the server with credentials, show its record, list the
# LSUs (the configured one is created on the way), create and describe one,
# read and change the configuration; then back up a file of pseudo-random bytes (QEL_DEMO_MIB MiB, 256 by
# default) into an image of the configured LSU, list and describe the images,
# restore the image, check that the bytes are equal and print the throughput.
# Any failure ends the demo with a non-zero exit code.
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
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$install"
}
trap cleanup EXIT

cp "$root/cloud/plug-ins/qel/CloudProvider.xml" "$install/"
echo "qel:LSU_NAME=demo_lsu" > "$install/libstspiqel.conf"

# A user of the emulator with a secret made for this run; the secret stays in
# files only readable by us, never on a command line or in the output.
uid="demo/user1"
secret_file="$install/secret"
users_file="$install/users"
(umask 077
 head -c 30 /dev/urandom | base64 > "$secret_file"
 printf '%s %s\n' "$uid" "$(cat "$secret_file")" > "$users_file")

"$sim" --users "$users_file" --ca-out "$install/cacert.pem" > "$install/sim.out" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
    port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$install/sim.out")"
    [ -n "$port" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "the emulator did not start:" >&2
    cat "$install/sim.out" >&2
    exit 1
fi
echo "atmos-sim listening on 127.0.0.1:$port, CA in $install/cacert.pem"

# The provider type sits between the first two colons; the address keeps its port.
server="qel:qel:127.0.0.1:$port"
credentials=(--uid "$uid" --secret-file "$secret_file")
run() {
    echo
    echo "\$ qel-host $*" | sed "s|$install|INSTALL|g"
    "$host" --plugin "$lib" --install "$install" "$@"
}

run info
run server-props "$server" "${credentials[@]}"
run lsu-list "$server" "${credentials[@]}"
run lsu-create "$server" second_lsu "${credentials[@]}"
run lsu-create "$server" second_lsu "${credentials[@]}" || echo "(an LSU of that name exists already)"
run lsu-list "$server" "${credentials[@]}"
run lsu-describe "$server" second_lsu "${credentials[@]}"
# The emptiness check asks every image bucket of the LSU; each empty one is a
# "not found" error line of the transport, so this one runs quiet.
run lsu-delete "$server" second_lsu "${credentials[@]}" --quiet
run lsu-list "$server" "${credentials[@]}"

# The configuration as the host reads it, a change (in force at the next
# open) and a refused one.
run config-get "$server" "${credentials[@]}"
echo "name=qel:CURL_TIMEOUT,description=CURL calls timeout value[seconds],type=int,value=600,fixed=n" \
    > "$install/timeout.txt"
run config-set "$server" "$install/timeout.txt" "${credentials[@]}"
grep -q '^qel:CURL_TIMEOUT=600$' "$install/libstspiqel.pref"
echo "name=qel:CURL_TIMEOUT,description=CURL calls timeout value[seconds],type=int,value=0,fixed=n" \
    > "$install/refused.txt"
run config-set "$server" "$install/refused.txt" "${credentials[@]}" --quiet || echo "(a time-out of 0 is refused)"
grep -q '^qel:CURL_TIMEOUT=600$' "$install/libstspiqel.pref"

lsu="demo_lsu"
image="demo_image"
echo
echo "generating $size_mib MiB of pseudo-random bytes"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$install/original"
# The create's existence check and the close's lookup of the reference object
# ask for names that are not there yet: the store's "not found" answers show
# as error lines of the transport on the way to a successful backup.
run backup "$server" "$lsu" "$install/original" "$image" "${credentials[@]}" | tee "$install/backup.out"
run images "$server" "$lsu" "${credentials[@]}"
run describe "$server" "$lsu" "$image" "${credentials[@]}"
run restore "$server" "$lsu" "$image" --output "$install/restored" "${credentials[@]}" | tee "$install/restore.out"
cmp "$install/original" "$install/restored"
echo
echo "the restored image equals the original, $(stat -c %s "$install/restored") bytes"
grep -h -E '^(backed up|restored) ' "$install/backup.out" "$install/restore.out"

kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "atmos-sim stopped; demo passed"
