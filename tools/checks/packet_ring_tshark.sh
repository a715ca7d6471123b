#!/bin/sh
# Frames a MIPS program sent on lo and captured through a version-3 packet
# ring (zelvo-ring-pcap writes them as a pcap file, link type 1), decoded
# by Debian's tshark: three ARP requests for 127.0.0.2 from 127.0.0.1, two
# frames of 1000 bytes and one of 5000 cut to what its block holds; no
# packet is malformed and no expert item is at error level.
# Usage: packet_ring_tshark.sh ZELVO-RING-PCAP
set -e
command -v tshark >/dev/null || { echo "tshark missing: run tools/install-deps.sh"; exit 1; }
pcap=$(mktemp)
trap 'rm -f "$pcap"' EXIT
"$1" "$pcap" >/dev/null
fields=$(tshark -r "$pcap" -T fields -e frame.len -e eth.type -e arp.opcode -e arp.src.proto_ipv4 \
  -e arp.dst.proto_ipv4 2>/dev/null)
expected=$(printf '42\t0x0806\t1\t127.0.0.1\t127.0.0.2\n42\t0x0806\t1\t127.0.0.1\t127.0.0.2\n42\t0x0806\t1\t127.0.0.1\t127.0.0.2\n1000\t0x88b5\t\t\t\n1000\t0x88b5\t\t\t\n5000\t0x88b5\t\t\t')
[ "$fields" = "$expected" ] || { echo "unexpected fields:"; echo "$fields"; echo "expected:"; echo "$expected"; exit 1; }
caplen=$(tshark -r "$pcap" -Y 'frame.len == 5000' -T fields -e frame.cap_len 2>/dev/null)
[ -n "$caplen" ] && [ "$caplen" -lt 4096 ] || { echo "long frame not cut to its block: $caplen"; exit 1; }
bad=$(tshark -r "$pcap" -Y '_ws.malformed || _ws.expert.severity == "Error"' 2>/dev/null)
[ -z "$bad" ] || { echo "malformed or error-level packets:"; echo "$bad"; exit 1; }
echo "$fields"
