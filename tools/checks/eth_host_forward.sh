#!/bin/sh
# The root image on the board cabled to the user-mode backend, from
# BusyBox's shell; its start-up script leased 10.0.2.15. Then the host's nc
# reaches BusyBox nc -l on the box through a host forward (TCP, the file's
# digest) and a datagram through a UDP one to the image's udp_line
# (BusyBox's nc has no UDP mode).
#   eth_host_forward.sh BOARD_PROGRAM BOARD_FILE NAND_IMAGE
set -e
prog=$1 board=$2 image=$3
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$image" ] || { echo "eth host forward: no root image at $image"; exit 77; }
# Host ports of this run's own: in a network namespace of its own where one
# can be made, else ports the host's stack picks free.
if [ -z "$ETH_FORWARD_INSIDE" ] && [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  ETH_FORWARD_INSIDE=1 exec unshare --net sh -c 'ip link set lo up && exec sh "$@"' sh "$0" "$@"
fi
top=$(mktemp -d)
work=$top
pids=
trap 'for p in $pids; do kill $p 2>/dev/null || true; done; rm -rf "$top"' EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
. "$here/tap_common.sh"
tap_failed=0

head -c 131072 /dev/urandom >"$top/file"
digest=$(sha256sum "$top/file" | cut -d' ' -f1)
tcp_port=$(free_port)
udp_port=$(free_port)

tap_box_start 0 "$prog" "$board" "$image" "$(printf 'hostfwd = tcp:%s=10.0.2.15:5555\nhostfwd = udp:%s=10.0.2.15:5556' \
  "$tcp_port" "$udp_port")"
sed -i -e "/^pcap = /d" "$work/board0"
tap_box_wait 0 "^dhcp: eth0 " 600
tap_box_wait 0 ":/# " 120

tap_box_send 0 'nc -l -p 5555 >/tmp/h; sha256sum /tmp/h'
sleep 2
tries=0
until nc -N 127.0.0.1 "$tcp_port" <"$top/file" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 30 ] || break
  sleep 1
done
tap_box_done 0 120
tap_expect "the host reaches nc -l on the box through a host forward" \
  'printf "%s\n" "$box_out" | grep -q "^$digest "'

tap_box_send 0 'udp_line -l 5556 20'
sleep 1
echo "through the host forward" | nc -u -w 1 127.0.0.1 "$udp_port" || true
tap_box_done 0 60
tap_expect "a datagram through a UDP host forward" \
  'printf "%s\n" "$box_out" | grep -q "^through the host forward$"'
tap_box_stop 0
exit $tap_failed
