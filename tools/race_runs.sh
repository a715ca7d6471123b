#!/bin/sh
# Runs every check of the board's parallel mode, under AddressSanitizer and
# under ThreadSanitizer (the CTest entries labelled "parallel" and "tsan"),
# N times in a row; each run of each check must pass. Races between the
# CPUs show up in some runs only: this finds them before CI does.
#   tools/race_runs.sh N
# Builds both trees first as `make test` does (the AddressSanitizer tree
# registers the ThreadSanitizer tree's entries too).
set -e
n=${1:?usage: race_runs.sh N}
cd "$(dirname "$0")/.."
make --no-print-directory tsan-build
make --no-print-directory asan TSAN_TREE="$PWD/build/tsan"
cd build/asan
ctest -L 'parallel|tsan' -j "$(nproc)" --output-on-failure --repeat "until-fail:$n"
