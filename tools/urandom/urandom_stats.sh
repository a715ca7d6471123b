#!/bin/sh
# Megabytes of the kernel's /dev/urandom, read on the board, judged by
# rngtest (FIPS 140-2 tests on 20000-bit blocks) and ent. The board runs
# in virtual time, so the bytes, and these figures, are the same each run.
# Usage: urandom_stats.sh DUMP-PROGRAM MEGABYTES
set -e
dump=$1
mb=$2
for tool in rngtest ent; do
  command -v $tool >/dev/null || { echo "$tool missing: run tools/install-deps.sh"; exit 1; }
done
data=$(mktemp)
trap 'rm -f "$data"' EXIT
"$dump" "$mb" > "$data"
size=$(wc -c < "$data")
[ "$size" -eq $((mb * 1048576)) ] || { echo "dump gave $size bytes"; exit 1; }

# FIPS 140-2: about one block in 1250 of true random data fails one test.
fips=$(rngtest < "$data" 2>&1 || true)
echo "$fips" | grep -E "successes|failures"
blocks=$(echo "$fips" | sed -n 's/.*FIPS 140-2 successes: \([0-9]*\).*/\1/p')
failures=$(echo "$fips" | sed -n 's/.*FIPS 140-2 failures: \([0-9]*\).*/\1/p')
[ -n "$blocks" ] && [ -n "$failures" ] || { echo "no rngtest verdict"; exit 1; }
[ "$blocks" -ge $((mb * 400)) ] || { echo "rngtest judged only $blocks blocks"; exit 1; }
[ "$failures" -le $((mb * 3)) ] || { echo "too many FIPS failures: $failures"; exit 1; }

# ent's terse form: entropy, chi-square (255 degrees of freedom), mean,
# Monte Carlo pi, serial correlation. The bounds leave random data a
# margin of several standard deviations.
ent -t < "$data" | tail -n 1 | awk -F, '{
  printf "entropy %s bits/byte, chi-square %s, mean %s, pi %s, correlation %s\n", $3, $4, $5, $6, $7
  bad = 0
  if ($3 < 7.9999) { print "entropy too low"; bad = 1 }
  if ($4 < 180 || $4 > 340) { print "chi-square out of range"; bad = 1 }
  if ($5 < 127.3 || $5 > 127.7) { print "mean off"; bad = 1 }
  pi_err = ($6 - 3.14159265) / 3.14159265; if (pi_err < 0) pi_err = -pi_err
  if (pi_err > 0.005) { print "Monte Carlo pi off"; bad = 1 }
  if ($7 > 0.002 || $7 < -0.002) { print "serial correlation"; bad = 1 }
  exit bad
}'
