#!/bin/sh
# Two boards cabled by the peer link (as in two_board_tcp.sh): the
# connecting board streams to the listening one, and once the stream is
# under way the listening board's process is killed. The connecting
# board's connection must then end by time-out or reset and its test pass,
# well before the check's own time limit: no hang, no crash.
# Usage: two_board_vanish.sh ZELVO-KTEST
set -e
. "$(cd "$(dirname "$0")" && pwd)/eth_boot_common.sh"
dir=$work
runner=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
test=two_board.a_vanishing_peer_ends_the_connection
a=$((20000 + ($$ % 20000) * 2)) b=$((20001 + ($$ % 20000) * 2))
mkdir "$dir/listen" "$dir/connect"
(cd "$dir/listen" && ZELVO_TWO_BOARD=listen:$a:$b exec timeout 120 "$runner" $test >log 2>&1) &
lpid=$!
eth_pids="$lpid"
(cd "$dir/connect" && ZELVO_TWO_BOARD=connect:$b:$a exec timeout 90 "$runner" $test >log 2>&1) &
cpid=$!
eth_pids="$eth_pids $cpid"
# The stream is under way once the listening board has captured a few
# hundred kilobytes.
tries=0
until [ "$(stat -c %s "$dir/listen/two_board.pcap" 2>/dev/null || echo 0)" -gt 300000 ]; do
  tries=$((tries + 1))
  kill -0 "$lpid" 2>/dev/null || { echo "the listening board ended early:"; tail -20 "$dir/listen/log"; exit 1; }
  [ $tries -lt 600 ] || { echo "no stream after 60 s:"; tail -20 "$dir/listen/log"; exit 1; }
  sleep 0.1
done
# timeout passes the signal on to the runner.
kill "$lpid"
wait "$lpid" 2>/dev/null || true
start=$(date +%s)
status=0
wait "$cpid" || status=$?
eth_pids=
echo "the connecting board ended $(( $(date +%s) - start )) s after the other vanished, status $status"
tail -5 "$dir/connect/log"
[ $status = 0 ] || { tail -30 "$dir/connect/log"; exit 1; }
