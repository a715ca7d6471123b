#!/bin/sh
# Boots the mipsel image in full-system mode on a board whose start-up must
# refuse it, and checks that the refusal reaches the firmware console as it
# does from the hosted build. After its message the image spins in the
# console's drain delay (2^31 loop iterations: seconds on the board, minutes
# with every instruction interpreted) before the firmware's exit, so the run
# is stopped once the line is out.
# Arguments: the board program, the image, the board file, the line.
board=$1
image=$2
board_file=$3
line=$4
limit=${ZELVO_TARGET_BOOT_LIMIT:-600}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

. "$(dirname "$0")/target_run.sh"
run_target_until "$out" "^$line\$" "$limit" "the refusal" \
  "$board" --virtual-time --board "$board_file" --image "$image" || exit 1
cat "$out"
echo "the image refused the board as the hosted build does"
