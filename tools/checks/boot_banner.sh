#!/bin/sh
# Boots the board program and checks the banner and the end of the boot:
# the root-mount panic restarts the board (status 100).
# ZELVO_BOARD_ARGS adds options of the board program (--parallel).
out=$("$1" --virtual-time $ZELVO_BOARD_ARGS)
rc=$?
[ "$rc" = 100 ] || { echo "board exited with $rc, expected 100 (restart)"; echo "$out"; exit 1; }
echo "$out"
echo "$out" | grep -q '^Zelvo version 3\.9\.6 (.*@.*) (gcc version 4\.9\.1 (GCC) ) #1 SMP ' || {
  echo "no banner"; exit 1; }
