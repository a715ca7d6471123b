#!/bin/sh
# A keymap of Debian's console data (package console-data), compiled to a
# binary keymap by Debian's loadkeys -b (package kbd), loaded into the
# consoles by a MIPS program through KDSKBENT and read back through
# KDGKBENT, and by BusyBox's loadkmap and read back through dumpkmap
# (BusyBox needs the board with the release-2 instructions). Skipped (77)
# when the packages are missing.
#   kbd_loadkeys.sh KTEST_PROGRAM BOARD_FILE
ktest=$1 board=$2
map=/usr/share/keymaps/i386/qwertz/de-latin1.kmap.gz
command -v loadkeys >/dev/null || { echo "loadkeys is missing (Debian package kbd; make deps)"; exit 77; }
[ -f "$map" ] || { echo "$map is missing (Debian package console-data; make deps)"; exit 77; }
in=$(mktemp -d)
trap 'rm -rf "$in"' EXIT
loadkeys -b "$map" >"$in/keymap.bmap" </dev/null || { echo "loadkeys -b failed"; exit 1; }
echo "$map: $(wc -c <"$in/keymap.bmap") bytes"
ZELVO_KTEST_IN=$in "$ktest" --board "$board" busybox.a_debian_keymap_loaded_by_a_program_reads_back_through_kdgkbent
