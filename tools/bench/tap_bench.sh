#!/bin/sh
# TCP bulk transfers between the root image's BusyBox nc on a board and the
# host's own stack (OpenBSD's nc) over tools/tapnet/tapnet.sh's TAP network,
# host to box and box to host, beside the host's own loopback with the same
# nc and the same file. Each rate is printed in Mbit/s and as a ratio of the
# loopback's; goal: the MAC's line rate, 100 Mbit/s, each way. Needs root
# and namespaces (tapnet.sh); says so and ends with status 77 without them.
#   tap_bench.sh BOARD_PROGRAM BOARD_FILE NAND_IMAGE [BYTES]   (64 MB by default)
set -e
prog=$1 board=$2 image=$3 size=${4:-67108864}
here=$(cd "$(dirname "$0")" && pwd)
checks=$here/../checks
[ -f "$image" ] || { echo "tap bench: no root image at $image (make rootfs)"; exit 77; }
if [ -z "$TAPNET_HOST" ]; then
  top=$(mktemp -d)
  trap 'rm -rf "$top"' EXIT
  head -c "$size" /dev/urandom >"$top/file"
  set +e
  sh "$here/../tapnet/tapnet.sh" --boards 1 -- env TAP_TOP="$top" sh "$0" "$@"
  exit $?
fi

work=$(mktemp -d)
. "$checks/tap_common.sh"
tap_failed=0
file=$TAP_TOP/file
tap_box_start 0 "$prog" "$board" "$image"
tap_box_wait 0 "^dhcp: eth0 " 600
tap_box_wait 0 ":/# " 120

since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'; }
# rate SECONDS: Mbit/s of the file in that time.
rate() { awk -v s="$1" -v n="$size" 'BEGIN { printf "%.1f", n * 8 / (s > 0 ? s : 0.001) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# The host's loopback: from the first byte sent to the listener's end.
nc -l 127.0.0.1 6002 >/dev/null &
lopid=$!
sleep 0.5
t0=$(date +%s.%N)
nc -N 127.0.0.1 6002 <"$file"
wait $lopid || true
lo=$(rate "$(since "$t0")")

# Host to box: until the box's nc has read the end (into /dev/null: the
# box's file system is not measured).
tap_box_send 0 'nc -l -p 6000 >/dev/null'
sleep 1
t0=$(date +%s.%N)
tries=0
until nc -N 10.0.2.15 6000 <"$file" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 30 ] || { echo "tap bench: the box's nc did not listen"; exit 1; }
  sleep 1
done
tap_box_done 0 1200
to_box=$(rate "$(since "$t0")")

# Box to host: the file from the box's memory (tmpfs), until the host's
# nc has read the end.
tap_box_run 0 600 "head -c $size /dev/urandom >/tmp/out"
nc -l 10.0.2.2 6001 >"$work/back" &
ncpid=$!
sleep 0.5
t0=$(date +%s.%N)
tap_box_send 0 'nc host 6001 </tmp/out'
wait $ncpid || true
from_box=$(rate "$(since "$t0")")
tap_box_done 0 60
got=$(wc -c <"$work/back")
[ "$got" = "$size" ] || { echo "tap bench: the host got $got of $size bytes"; exit 1; }
tap_box_stop 0

echo "tap bench: $size bytes over TCP"
echo "host loopback  $lo Mbit/s"
echo "host to box    $to_box Mbit/s  ($(ratio "$to_box" "$lo")x the loopback; goal >= 100 Mbit/s)"
echo "box to host    $from_box Mbit/s  ($(ratio "$from_box" "$lo")x the loopback; goal >= 100 Mbit/s)"
rm -rf "$work"
