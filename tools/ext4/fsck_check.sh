#!/bin/sh
# Runs the ext4 read-write tests with their volumes saved into DIR, then
# checks every saved volume with e2fsck -fn (nothing may need fixing).
#   fsck_check.sh ZELVO_KTEST DIR
set -e
ktest=$1
out=$2
PATH=$PATH:/usr/sbin:/sbin
rm -rf "$out"
mkdir -p "$out"
ZELVO_KTEST_OUT=$out "$ktest" ext4_rw
found=0
status=0
for img in "$out"/*.img; do
  [ -f "$img" ] || continue
  found=$((found + 1))
  if ! e2fsck -fn -E no_optimize_extents "$img" > "$img.fsck" 2>&1; then
    echo "e2fsck found problems in $(basename "$img"):"
    cat "$img.fsck"
    status=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no volumes were saved"
  exit 1
fi
exit $status
