#!/bin/sh
# The disk-and-stick board's media (sim/boards/disk-stick.board), made by
# the host's own tools: a SATA disk with one ext4 file system over all of
# it (mke2fs -d from a small tree) and a USB stick with a FAT file system
# (mkfs.fat, a file put in by mcopy when mtools is there). Both are sparse
# files. Media that exist are kept (they hold what the box wrote) unless
# --fresh is given.
#   make_disks.sh [--fresh] OUT     -> OUT/disk.img, OUT/stick.img
# Exits 77 when mke2fs or mkfs.fat is missing.
set -e
fresh=
[ "$1" = --fresh ] && { fresh=1; shift; }
out=$1
PATH=$PATH:/usr/sbin:/sbin
export LC_ALL=C
for tool in mke2fs mkfs.fat; do
  command -v $tool >/dev/null 2>&1 || { echo "make_disks: no $tool on this host"; exit 77; }
done
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "$fresh" ] || [ ! -f "$out/disk.img" ]; then
  mkdir -p "$work/disk/notes"
  printf 'An ext4 file system on the SATA disk of the disk-and-stick board.\n' >"$work/disk/README"
  printf 'mkdir -p /mnt/disk && mount /dev/sda /mnt/disk\n' >"$work/disk/notes/mount.txt"
  # 256 KiB of varied bytes to copy around.
  awk 'BEGIN { x = 4242; for (i = 0; i < 256 * 1024 / 16; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%015d\n", x } }' \
    >"$work/disk/sample.bin"
  rm -f "$out/disk.img.new"
  truncate -s 64M "$out/disk.img.new"
  mke2fs -q -F -t ext4 -L zelvo-disk -d "$work/disk" "$out/disk.img.new"
  mv "$out/disk.img.new" "$out/disk.img"
fi

if [ -n "$fresh" ] || [ ! -f "$out/stick.img" ]; then
  rm -f "$out/stick.img.new"
  truncate -s 32M "$out/stick.img.new"
  mkfs.fat -n ZELVOSTICK "$out/stick.img.new" >/dev/null
  if command -v mcopy >/dev/null 2>&1; then
    printf 'A FAT file system on the USB stick of the disk-and-stick board.\r\n' >"$work/README.TXT"
    MTOOLS_SKIP_CHECK=1 mcopy -i "$out/stick.img.new" "$work/README.TXT" ::/
  fi
  mv "$out/stick.img.new" "$out/stick.img"
fi
