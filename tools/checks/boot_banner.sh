#!/bin/sh
# Boots the board program and checks the banner and a clean exit.
out=$("$1" --virtual-time) || { echo "board exited with $?"; echo "$out"; exit 1; }
echo "$out"
echo "$out" | grep -q '^Zelvo version 3\.9\.6 (.*@.*) (gcc version 4\.9\.1 (GCC) ) #1 SMP ' || {
  echo "no banner"; exit 1; }
