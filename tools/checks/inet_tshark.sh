#!/bin/sh
# The IPv4 traffic MIPS programs exchanged over lo (zelvo-inet-pcap writes
# every frame lo received as a pcap file): UDP echoes, some fragmented at an
# MTU of 1500, a corked datagram, a closed port's ICMP error, raw ICMP
# echoes and ping, datagrams and fragments with IP options. Debian's tshark must find no malformed packet and no
# error-level expert item (checksum checks off: lo leaves checksums as the
# sender filled them), must reassemble the fragmented datagrams, and must
# see the echo requests answered and the port-unreachable error.
# Usage: inet_tshark.sh ZELVO-INET-PCAP
set -e
command -v tshark >/dev/null || { echo "tshark missing: run tools/install-deps.sh"; exit 1; }
pcap=$(mktemp)
trap 'rm -f "$pcap"' EXIT
"$1" "$pcap" >/dev/null
count() { tshark -r "$pcap" -o ip.check_checksum:FALSE -o udp.check_checksum:FALSE -Y "$1" 2>/dev/null | wc -l; }
total=$(count "frame")
bad=$(count "_ws.malformed || _ws.expert.severity == error")
reassembled=$(count "ip.reassembled.length")
replies=$(count "icmp.type == 0 && icmp.resp_to")
unreachable=$(count "icmp.type == 3 && icmp.code == 3 && udp.dstport == 9")
# IP options: record route, loose source route, and the router alert that
# later fragments keep.
options=$(count "ip.opt.type.number == 7 || ip.opt.type.number == 3 || ip.opt.ra")
echo "frames $total, bad $bad, reassembled $reassembled, answered echoes $replies, port unreachable $unreachable, with options $options"
[ "$total" -gt 100 ] && [ "$bad" = 0 ] && [ "$reassembled" -ge 4 ] && [ "$replies" -ge 2 ] && [ "$unreachable" -ge 1 ] \
  && [ "$options" -ge 4 ] \
  || { tshark -r "$pcap" -Y "_ws.malformed || _ws.expert.severity == error" 2>/dev/null | head -20; exit 1; }
