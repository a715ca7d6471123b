#!/bin/sh
# The routing-netlink link and address dumps a MIPS program received
# (zelvo-nl-pcap writes them as a pcap file, link type 253 with the 16-byte
# cooked header), decoded by Debian's tshark and compared field by field:
# lo with index 1, MTU 65536, queue length 0, flags up, loopback, running
# and lower-up, operational state unknown, then the end of the link dump,
# and an address dump that is empty until IPv4 registers its family. The
# program itself checked every message's and attribute's length against
# the datagram, which tshark does not.
# Usage: netlink_route_tshark.sh ZELVO-NL-PCAP
set -e
command -v tshark >/dev/null || { echo "tshark missing: run tools/install-deps.sh"; exit 1; }
pcap=$(mktemp)
trap 'rm -f "$pcap"' EXIT
"$1" "$pcap" >/dev/null
fields=$(tshark -r "$pcap" -T fields -e netlink.hdr_type -e netlink-route.ifla_ifname -e netlink-route.ifi_index \
  -e netlink-route.ifla_mtu -e netlink-route.ifla_txqlen -e netlink-route.ifi_flags \
  -e netlink-route.ifla_operstate 2>/dev/null)
expected=$(printf '\tlo\t1\t65536\t0\t65609\t0\n0x0003\t\t\t\t\t\t\n0x0003\t\t\t\t\t\t')
[ "$fields" = "$expected" ] || { echo "unexpected fields:"; echo "$fields"; echo "expected:"; echo "$expected"; exit 1; }
echo "$fields"
