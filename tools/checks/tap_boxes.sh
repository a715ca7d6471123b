#!/bin/sh
# Two boards of the root image on one bridge of tools/tapnet/tapnet.sh's
# private network, against the host's own stack and Debian's dnsmasq,
# Python's HTTP server and OpenBSD's nc: each box's start-up script brings
# eth0 up by DHCP (box0 10.0.2.15, box1 10.0.2.16, each named by the
# server), then
#   - box0 reaches box1 and the host by name (ping), the host box0 (ping);
#   - box0's 32 BusyBox wgets at once from the host's HTTP server all give
#     the file's digest;
#   - a file from the host to BusyBox nc -l on box0, another back, digests
#     equal; a datagram each way (the host's nc -u; on the box, whose
#     BusyBox nc has no UDP mode, the image's udp_line);
#   - a program on box0 joins a multicast group: the host's bridge learns
#     the join from box0's IGMP report, and the host's datagram to the
#     group reaches the program;
#   - box0's ARP entry for the host and the host's (ip neigh) for box0
#     name the other's MAC address;
# and tshark finds no malformed frame on either TAP.
#   tap_boxes.sh BOARD_PROGRAM BOARD_FILE NAND_IMAGE
set -e
prog=$1 board=$2 image=$3
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$image" ] || { echo "tap boxes: no root image at $image"; exit 77; }
if [ -z "$TAPNET_HOST" ]; then
  top=$(mktemp -d)
  trap 'rm -rf "$top"' EXIT
  mkdir "$top/www"
  head -c 262144 /dev/urandom >"$top/www/file"
  set +e
  sh "$here/../tapnet/tapnet.sh" --boards 2 --capture "${TAP_KEEP_CAPTURES:-$top/cap}" \
    --server "cd $top/www && exec python3 -m http.server --bind 10.0.2.2 8080 >$top/http.log 2>&1" \
    -- env TAP_TOP="$top" sh "$0" "$@"
  exit $?
fi

work=$(mktemp -d)
. "$here/tap_common.sh"
tap_failed=0
file=$TAP_TOP/www/file
digest=$(sha256sum "$file" | cut -d' ' -f1)

tap_box_start 0 "$prog" "$board" "$image"
tap_box_start 1 "$prog" "$board" "$image"
tap_box_wait 0 "^dhcp: eth0 " 600
tap_box_wait 1 "^dhcp: eth0 " 600
tap_box_wait 0 ":/# " 120
tap_box_wait 1 ":/# " 120
tap_transcript 0 | grep -E '^(dhcp|network):'
tap_transcript 1 | grep -E '^(dhcp|network):'
tap_expect "box0 leased 10.0.2.15 by DHCP" \
  'tap_transcript 0 | grep -q "^dhcp: eth0 10\.0\.2\.15/255\.255\.255\.0 router 10\.0\.2\.2 lease 86400$"'
tap_expect "box1 leased 10.0.2.16 by DHCP" \
  'tap_transcript 1 | grep -q "^dhcp: eth0 10\.0\.2\.16/255\.255\.255\.0 router 10\.0\.2\.2 lease 86400$"'
tap_box_run 1 30 'hostname'
tap_expect "box1 is named by the server" 'printf "%s\n" "$box_out" | grep -qx box1'

tap_box_run 0 60 'hostname; ping -c 2 box1 && ping -c 2 host'
echo "$box_out"
tap_expect "box0 (named by the server) pings box1 and the host by name" \
  '[ "$box_rc" = 0 ] && printf "%s\n" "$box_out" | head -1 | grep -qx box0 &&
   printf "%s\n" "$box_out" | grep -q "bytes from 10\.0\.2\.16" && printf "%s\n" "$box_out" | grep -q "bytes from 10\.0\.2\.2"'
tap_expect "the host pings box0 by name" 'ping -c 2 -W 5 box0'

tap_box_run 0 600 'cd /tmp && i=0; while [ $i -lt 32 ]; do i=$((i + 1)); wget -q -O w$i http://host:8080/file & done; wait; sha256sum w* | cut -d" " -f1 | sort | uniq -c; rm -f w*; cd /'
echo "$box_out"
tap_expect "32 wgets at once, all the file" '[ "$(printf "%s\n" "$box_out" | grep -c -E "^ *[0-9]+ [0-9a-f]{64}\$")" = 1 ] && printf "%s\n" "$box_out" | grep -q "^ *32 $digest\$"'

# TCP: host to nc -l on the box, then the box to nc -l on the host.
tap_box_send 0 'nc -l -p 5000 >/tmp/in; sha256sum /tmp/in'
sleep 2
tries=0
until nc -N 10.0.2.15 5000 <"$file" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 30 ] || break
  sleep 1
done
tap_box_done 0 120
tap_expect "a file from the host to nc -l on the box" 'printf "%s\n" "$box_out" | grep -q "^$digest "'
nc -l 10.0.2.2 5001 >"$work/back" &
ncpid=$!
tap_box_run 0 120 'head -c 100000 /dev/urandom >/tmp/out; sha256sum /tmp/out; nc host 5001 </tmp/out'
wait $ncpid || true
tap_expect "a file from the box to nc -l on the host" \
  'printf "%s\n" "$box_out" | grep -q "^$(sha256sum <"$work/back" | cut -d" " -f1) "'

# UDP each way.
tap_box_send 0 'udp_line -l 5002 20'
sleep 2
echo "from the host" | nc -u -w 1 10.0.2.15 5002 || true
tap_box_done 0 60
tap_expect "a datagram from the host to the box" 'printf "%s\n" "$box_out" | grep -q "^from the host$"'
timeout 20 nc -u -l 10.0.2.2 5003 >"$work/udp" &
ncpid=$!
sleep 1
tap_box_run 0 60 'udp_line 10.0.2.2 5003 "from the box"'
sleep 1
kill $ncpid 2>/dev/null || true
tap_expect "a datagram from the box to the host's nc -u" 'grep -q "^from the box$" "$work/udp"'

# IGMP: a box program joins a group. The host sees the join in its
# bridge's group table (multicast snooping on for this: the table is the
# host kernel's record of which port has members, learnt from the box's
# membership report), and a datagram the host sends to the group reaches
# the program. (ip maddr lists only the host's own memberships.)
ip link set tapnet type bridge mcast_snooping 1
tap_box_send 0 'udp_line -l 5004 60 239.1.2.3'
tries=0
until bridge mdb show dev tapnet | grep -q "port tap0 grp 239\.1\.2\.3 "; do
  tries=$((tries + 1))
  [ $tries -lt 300 ] || break
  sleep 0.1
done
bridge mdb show dev tapnet
tap_expect "the host's bridge learnt box0's join of 239.1.2.3 on tap0" \
  'bridge mdb show dev tapnet | grep -q "port tap0 grp 239\.1\.2\.3 "'
python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.0.2.2"))
s.sendto(b"to the group\n", ("239.1.2.3", 5004))'
tap_box_done 0 90
tap_expect "a datagram from the host to the group reaches the member on box0" \
  'printf "%s\n" "$box_out" | grep -q "^joined 239\.1\.2\.3$" && printf "%s\n" "$box_out" | grep -q "^to the group$"'
ip link set tapnet type bridge mcast_snooping 0

# ARP: each side's entry names the other's MAC address.
tap_box_run 0 30 'cat /proc/net/arp'
echo "$box_out"
ip neigh show dev tapnet
host_mac=$(ip -br link show tapnet | awk '{ print $3 }')
tap_expect "box0's ARP entry for the host is the bridge's address" \
  'printf "%s\n" "$box_out" | grep -i -q "^10\.0\.2\.2 .* $host_mac "'
tap_expect "the host's neighbour entry for box0 is box0's address" \
  'ip neigh show dev tapnet | grep -i -q "^10\.0\.2\.15 lladdr 00:10:18:5a:3c:01 "'

tap_box_stop 0
tap_box_stop 1
rm -rf "$work"
exit $tap_failed
