#!/bin/sh
# Debian's readelf reads what the kernel writes as ELF core files: the core
# of a MIPS program that faulted (file type CORE, machine MIPS, a note
# segment and a load segment per memory area) and a prefix of /proc/kcore.
# $1 is the kernel test runner; the tests put the files into ZELVO_KTEST_OUT.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ZELVO_KTEST_OUT=$out "$1" coredump.pattern_names_the_file_and_the_value_is_in_it \
  kcore.program_reads_a_pattern_and_is_refused_without_rawio >/dev/null ||
  { echo "kernel tests failed"; exit 1; }
for f in vfs_core.core kcore.prefix; do
  [ -s "$out/$f" ] || { echo "no $f written"; exit 1; }
  hdr=$(readelf -h "$out/$f" 2>&1) || { echo "readelf -h $f failed: $hdr"; exit 1; }
  echo "$hdr" | grep -q 'Type:.*CORE (Core file)' || { echo "$f: not a core file"; echo "$hdr"; exit 1; }
  echo "$hdr" | grep -q 'Machine:.*MIPS' || { echo "$f: not MIPS"; echo "$hdr"; exit 1; }
  echo "$hdr" | grep -q "Data:.*little endian" || { echo "$f: not little-endian"; exit 1; }
done
segs=$(readelf -l -W "$out/vfs_core.core")
echo "$segs" | grep -q '^ *NOTE ' || { echo "core: no note segment"; echo "$segs"; exit 1; }
loads=$(echo "$segs" | grep -c '^ *LOAD ')
phnum=$(readelf -h "$out/vfs_core.core" | sed -n 's/.*Number of program headers: *\([0-9]*\).*/\1/p')
[ "$loads" -ge 1 ] && [ "$loads" -eq $((phnum - 1)) ] || { echo "core: $loads load segments of $phnum headers"; exit 1; }
notes=$(readelf -n "$out/vfs_core.core") || { echo "readelf -n failed"; exit 1; }
echo "$notes" | grep -q 'NT_PRSTATUS' || { echo "core: no status note"; echo "$notes"; exit 1; }
echo "$notes" | grep -q 'NT_PRPSINFO' || { echo "core: no process note"; exit 1; }
echo "$notes" | grep -q 'NT_SIGINFO' || { echo "core: no signal note"; exit 1; }
echo "$notes" | grep -q 'NT_AUXV' || { echo "core: no auxiliary vector"; exit 1; }
kloads=$(readelf -l -W "$out/kcore.prefix" 2>/dev/null | grep -c '^ *LOAD ')
[ "$kloads" -ge 2 ] || { echo "kcore: $kloads load segments"; exit 1; }
echo "core and kcore read by readelf"
