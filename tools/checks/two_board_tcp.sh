#!/bin/sh
# Two boards, each a kernel test runner process of its own, cabled to each
# other by the peer link (frames as datagrams on 127.0.0.1): the kernel test
# two_board gives them static addresses, one board's program listens and
# the other's connects, an echo and 1 MB each way. Both must pass, and
# Debian's tshark, with the IPv4 and TCP checksum checks on, must find no
# malformed packet or error-level expert item in either board's capture,
# and ARP and the TCP handshake in both.
# Usage: two_board_tcp.sh ZELVO-KTEST
set -e
command -v tshark >/dev/null || { echo "tshark missing: run tools/install-deps.sh"; exit 1; }
dir=$(mktemp -d)
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
runner=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# Ports of this run, unlikely to meet another run's.
a=$((20000 + ($$ % 20000) * 2)) b=$((20001 + ($$ % 20000) * 2))
mkdir "$dir/listen" "$dir/connect"
(cd "$dir/listen" && ZELVO_TWO_BOARD=listen:$a:$b exec timeout 120 "$runner" two_board.tcp_echo_and_a_megabyte_each_way >log 2>&1) &
pids="$pids $!"
lpid=$!
(cd "$dir/connect" && ZELVO_TWO_BOARD=connect:$b:$a exec timeout 120 "$runner" two_board.tcp_echo_and_a_megabyte_each_way >log 2>&1) &
cpid=$!
pids="$pids $cpid"
status=0
wait "$lpid" || { echo "listening board failed:"; tail -20 "$dir/listen/log"; status=1; }
wait "$cpid" || { echo "connecting board failed:"; tail -20 "$dir/connect/log"; status=1; }
pids=
[ $status = 0 ] || exit 1
# The test's port 7000 is read as plain data (tshark would take it for
# another protocol's).
checks="-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -d tcp.port==7000,data"
for side in listen connect; do
  pcap=$dir/$side/two_board.pcap
  count() { tshark -r "$pcap" $checks -Y "$1" 2>/dev/null | wc -l; }
  total=$(count "frame")
  bad=$(count "_ws.malformed || _ws.expert.severity == error")
  arp=$(count "arp")
  synack=$(count "tcp.flags.syn == 1 && tcp.flags.ack == 1")
  echo "$side: frames $total, bad $bad, arp $arp, syn-ack $synack"
  [ "$bad" = 0 ] && [ "$arp" -ge 2 ] && [ "$synack" -ge 1 ] \
    || { tshark -r "$pcap" $checks -Y "_ws.malformed || _ws.expert.severity == error" 2>/dev/null | head -20; exit 1; }
done
