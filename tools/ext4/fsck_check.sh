#!/bin/sh
# Checks every ext4 volume the kernel's read-write tests saved into DIR
# with e2fsck -fn (nothing may need fixing), debugfs and dumpe2fs.
#   fsck_check.sh --saved DIR       the volumes a kernel-test run left
#                                   there (CTest's kernel-tests saves them)
#   fsck_check.sh ZELVO_KTEST DIR   runs the ext4 suites first
set -e
PATH=$PATH:/usr/sbin:/sbin
status=0
if [ "$1" = --saved ]; then
  out=$2
else
  ktest=$1
  out=$2
  rm -rf "$out"
  mkdir -p "$out"
  # Three processes side by side; each suite saves volumes under names of
  # its own.
  ZELVO_KTEST_OUT=$out "$ktest" ext4_resize > "$out/resize.log" 2>&1 &
  resize=$!
  ZELVO_KTEST_OUT=$out "$ktest" ext4_rw ext4_xattr ext4_isize ext4_ialloc ext4_range ext4_seek ext4_commit ext4_mballoc ext4_delalloc > "$out/rw.log" 2>&1 &
  rw=$!
  ZELVO_KTEST_OUT=$out "$ktest" ext4_space ext4_dio ext4_defrag ext4_migrate ext4_lazyinit ext4_mmp ext4_sysfs ext4_credits ext4_unwritten ext4_aio ext4_jdev ext4_inline ext4_dx ext4_xtree ext4_freeze ext4_errors ext4_remount ext4_discard ext4_map > "$out/space.log" 2>&1 &
  space=$!
  for run in resize:$resize rw:$rw space:$space; do
    if ! wait "${run#*:}"; then
      echo "kernel tests failed (${run%%:*}):"
      status=1
    fi
    cat "$out/${run%%:*}.log"
  done
  [ $status -eq 0 ] || exit 1
fi
found=0
for img in "$out"/*.img; do
  [ -f "$img" ] || continue
  found=$((found + 1))
  # A volume whose journal is on a device of its own is saved beside it.
  journal=""
  [ -f "${img%.img}.jdev" ] && journal="-j ${img%.img}.jdev"
  if ! e2fsck -fn -E no_optimize_extents $journal "$img" > "$img.fsck" 2>&1; then
    echo "e2fsck found problems in $(basename "$img"):"
    cat "$img.fsck"
    status=1
  fi
done
# Attribute values debugfs must read from a saved volume, listed beside
# it (IMG.ea: one "path name value" line each).
for ea in "$out"/*.ea; do
  [ -f "$ea" ] || continue
  img="${ea%.ea}"
  while read -r path name value; do
    got=$(debugfs -R "ea_get -f /dev/stdout $path $name" "$img" 2>/dev/null)
    if [ "$got" != "$value" ]; then
      echo "debugfs reads $path $name in $(basename "$img") as \"$got\", not \"$value\""
      status=1
    fi
  done < "$ea"
done
# A volume that recorded errors (IMG.eimg): dumpe2fs must read the error
# area as the kernel wrote it (IMG.eimg.expect: "field|value" lines).
for expect in "$out"/*.eimg.expect; do
  [ -f "$expect" ] || continue
  img="${expect%.expect}"
  dumpe2fs -h "$img" > "$img.dump" 2>/dev/null
  while IFS='|' read -r field value; do
    got=$(sed -n "s/^$field: *//p" "$img.dump")
    if [ "$got" != "$value" ]; then
      echo "dumpe2fs reads \"$field\" of $(basename "$img") as \"$got\", not \"$value\""
      status=1
    fi
  done < "$expect"
  found=$((found + 1))
done
# A volume cut off by a power failure: e2fsck replays its journal on a
# copy, and the tree must match the one our own replay left.
for cut in "$out"/*.cut; do
  [ -f "$cut" ] || continue
  ours="${cut%.cut}-rw.img"
  cp "$cut" "$cut.replayed"
  journal=""
  if [ -f "${cut%.cut}.jdev" ]; then
    cp "${cut%.cut}.jdev" "$cut.jdev.replayed"
    journal="-j $cut.jdev.replayed"
  fi
  e2fsck -fy -E journal_only $journal "$cut.replayed" > "$cut.fsck" 2>&1 || true
  if ! e2fsck -fn -E no_optimize_extents $journal "$cut.replayed" >> "$cut.fsck" 2>&1; then
    echo "e2fsck's replay of $(basename "$cut") needs repairs:"
    cat "$cut.fsck"
    status=1
  fi
  rm -rf "$cut.theirs" "$cut.ours"
  mkdir -p "$cut.theirs" "$cut.ours"
  debugfs -R "rdump / $cut.theirs" "$cut.replayed" > /dev/null 2>&1
  debugfs -R "rdump / $cut.ours" "$ours" > /dev/null 2>&1
  if ! diff -r --no-dereference "$cut.theirs" "$cut.ours" > "$cut.diff" 2>&1; then
    echo "our replay of $(basename "$cut") differs from e2fsck's:"
    head -20 "$cut.diff"
    status=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no volumes were saved"
  exit 1
fi
exit $status
