#!/bin/sh
# Boots the mipsel image on the default board in full-system mode (every
# instruction interpreted) and compares its console log with the hosted
# build's, line by line, up to the root mount's panic. What differs by
# nature is normalised first: the build date, addresses, hash-table sizes
# and memory figures (pointers are 4 bytes there, 8 here; the image has real
# code and data sizes), timings, UBI's random image sequence number, and the
# line of UBI's background thread, which has no fixed place: on the target
# the root mount may panic before that thread first runs. The SATA ports'
# link lines come from asynchronous probes beside the rest of start-up: they
# are compared on their own, in their order.
# The target's panic then waits its 180 seconds in delay loops, so the run
# is stopped once the panic's restart notice is out.
# A third argument names another board file for both boots.
board=$1
image=$2
board_args=${3:+--board $3}
limit=${ZELVO_TARGET_BOOT_LIMIT:-600}
hosted=$(mktemp)
target=$(mktemp)
trap 'rm -f "$hosted" "$target"' EXIT

"$board" --virtual-time $board_args >"$hosted" </dev/null
rc=$?
[ "$rc" = 100 ] || { echo "hosted boot exited with $rc, expected 100 (restart)"; exit 1; }

. "$(dirname "$0")/target_run.sh"
run_target_until "$target" '^Rebooting in 180 seconds' "$limit" "the root mount's panic" \
  "$board" --virtual-time $board_args --image "$image"
rc=$?
[ "$rc" = 0 ] || exit 1

links='^ata[0-9]*: SATA link \(up\|down\) '
normalise() {
  tr -d '\r' <"$1" | sed "/$links/d" | sed '
    /^UBI: background thread "ubi_bgt0d" started, PID [0-9]*$/d
    s/^\(Zelvo version 3\.9\.6 (\).*/\1/
    s/^\(PERCPU: Embedded .* @\)[0-9a-f]*/\1ADDR/
    s/(order: [0-9]*, [0-9]* bytes)$/(order: N, N bytes)/
    s/^Memory: .*available (.*)$/Memory: N/
    s/^\(Detected MIPS clock frequency: \).*/\1N/
    s/^\(Calibrating delay loop\.\.\. \).*/\1N/
    s/\(image sequence number: \)[0-9]*/\1SEQ/
    /^Rebooting in 180 seconds\.\./q'
}
normalise "$hosted" >"$hosted.n"
normalise "$target" >"$target.n"
tr -d '\r' <"$hosted" | grep "$links" >>"$hosted.n"
tr -d '\r' <"$target" | grep "$links" >>"$target.n"
cat "$target.n"
if ! diff -u "$hosted.n" "$target.n"; then
  rm -f "$hosted.n" "$target.n"
  echo "the target's boot log differs from the hosted build's (- hosted, + target)"
  exit 1
fi
rm -f "$hosted.n" "$target.n"
echo "target boot log matches the hosted build's up to the root mount"
