#!/bin/sh
# Builds the board's NAND image from a staging directory: a UBIFS image of
# the directory in the UBI volume "rootfs" (id 0, dynamic, autoresize),
# written into the model's image file as the controller programs it, at the
# start of the first partition. Extra mkfs.ubifs options (compressor, device
# table, owners) come in MKFS_UBIFS_OPTIONS.
#   make_nand_image.sh WRITER STAGING_DIR IMAGE [BOARD_FILE]
set -e
writer=$1 staging=$2 image=$3 board=$4
[ -d "$staging" ] || { echo "make_nand_image.sh: no staging directory $staging" >&2; exit 2; }
PATH=$PATH:/usr/sbin:/sbin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfs.ubifs $MKFS_UBIFS_OPTIONS -r "$staging" -m 2048 -e 126976 -c 3984 -o "$work/rootfs.ubifs"
cat >"$work/ubinize.cfg" <<CFG
[rootfs]
mode=ubi
image=$work/rootfs.ubifs
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_flags=autoresize
CFG
ubinize -o "$work/rootfs.ubi" -m 2048 -p 128KiB -s 2048 "$work/ubinize.cfg"
if [ -n "$board" ]; then
  "$writer" --board "$board" "$image" "$work/rootfs.ubi"
else
  "$writer" "$image" "$work/rootfs.ubi"
fi
cp "$work/rootfs.ubi" "$image.ubi"
