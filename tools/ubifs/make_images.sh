#!/bin/sh
# Builds the UBIFS test images: a staging directory of files of every kind
# and size class, a UBIFS image of it for each compressor choice (made by
# mkfs.ubifs), each wrapped into a UBI image by ubinize, and a ustar archive
# of the staging directory that the kernel tests compare the mounted files
# against.
#   make_images.sh OUTDIR
set -e
out=$1
[ -n "$out" ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
command -v mkfs.ubifs >/dev/null && command -v ubinize >/dev/null || {
  echo "mkfs.ubifs and ubinize (mtd-utils) are needed: run tools/install-deps.sh" >&2; exit 1; }

# Geometry: 2048-byte pages, 128 KiB eraseblocks, no sub-pages; a LEB is
# the eraseblock minus the two header pages.
min_io=2048
leb=126976
lebs=40

rm -rf "$out/staging"
mkdir -p "$out/staging"
cd "$out/staging"
printf 'hello, world\n' > hello.txt
: > empty
# Block-sized and just over a block.
awk 'BEGIN { for (i = 0; i < 4096; i++) printf "%c", 65 + i % 26 }' > block4096
awk 'BEGIN { for (i = 0; i < 4097; i++) printf "%c", 97 + i % 26 }' > block4097
# Text that compresses well, over many blocks.
seq 1 12000 | sed 's/$/ lines of compressible text/' > text.txt
# Bytes that do not compress (stored uncompressed whatever the compressor).
LC_ALL=C awk 'BEGIN { x = 12345; for (i = 0; i < 20000; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%c", int(x / 65536) % 256 } }' > noise.bin
# A file with a hole: two written blocks and unwritten ones between them.
printf 'head' > sparse
dd if=/dev/zero of=sparse bs=1 count=0 seek=40000 2>/dev/null
printf 'tail' >> sparse
mkdir -p a/b/c
printf 'deep inside\n' > a/b/c/deep.txt
ln -s hello.txt link
ln -s a/b/c/deep.txt deeplink
mkfifo fifo
# A directory with enough entries for a multi-level index.
mkdir many
i=0
while [ $i -lt 300 ]; do
  printf 'entry %d\n' $i > many/f$i
  i=$((i + 1))
done
find . -exec touch -h -d '2024-01-02 03:04:05' {} +
cd - >/dev/null

tar --format=ustar --owner=0 --group=0 --numeric-owner --sort=name -C "$out/staging" -cf "$out/staging.tar" .

for compr in lzo zlib none favor_lzo; do
  mkfs.ubifs -q -r "$out/staging" -m $min_io -e $leb -c $lebs -x $compr -o "$out/$compr.ubifs"
  cat > "$out/$compr.ini" <<INI
[rootfs]
mode=ubi
image=$out/$compr.ubifs
vol_id=0
vol_type=dynamic
vol_size=$((lebs * leb))
vol_name=rootfs
INI
  ubinize -o "$out/$compr.ubi" -m $min_io -p 128KiB -s $min_io "$out/$compr.ini"
done
