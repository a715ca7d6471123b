#!/bin/sh
# Runs a check N times; each run must pass. For checks whose runs differ
# from one to the next (the board's parallel mode).
#   repeat.sh N COMMAND ARG...
n=$1
shift
i=1
while [ "$i" -le "$n" ]; do
  out=$("$@" 2>&1) || { echo "$out"; echo "run $i of $n failed"; exit 1; }
  i=$((i + 1))
done
echo "$out"
echo "$n runs passed"
