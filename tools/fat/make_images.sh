#!/bin/sh
# FAT images for the FAT tests, made by mkfs.fat and filled by mtools from
# one staging tree (long names, 8.3 names, lower-case names, names in the
# code page and beyond it, a file over many clusters, a directory over
# several clusters), and the listing of that tree the tests compare a
# mounted image against (tree.expect, written by list_tree.sh).
#   OUT/tree.expect      the staging tree as the walk program prints it
#   OUT/<variant>.img    one image per variant below
# Images are sparse files; the tests embed them packed by fat_sparse.
set -e
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$out"
PATH=$PATH:/usr/sbin:/sbin
# mtools reads the names as UTF-8 and writes short names in code page 437,
# times in UTC.
export LC_ALL=C.UTF-8 TZ=UTC
cat > mtoolsrc <<CONF
mtools_skip_check=1
DEFAULT_CODEPAGE=437
CONF
export MTOOLSRC=$out/mtoolsrc

tree=$out/tree
rm -rf "$tree"
mkdir -p "$tree/dir/sub" "$tree/empty" "$tree/many" "$tree/Mixed Case Dir"
printf 'hello, fat\n' > "$tree/hello.txt"
printf 'upper case 8.3\n' > "$tree/README.TXT"
printf 'a long name\n' > "$tree/A long file name with spaces.text"
printf 'caf\303\251\n' > "$tree/caf$(printf '\303\251').txt"
printf 'umlaut\n' > "$tree/$(printf '\303\274')ber"
printf 'euro\n' > "$tree/$(printf '\342\202\254') price list.txt"
printf 'deep down\n' > "$tree/dir/sub/deep.txt"
printf 'mixed\n' > "$tree/Mixed Case Dir/Note.Md"
# 300 KiB of varied bytes: many clusters on every variant.
awk 'BEGIN { x = 12345; for (i = 0; i < 300 * 1024 / 16; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%015d\n", x } }' \
  > "$tree/big.bin"
# Enough names for a directory of several clusters.
i=0
while [ $i -lt 80 ]; do
  printf '%d\n' $i > "$tree/many/file with a longer name $i"
  i=$((i + 1))
done
find "$tree" -exec touch -h -d @1600000000 {} +

sh "$here/list_tree.sh" "$tree" > tree.expect

mk() {
  name=$1
  size=$2
  shift 2
  rm -f "$name.img"
  truncate -s "$size" "$name.img"
  mkfs.fat --invariant -i 12345678 -n "ZELVO" "$@" "$name.img" >/dev/null 2>&1
  for f in "$tree"/*; do
    mcopy -s -m -Q -i "$name.img" "$f" ::/
  done
}
# mtools takes the FAT width from the cluster count, so every FAT32 variant
# has at least 65525 clusters.
mk fat12_s4 2M -F 12 -s 4
mk fat12_1fat 2M -F 12 -s 1 -f 1
mk fat16_s1 4M -F 16 -s 1
mk fat16_s8 64M -F 16 -s 8
mk fat32_s1 34M -F 32 -s 1
mk fat32_4k 260M -F 32 -S 4096 -s 1
# Empty volumes for the write tests, whose every name is then the kernel's.
empty() {
  name=$1
  rm -f "$name.img"
  truncate -s "$2" "$name.img"
  shift 2
  mkfs.fat --invariant -i 12345678 "$@" "$name.img" >/dev/null 2>&1
}
empty fat12_empty 2M -F 12 -s 2
empty fat16_empty 4M -F 16 -s 1
empty fat32_empty 34M -F 32 -s 1
