#!/bin/sh
# The root image's sleep, typed at BusyBox's shell on the serial console:
# whole and fractional seconds, sums and units wait as long as they say in
# the box's own time (/proc/uptime read before and after, on a board in
# virtual time, so a busy host neither stretches nor shrinks what is
# measured), and bad arguments end at once with status 1 and a message.
#   shell_sleep.sh BOARD_PROGRAM BOARD_FILE NAND_IMAGE
set -e
prog=$1 board=$2 image=$3
# No image where BusyBox was not fetched: skipped (CTest's status 77).
[ -f "$image" ] || { echo "shell sleep: no root image at $image"; exit 77; }
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
cp --sparse=always "$image" "$work/nand.img"
sed "s#^image = .*#image = $work/nand.img#" "$board" >"$work/board"
mkfifo "$work/keys"
"$prog" --board "$work/board" --virtual-time <"$work/keys" >"$work/raw" 2>&1 &
pid=$!
exec 3>"$work/keys"
transcript() { tr -d '\r' <"$work/raw"; }
fail() {
  transcript
  echo "shell sleep: $*"
  exit 1
}
# Waits, bounded by the host's clock below CTest's limit so that a run that
# stops somewhere prints its console, until a line matches.
wait_for() {
  deadline=$(($(date +%s) + $2))
  until transcript | grep -q -e "$1"; do
    kill -0 "$pid" 2>/dev/null || fail "the board ended while waiting for: $1"
    [ "$(date +%s)" -lt $deadline ] || fail "timed out waiting for: $1"
    sleep 0.1
  done
}
wait_for "zelvo:/# " 400

# arguments | exit status | least and most seconds of box time | message.
# The most leaves room for the shell's own work around the sleep (forks of
# cat), which counts in virtual time too; a bad argument waits nothing.
n=0 failed=0
while IFS='|' read -r args status least most message; do
  n=$((n + 1))
  printf 'a=$(cat /proc/uptime); m=$(sleep %s 2>&1); r=$?; b=$(cat /proc/uptime); echo "@@CASE%d@@ $r ${a%%%% *} ${b%%%% *} $m"\n' \
    "$args" "$n" >&3
  wait_for "^@@CASE$n@@ " 120
  line=$(transcript | grep "^@@CASE$n@@ " | tail -n 1)
  set -- $line
  got_status=$2 slept=$(echo "$3 $4" | awk '{ printf "%.2f", $2 - $1 }')
  shift 4
  got_message=$(echo "$*" | sed 's/ usage: .*//')
  verdict=ok
  [ "$got_status" = "$status" ] || verdict="status $got_status, expected $status"
  awk -v s="$slept" -v lo="$least" -v hi="$most" 'BEGIN { exit !(s >= lo && s < hi) }' ||
    verdict="$verdict; slept $slept s, expected $least to $most"
  [ "$got_message" = "$message" ] || verdict="$verdict; said \"$got_message\", expected \"$message\""
  echo "sleep [$args]: $verdict (slept $slept s)"
  [ "$verdict" = ok ] || failed=$((failed + 1))
done <<'CASES'
1|0|1.00|1.25|
0.5|0|0.50|0.75|
2.25|0|2.25|2.50|
.5 0.25|0|0.75|1.00|
1.|0|1.00|1.25|
0.01m|0|0.60|0.85|
0.0000000001|0|0.00|0.25|
|1|0.00|0.25|sleep: missing operand
abc|1|0.00|0.25|sleep: invalid time interval 'abc'
-1|1|0.00|0.25|sleep: invalid time interval '-1'
1x|1|0.00|0.25|sleep: invalid time interval '1x'
1.2.3|1|0.00|0.25|sleep: invalid time interval '1.2.3'
.|1|0.00|0.25|sleep: invalid time interval '.'
1 ms|1|0.00|0.25|sleep: invalid time interval 'ms'
1e3|1|0.00|0.25|sleep: invalid time interval '1e3'
CASES
printf 'poweroff -f\n' >&3
exec 3>&-
set +e
wait "$pid"
rc=$?
pid=
set -e
[ "$rc" = 0 ] || fail "board exited with $rc after poweroff"
[ "$failed" = 0 ] || fail "$failed of $n cases failed"
echo "shell sleep: ok ($n cases)"
