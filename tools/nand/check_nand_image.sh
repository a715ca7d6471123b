#!/bin/sh
# A UBI image built from a small staging directory reads back through the
# controller model clean and byte for byte, and starts with UBI's headers
# (erase counter at 0, volume identifier at 2048).
#   check_nand_image.sh MAKE_SCRIPT WRITER
set -e
make=$1 writer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/etc"
echo "zelvo" >"$work/root/etc/hostname"
sh "$make" "$writer" "$work/root" "$work/nand.img"
"$writer" --check "$work/nand.img" "$work/nand.img.ubi"
[ "$(head -c 4 "$work/nand.img.ubi")" = "UBI#" ] || { echo "no erase-counter header"; exit 1; }
[ "$(dd if="$work/nand.img.ubi" bs=1 skip=2048 count=4 2>/dev/null)" = "UBI!" ] || { echo "no volume header"; exit 1; }
# The image file stays sparse: erased blocks take no room.
[ "$(du -k "$work/nand.img" | cut -f1)" -lt 65536 ] || { echo "the image is not sparse"; exit 1; }
echo "nand image ok"
