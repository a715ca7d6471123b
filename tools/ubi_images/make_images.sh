#!/bin/sh
# Builds the UBI images that the kernel tests attach, with the distribution's
# ubinize, for NAND with 128 KiB eraseblocks, 2 KiB pages and no sub-pages:
#   ubi_basic.img  volume 0 "rootfs" (dynamic, 1 MiB, auto-resize, 140000
#                  bytes of data) and volume 1 "static" (static, 130000 bytes)
# The data are a 26-byte line repeated ("ubi-test-data-0123456789"), which
# the tests regenerate to compare.
# Usage: make_images.sh OUTDIR
set -e
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ubinize=$(command -v ubinize || echo /usr/sbin/ubinize)

yes "ubi-test-data-0123456789" | head -c 140000 > "$tmp/rootfs.bin"
yes "ubi-test-data-0123456789" | head -c 130000 > "$tmp/static.bin"
cat > "$tmp/basic.ini" <<INI
[rootfs]
mode=ubi
image=$tmp/rootfs.bin
vol_id=0
vol_size=1MiB
vol_type=dynamic
vol_name=rootfs
vol_flags=autoresize
[static]
mode=ubi
image=$tmp/static.bin
vol_id=1
vol_type=static
vol_name=static
INI
"$ubinize" -o "$out/ubi_basic.img" -m 2048 -p 128KiB -s 2048 -Q 305419896 "$tmp/basic.ini"
