#!/bin/sh
# An HTTP fetch over the EMAC and its user-mode backend, as Debian's tshark
# reads it: the kernel test eth_http leaves the frames (eth_http.pcap, link
# type 1) and the file its host server served (eth_http.body). With the IPv4,
# UDP and TCP checksum checks on (the MAC offloads nothing), tshark must find
# no malformed packet and no error-level expert item; DHCP, ARP and the TCP
# handshake are present, and --export-objects http gives back the same file.
# Usage: eth_http_tshark.sh ZELVO-KTEST
set -e
command -v tshark >/dev/null || { echo "tshark missing: run tools/install-deps.sh"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
runner=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
(cd "$dir" && "$runner" eth_http >"$dir/log" 2>&1) || { tail -20 "$dir/log"; exit 1; }
pcap=$dir/eth_http.pcap
checks="-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
count() {
  tshark -r "$pcap" $checks -Y "$1" 2>/dev/null | wc -l
}
total=$(count "frame")
bad=$(count "_ws.malformed || _ws.expert.severity == error")
dhcp=$(count "dhcp")
arp=$(count "arp")
synack=$(count "tcp.flags.syn == 1 && tcp.flags.ack == 1 && ip.src == 10.0.2.100")
gets=$(count "http.request.method == \"GET\"")
mkdir "$dir/objects"
tshark -r "$pcap" -q --export-objects "http,$dir/objects" >/dev/null 2>&1
exported=$(find "$dir/objects" -type f | head -n 1)
same=no
[ -n "$exported" ] && cmp -s "$exported" "$dir/eth_http.body" && same=yes
echo "frames $total, bad $bad, dhcp $dhcp, arp $arp, syn-ack $synack, GET $gets, exported file same: $same"
[ "$bad" = 0 ] && [ "$dhcp" -ge 4 ] && [ "$arp" -ge 1 ] && [ "$synack" -ge 1 ] && [ "$gets" = 1 ] && [ "$same" = yes ] \
  || { tshark -r "$pcap" $checks -Y "_ws.malformed || _ws.expert.severity == error" 2>/dev/null | head -30; exit 1; }
