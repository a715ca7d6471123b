#!/bin/sh
# Checks the target image's header and entry point, and that zlib and LZO
# are linked into it.
img=$1
hdr=$(llvm-readelf -h "$img") || exit 1
echo "$hdr" | grep -q 'Class: *ELF32' || { echo "not ELF32"; exit 1; }
echo "$hdr" | grep -q 'little endian' || { echo "not little-endian"; exit 1; }
echo "$hdr" | grep -q 'Machine: *MIPS' || { echo "not MIPS"; exit 1; }
echo "$hdr" | grep -q 'Type: *EXEC' || { echo "not an executable"; exit 1; }
entry=$(echo "$hdr" | sed -n 's/.*Entry point address: *0x\([0-9a-fA-F]*\).*/\1/p')
syms=$(llvm-nm "$img") || exit 1
sym=$(echo "$syms" | sed -n 's/^\([0-9a-f]*\) T kernel_entry$/\1/p')
[ "$((0x$entry))" -eq "$((0x$sym))" ] || { echo "entry 0x$entry is not kernel_entry 0x$sym"; exit 1; }
[ "$((0x$entry))" -ge "$((0x80001000))" ] || { echo "entry 0x$entry below 0x80001000"; exit 1; }
for f in inflate deflate lzo1x_1_compress lzo1x_decompress_safe __lzo_init_v2; do
  echo "$syms" | grep -q "^[0-9a-f]* T $f\$" || { echo "$f is not defined in the image"; exit 1; }
done
if echo "$syms" | grep -q '^ *U '; then echo "undefined references left:"; echo "$syms" | grep '^ *U '; exit 1; fi
echo "entry 0x$entry = kernel_entry; zlib and LZO linked"
