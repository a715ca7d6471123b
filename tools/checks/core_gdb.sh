#!/bin/sh
# Debian's gdb-multiarch reads the core file of the MIPS program that
# stored 0xC0DEFACE in "marker" and then wrote through a null pointer:
# with the program it names the signal, stops at the faulting store in
# main and prints the stored value from the core's memory.
# $1 is the kernel test runner, $2 the program's MIPS executable.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
command -v gdb-multiarch >/dev/null || { echo "gdb-multiarch is not installed"; exit 1; }
ZELVO_KTEST_OUT=$out "$1" coredump.pattern_names_the_file_and_the_value_is_in_it >/dev/null ||
  { echo "kernel tests failed"; exit 1; }
[ -s "$out/vfs_core.core" ] || { echo "no core written"; exit 1; }
log=$(gdb-multiarch -nx -batch \
  -ex 'info registers pc' -ex 'info symbol $pc' -ex 'x/i $pc' -ex 'print/x *(unsigned int *)&marker' \
  "$2" "$out/vfs_core.core" 2>&1) || { echo "gdb-multiarch failed:"; echo "$log"; exit 1; }
fail() { echo "$1"; echo "$log"; exit 1; }
echo "$log" | grep -q 'Program terminated with signal SIGSEGV' || fail "no SIGSEGV named"
pc=$(echo "$log" | sed -n 's/^pc:* *\(0x[0-9a-f]*\).*/\1/p')
[ -n "$pc" ] || fail "no pc read"
echo "$log" | grep -q '^main + [0-9]* in section .text' || fail "pc $pc is not in main"
echo "$log" | grep -q "^=> $pc.*[[:space:]]sw[[:space:]]" || fail "pc $pc is not a store"
echo "$log" | grep -q '^\$1 = 0xc0deface$' || fail "marker is not 0xc0deface"
echo "gdb-multiarch: SIGSEGV at $pc in main, marker = 0xc0deface"
