#!/bin/sh
# Runs the FAT read-write tests with their volumes saved into DIR, then
# checks every saved volume: fsck.fat -n finds nothing to fix, and, where
# the kernel's listing was saved, the tree mtools copies out of the volume
# is the one the kernel listed (names, sizes, contents, file times).
#   fsck_check.sh ZELVO_KTEST FAT_SPARSE DIR
set -e
ktest=$1
sparse=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
PATH=$PATH:/usr/sbin:/sbin
export LC_ALL=C.UTF-8 TZ=UTC
rm -rf "$out"
mkdir -p "$out"
printf 'mtools_skip_check=1\nDEFAULT_CODEPAGE=437\n' > "$out/mtoolsrc"
export MTOOLSRC=$out/mtoolsrc
ZELVO_KTEST_OUT=$out "$ktest" fat_rw
found=0
status=0
# Directory times are left out: copying files in changes them on the host.
normalize() { awk '$NF == "-" { $(NF - 1) = ""; } { print }'; }
for packed in "$out"/*.zsp; do
  [ -f "$packed" ] || continue
  found=$((found + 1))
  name=$(basename "$packed" .zsp)
  img=$out/$name.img
  "$sparse" unpack "$packed" "$img"
  if ! fsck.fat -n "$img" > "$out/$name.fsck" 2>&1; then
    echo "fsck.fat found problems in $name:"
    cat "$out/$name.fsck"
    status=1
  fi
  [ -f "$out/$name.walk" ] || continue
  tree=$out/$name.tree
  rm -rf "$tree"
  mkdir -p "$tree"
  mcopy -s -m -n -Q -i "$img" "::/*" "$tree/"
  sh "$here/list_tree.sh" "$tree" | normalize > "$out/$name.mtools"
  normalize < "$out/$name.walk" > "$out/$name.kernel"
  if ! diff -u "$out/$name.kernel" "$out/$name.mtools" > "$out/$name.diff"; then
    echo "mtools sees another tree in $name:"
    cat "$out/$name.diff"
    status=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no volumes were saved"
  exit 1
fi
exit $status
