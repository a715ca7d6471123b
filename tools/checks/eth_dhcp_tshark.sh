#!/bin/sh
# The frames of boot-time DHCP over the EMAC against the user-mode backend
# (the kernel test ipconfig_dhcp writes them to eth_dhcp.pcap, link type 1):
# Debian's tshark, with the IPv4 and UDP checksum checks on (the MAC
# offloads nothing), must find no malformed packet and no error-level expert
# item, the four DHCP messages, and an ARP request answered.
# Usage: eth_dhcp_tshark.sh ZELVO-KTEST
set -e
command -v tshark >/dev/null || { echo "tshark missing: run tools/install-deps.sh"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
runner=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
(cd "$dir" && "$runner" ipconfig_dhcp >"$dir/log" 2>&1) || { tail -20 "$dir/log"; exit 1; }
pcap=$dir/eth_dhcp.pcap
count() {
  tshark -r "$pcap" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -Y "$1" 2>/dev/null | wc -l
}
total=$(count "frame")
bad=$(count "_ws.malformed || _ws.expert.severity == error")
dhcp=$(count "dhcp")
acks=$(count "dhcp.option.dhcp == 5 && dhcp.ip.your == 10.0.2.15")
arp_req=$(count "arp.opcode == 1")
arp_rep=$(count "arp.opcode == 2")
echo "frames $total, bad $bad, dhcp $dhcp, acks $acks, arp requests $arp_req, replies $arp_rep"
[ "$bad" = 0 ] && [ "$dhcp" -ge 4 ] && [ "$acks" -ge 1 ] && [ "$arp_req" -ge 1 ] && [ "$arp_rep" -ge 1 ] \
  || { tshark -r "$pcap" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE 2>/dev/null | head -30; exit 1; }
