#!/bin/sh
# The root image on the board whose MAC 0 is cabled to the user-mode
# backend, from BusyBox's shell on the console: BusyBox's own DHCP client,
# udhcpc, leases 10.0.2.15 and configures eth0 through the image's
# /etc/udhcpc/default.script with the default route through the router
# the backend names (10.0.2.2), then BusyBox's wget fetches a random
# file from this check's server on the host's 127.0.0.1 (through the
# backend's forward 10.0.2.100:80) and its SHA-256 is the file's. The
# capture is clean for tshark and gives back the same file.
#   eth_busybox_shell.sh BOARD_PROGRAM BOARD_FILE NAND_IMAGE HTTP_SERVER
set -e
prog=$1 board=$2 image=$3 server=$4
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$image" ] || { echo "eth shell: no root image at $image"; exit 77; }
. "$here/eth_boot_common.sh"

size=1048576
eth_serve "$server" $size
# The board writes into its flash image: this run gets its own copy.
cp --sparse=always "$image" "$work/nand.img"
eth_board "$board" "$work/nand.img"
mkfifo "$work/keys"
(cd "$work" && exec "$prog" --board "$work/board" <"$work/keys" >"$work/raw" 2>&1) &
bpid=$!
eth_pids="$eth_pids $bpid"
exec 3>"$work/keys"
transcript() { tr -d '\r' <"$work/raw"; }
# Waits (up to $2 seconds) for a transcript line matching the pattern.
wait_for() {
  tries=0
  until transcript | grep -q -e "$1"; do
    kill -0 "$bpid" 2>/dev/null || { transcript; echo "eth shell: the board ended waiting for: $1"; exit 1; }
    tries=$((tries + 1))
    [ $tries -lt $(($2 * 10)) ] || { transcript; echo "eth shell: timed out waiting for: $1"; exit 1; }
    sleep 0.1
  done
}
wait_for "zelvo:/# " 600
# Each line waits for the previous one's end marker before it is typed.
n=0
for line in \
  'udhcpc -i eth0 -n -q -t 5' \
  'ip -4 addr show dev eth0' \
  'ip route; cat /proc/net/route' \
  'wget -q -O /tmp/file http://10.0.2.100/file' \
  'sha256sum /tmp/file'; do
  n=$((n + 1))
  printf '%s; echo "@@""DONE%d@@ $?"\n' "$line" $n >&3
  wait_for "^@@DONE$n@@ " 300
done
printf 'reboot -f\n' >&3
exec 3>&-
set +e
wait "$bpid"
rc=$?
set -e
out=$(transcript)
echo "$out"
[ "$rc" = 100 ] || { echo "eth shell: board exited with $rc, expected 100 (restart)"; exit 1; }
eth_in_order "$out" \
  '^udhcpc: eth0 10\.0\.2\.15/(24|255\.255\.255\.0) router 10\.0\.2\.2 lease 86400$' \
  '^@@DONE1@@ 0$' \
  'inet 10\.0\.2\.15/24 .*eth0' \
  '^default via 10\.0\.2\.2 dev eth0' \
  '^eth0[[:space:]]+00000000[[:space:]]+0202000A[[:space:]]+0003[[:space:]]' \
  '^@@DONE3@@ 0$' \
  '^@@DONE4@@ 0$' \
  "^$digest  /tmp/file\$" \
  '^@@DONE5@@ 0$'
eth_capture_clean
echo "eth shell: ok"
