#!/bin/sh
# The PCI functions' configuration spaces judged by a decoder nobody here
# wrote: a kernel test on the given board has a MIPS program dump every
# function's sysfs "config" file in lspci's hex format, and the host's lspci
# (pciutils) decodes the dump; each expected line must appear.
#   pci_lspci.sh KTEST_PROGRAM BOARD_FILE LINE...
ktest=$1 board=$2
shift 2
command -v lspci >/dev/null || { echo "lspci is missing (Debian package pciutils; make deps installs it)"; exit 1; }
dump=$(mktemp)
trap 'rm -f "$dump"' EXIT
ZELVO_PCI_DUMP=$dump "$ktest" --board "$board" pci_files.config_dump_for_lspci >/dev/null ||
  { echo "the dump's kernel test failed"; exit 1; }
[ -s "$dump" ] || { echo "no dump was written"; exit 1; }
out=$(lspci -F "$dump" -nn -vvv)
echo "$out"
for line in "$@"; do
  printf '%s\n' "$out" | grep -qF -- "$line" || { echo "missing: $line"; exit 1; }
done
