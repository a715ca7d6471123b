#!/bin/sh
# The TCP traffic MIPS programs exchanged over lo (zelvo-tcp-pcap writes
# every frame lo received as a pcap file): echo, urgent data, a refused
# connect, a bulk transfer whose receiver drops every segment with an IP
# identification divisible by 16, and data sent again while its ACKs were
# dropped. Debian's tshark must find no malformed
# packet and no error-level expert item (checksum checks off: lo leaves
# checksums as the sender filled them), and every data segment the
# receiver dropped must be sent again later and be marked a
# retransmission there. Every segment after the handshakes carries a
# timestamp option, and the repeated data comes back as a D-SACK block.
# Usage: tcp_tshark.sh ZELVO-TCP-PCAP
set -e
command -v tshark >/dev/null || { echo "tshark missing: run tools/install-deps.sh"; exit 1; }
pcap=$(mktemp)
trap 'rm -f "$pcap"' EXIT
"$1" "$pcap" >/dev/null
opts="-o ip.check_checksum:FALSE -o tcp.check_checksum:FALSE -o tcp.relative_sequence_numbers:FALSE"
count() { tshark -r "$pcap" $opts -Y "$1" 2>/dev/null | wc -l; }
total=$(count "tcp")
bad=$(count "_ws.malformed || _ws.expert.severity == error")
resets=$(count "tcp.flags.reset == 1")
urgent=$(count "tcp.flags.urg == 1")
stamped=$(count "tcp.options.timestamp.tsval")
unstamped=$(count "tcp && !tcp.options.timestamp.tsval && tcp.flags.reset == 0")
dsack=$(count "tcp.options.sack.dsack_le")
# Segments of the bulk transfer towards the filtering receiver (server port
# 7101 to the client): which were dropped, and which were marked resent.
verdict=$(tshark -r "$pcap" $opts -Y "tcp.srcport == 7101 && tcp.len > 0" -T fields -e ip.id -e tcp.seq \
  -e tcp.analysis.retransmission -e tcp.analysis.fast_retransmission 2>/dev/null | awk '
  { seq = $2; resent = ($3 != "" || $4 != "") }
  resent && (seq in dropped) { delete dropped[seq]; recovered++ }
  substr($1, length($1)) == "0" { dropped[seq] = 1; drops++ }  # ip.id is printed in hexadecimal
  END { left = 0; for (s in dropped) left++; printf "%d %d %d\n", drops, recovered, left }')
set -- $verdict
echo "frames $total, bad $bad, resets $resets, urgent $urgent, dropped $1, resent after the drop $2, never resent $3," \
  "timestamped $stamped, without timestamp $unstamped, D-SACK $dsack"
[ "$total" -gt 100 ] && [ "$bad" = 0 ] && [ "$resets" -ge 1 ] && [ "$urgent" -ge 1 ] && [ "$1" -ge 1 ] && [ "$3" = 0 ] \
  && [ "$unstamped" = 0 ] && [ "$dsack" -ge 1 ] \
  || { tshark -r "$pcap" $opts -Y "_ws.malformed || _ws.expert.severity == error" 2>/dev/null | head -20; exit 1; }
