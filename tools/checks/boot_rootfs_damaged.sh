#!/bin/sh
# Boots the root-image board on a damaged root image: a UBIFS superblock with
# a flipped byte, or an image cut off in the middle of an eraseblock. The
# mount gives UBIFS's error, the boot ends in the root-mount panic and the
# board restarts (status 100); the board program itself never fails.
#   boot_rootfs_damaged.sh BOARD_PROGRAM IMAGE_WRITER BOARD_FILE corrupt|truncated
set -e
prog=$1 writer=$2 board=$3 kind=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/etc" "$work/root/sbin"
echo zelvo >"$work/root/etc/hostname"
sh "$here/../nand/make_nand_image.sh" "$writer" "$work/root" "$work/good.img" 2>/dev/null
peb=131072
case $kind in
  corrupt)
    # LEB 0 (the superblock) sits in the third eraseblock, after the two
    # copies of the volume table; its node starts at the data offset 4096.
    cp "$work/good.img.ubi" "$work/damaged.ubi"
    offset=$((2 * peb + 4096 + 200))
    byte=$(dd if="$work/damaged.ubi" bs=1 skip=$offset count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
    printf "\\$(printf '%03o' $((byte ^ 255)))" |
      dd of="$work/damaged.ubi" bs=1 seek=$offset conv=notrunc 2>/dev/null
    set -- "UBIFS error (pid 1): ubifs_check_node: bad CRC: *" \
           "UBIFS error (pid 1): ubifs_check_node: bad node at LEB 0:0" ;;
  truncated)
    head -c $((5 * peb + peb / 2)) "$work/good.img.ubi" >"$work/damaged.ubi"
    set -- "UBIFS error (pid 1): *" "No filesystem could mount root, tried:  ubifs" ;;
  *) echo "unknown damage $kind"; exit 2 ;;
esac
"$writer" "$work/nand.img" "$work/damaged.ubi"
sed "s#^image = .*#image = $work/nand.img#" "$board" >"$work/board"
set +e
"$prog" --board "$work/board" --virtual-time </dev/null >"$work/raw" 2>&1
rc=$?
set -e
tr -d '\r' <"$work/raw" >"$work/out"
cat "$work/out"
[ "$rc" = 100 ] || { echo "board exited with $rc, expected 100 (restart)"; exit 1; }
# Each pattern (a shell glob) matches a line after the previous one's.
start=0
for pattern in "$@" "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(8,1)"; do
  n=0 found=
  while IFS= read -r line; do
    n=$((n + 1))
    [ $n -gt $start ] || continue
    # shellcheck disable=SC2254
    case $line in $pattern) found=$n; break ;; esac
  done <"$work/out"
  [ -n "$found" ] || { echo "missing or out of order: $pattern"; exit 1; }
  start=$found
done
echo "damaged root image ($kind): errors and the root-mount panic"
