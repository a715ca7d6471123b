#!/bin/sh
# Boots the board program on a board file and checks its exit status and
# that each expected line appears on its console, in order.
#   boot_board.sh BOARD_PROGRAM BOARD_FILE EXPECTED_STATUS LINE...
# ZELVO_BOARD_ARGS adds options of the board program (--parallel).
prog=$1 board=$2 status=$3
shift 3
raw=$(mktemp)
"$prog" --board "$board" --virtual-time $ZELVO_BOARD_ARGS >"$raw"
rc=$?
out=$(tr -d '\r' <"$raw")
rm -f "$raw"
echo "$out"
[ "$rc" = "$status" ] || { echo "board exited with $rc, expected $status"; exit 1; }
rest=$out
for line in "$@"; do
  after=$(printf '%s\n' "$rest" | awk -v l="$line" 'found { print; next } $0 == l { found = 1 } END { exit !found }') ||
    { echo "missing or out of order: $line"; exit 1; }
  rest=$after
done
