#!/bin/sh
# Builds the root image of the user benchmarks: a UBIFS volume whose
# /sbin/init is ubench_init, with the benchmark programs in /bin, an empty
# /tmp (the init mounts a tmpfs there), /ubench (the benchmark's directory
# on the root itself), the device nodes of the root image, and the mode
# ("quick" or "full") in /etc/ubench.mode. With ONLY (a program's name),
# /etc/ubench.only holds it and the init runs that program alone.
#   ubench_image.sh PROGRAM_DIR IMAGE_WRITER OUT_DIR MODE [ONLY]
# leaves OUT_DIR/nand.img.
set -e
progdir=$1 writer=$2 out=$3 mode=$4 only=$5
here=$(cd "$(dirname "$0")" && pwd)
staging=$out/staging
rm -rf "$staging"
mkdir -p "$staging/sbin" "$staging/bin" "$staging/etc" "$staging/tmp" "$staging/ubench" "$staging/dev" "$staging/proc"
cp "$progdir/ubench_init.elf" "$staging/sbin/init"
for p in "$progdir"/ubench_*.elf; do
  name=$(basename "$p" .elf)
  [ "$name" = ubench_init ] || cp "$p" "$staging/bin/$name"
done
chmod 755 "$staging/sbin/init" "$staging"/bin/*
chmod 1777 "$staging/tmp"
echo "$mode" >"$staging/etc/ubench.mode"
[ -z "$only" ] || echo "$only" >"$staging/etc/ubench.only"
MKFS_UBIFS_OPTIONS="-U -D $here/../rootfs/device_table.txt" \
  sh "$here/../nand/make_nand_image.sh" "$writer" "$staging" "$out/nand.img" >/dev/null
