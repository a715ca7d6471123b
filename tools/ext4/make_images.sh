#!/bin/sh
# ext2, ext3 and ext4 images for the ext4 tests, made by mke2fs from one
# staging tree (mke2fs -d), and the listing of that tree the tests compare
# a mounted image against (tree.expect, written by list_tree.sh).
#   OUT/tree.expect         the staging tree as the walk program prints it
#   OUT/<variant>.img       one image per variant below
set -e
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$out"
export LC_ALL=C
PATH=$PATH:/usr/sbin:/sbin
# Fixed times, UUID and directory hash seed so that the images (and the
# directory layouts the tests meet) do not change from build to build; only
# the inode change times that -d copies from the staging tree still do.
export E2FSPROGS_FAKE_TIME=1700000000

tree=$out/tree
rm -rf "$tree"
mkdir -p "$tree/dir/sub" "$tree/empty" "$tree/many" "$tree/private"
printf 'hello, ext4\n' > "$tree/hello.txt"
printf 'deep down\n' > "$tree/dir/sub/deep.txt"
# 300 KiB of varied bytes: with 1 KiB blocks it needs the double-indirect map.
awk 'BEGIN { x = 12345; for (i = 0; i < 300 * 1024 / 16; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%015d\n", x } }' \
  > "$tree/big.bin"
# A hole of 1 MiB before the last 5000 bytes.
dd if=/dev/zero of="$tree/sparse.bin" bs=1 count=0 seek=1048576 2>/dev/null
head -c 5000 "$tree/big.bin" >> "$tree/sparse.bin"
ln "$tree/hello.txt" "$tree/dir/hard"
ln -s hello.txt "$tree/link"
ln -s dir/sub/../sub/./deep.txt/../../../a-target-name-long-enough-not-to-fit-into-the-inode "$tree/longlink"
mkfifo "$tree/fifo"
printf 'secret\n' > "$tree/private/key"
chmod 0700 "$tree/private"
chmod 0600 "$tree/private/key"
chmod 04755 "$tree/hello.txt"
# Enough names for a hashed index with 1 KiB blocks.
i=0
while [ $i -lt 300 ]; do
  printf '%d\n' $i > "$tree/many/file-with-a-longer-name-$i"
  i=$((i + 1))
done
find "$tree" -exec touch -h -d @1600000000 {} +

sh "$here/list_tree.sh" "$tree" > tree.expect

uuid=6b1e2b7a-4f0e-4a4e-9a55-1a2b3c4d5e6f
mk() {
  name=$1
  shift
  rm -f "$name.img"
  mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -N 512 -d "$tree" "$@" "$name.img" 3M >/dev/null
}
mk ext2_1k -t ext2 -b 1024
mk ext3_1k -t ext3 -b 1024 -J size=1
mk ext4_4k -t ext4 -b 4096 -O ^has_journal
mk ext4_1k -t ext4 -b 1024 -O ^flex_bg
mk ext4_1k_nj -t ext4 -b 1024 -O ^has_journal
mk ext4_2k_meta -t ext4 -b 2048 -O 64bit,meta_bg,^resize_inode,^has_journal
mk ext4_uninit -t ext4 -b 1024 -O ^metadata_csum,uninit_bg
# An empty volume of small groups with few inodes each: new files soon
# take inodes from groups mke2fs left uninitialised.
rm -f ext4_groups.img
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -t ext4 -b 1024 -g 1024 -N 120 ext4_groups.img 3M >/dev/null
# Clusters of 4 blocks: the tree takes a cluster per small file, so the
# volume is larger, leaving room for the read-write workloads.
rm -f ext4_bigalloc.img
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -N 512 -d "$tree" -t ext4 -b 1024 -C 4096 -O bigalloc -J size=1 \
  ext4_bigalloc.img 8M >/dev/null
# Clusters of 16 blocks on an empty volume, with and without a journal,
# and of four 4 KiB blocks (a block per page; no room for a journal).
rm -f ext4_bigalloc16.img ext4_bigalloc16_nj.img ext4_bigalloc_4k.img
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -t ext4 -b 4096 -C 16384 -O bigalloc,^has_journal -N 64 ext4_bigalloc_4k.img 8M >/dev/null
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -t ext4 -b 1024 -C 16384 -O bigalloc -J size=1 -N 64 ext4_bigalloc16.img 6M >/dev/null
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -t ext4 -b 1024 -C 16384 -O bigalloc,^has_journal -N 64 ext4_bigalloc16_nj.img 6M \
  >/dev/null
# Inode tables mke2fs left unzeroed, for the background zeroing; the tree
# spills over three groups.
rm -f ext4_lazy.img
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0,lazy_itable_init=1,nodiscard -N 512 -d "$tree" \
  -t ext4 -b 1024 -g 1024 ext4_lazy.img 3M >/dev/null
# Multiple-mount protection (its block clean, as mke2fs leaves it).
mk ext4_mmp -t ext4 -b 1024 -J size=1 -O mmp
# Empty volumes of small groups for growing while mounted: with a resize
# inode keeping a few descriptor blocks in reserve (with and without flex
# groups, and without a journal and with the older descriptor checksums)
# or only one,
# with meta groups, and with neither.
grow() {
  name=$1
  shift
  rm -f "$name.img"
  mke2fs -q -F -U $uuid -t ext4 -b 1024 -g 256 -N 96 "$@" "$name.img" 3M >/dev/null
}
grow ext4_grow -J size=1 -E hash_seed=$uuid,root_owner=0:0,resize=16384
grow ext4_grow_noflex -J size=1 -E hash_seed=$uuid,root_owner=0:0,resize=16384 -O ^flex_bg
grow ext4_grow_small -J size=1 -E hash_seed=$uuid,root_owner=0:0,resize=4352
grow ext4_grow_uninit -E hash_seed=$uuid,root_owner=0:0,resize=16384 -O ^has_journal,^metadata_csum,uninit_bg
grow ext4_grow_meta -J size=1 -E hash_seed=$uuid,root_owner=0:0 -O ^resize_inode,meta_bg
grow ext4_grow_plain -J size=1 -E hash_seed=$uuid,root_owner=0:0 -O ^resize_inode
# Block-mapped: an ext3 volume of the same small groups.
rm -f ext3_groups.img
mke2fs -q -F -U $uuid -t ext3 -b 1024 -g 256 -N 96 -J size=1 -E hash_seed=$uuid,root_owner=0:0 ext3_groups.img 3M >/dev/null
# Attributes set by debugfs: small ones in the inode (when it has room),
# a large one in an attribute block.
big=$(awk 'BEGIN { for (i = 0; i < 300; i++) printf "v" }')
ea() {
  debugfs -w -f - "$1.img" >/dev/null 2>&1 <<EOF
ea_set /hello.txt user.color blue
ea_set /hello.txt trusted.note tval
ea_set /dir/sub/deep.txt user.big $big
EOF
}
mk ext4_xattr -t ext4 -b 1024 -J size=1
ea ext4_xattr
mk ext2_xattr -t ext2 -b 1024 -I 128
ea ext2_xattr
# A file with 40 blocks allocated but unwritten (reading as zeros).
printf 'write /dev/null /pre\nfallocate /pre 0 39\n' | debugfs -w -f - ext4_xattr.img >/dev/null 2>&1
# A volume whose journal lives on a device of its own (ext4_extj_log.img),
# named as device 8:224, where the tests put it. mke2fs attaches such a
# journal only to a block device: debugfs names it in the volume, and the
# volume's UUID is written as the journal's one user.
bytes() {
  h=$(echo "$1" | tr -d -)
  s=""
  while [ -n "$h" ]; do
    b=${h%"${h#??}"}
    h=${h#??}
    s="$s\\$(printf %03o $((0x$b)))"
  done
  printf "$s"
}
juuid=2c0ffee0-1234-4abc-8def-0123456789ab
rm -f ext4_extj_log.img
mke2fs -q -F -O journal_dev -b 1024 -U $juuid -E hash_seed=$juuid ext4_extj_log.img 2M >/dev/null
# The journal superblock is the block behind the device's superblock.
bytes 00000001 | dd of=ext4_extj_log.img bs=1 seek=$((2048 + 64)) conv=notrunc 2>/dev/null
bytes $uuid | dd of=ext4_extj_log.img bs=1 seek=$((2048 + 256)) conv=notrunc 2>/dev/null
mk ext4_extj -t ext4 -b 1024 -O ^has_journal
debugfs -w -f - ext4_extj.img >/dev/null 2>&1 <<EOF
feature has_journal
ssv journal_uuid $juuid
ssv journal_dev 0x8e0
EOF
# Files kept inside their inodes (256-byte inodes hold up to 128 bytes):
# block map only, block map and attribute, and one at the limit. Byte i
# of a file seeded s is 'a' + (7 i + s) mod 26.
letters() {
  awk -v n="$1" -v s="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%c", 97 + (7 * i + s) % 26 }'
}
itree=$out/inline-tree
rm -rf "$itree"
mkdir -p "$itree"
letters 13 1 > "$itree/small.txt"
letters 110 2 > "$itree/mid.txt"
letters 100 3 > "$itree/grow.txt"
letters 128 4 > "$itree/cut.txt"
letters 40 5 > "$itree/fa.txt"
letters 90 6 > "$itree/mm.txt"
letters 70 7 > "$itree/gone.txt"
# A directory kept inside its inode (mke2fs keeps one there while its
# names fit into the block map).
# A second one holding one name, to be moved and emptied.
mkdir -p "$itree/sub" "$itree/sub2"
for i in 1 2 3 4; do printf '%d\n' $i > "$itree/sub/$i"; done
printf 'x\n' > "$itree/sub2/x"
# Also without metadata checksums (directory blocks then have no tail).
for variant in ext4_inline:inline_data ext4_inline_nocsum:inline_data,^metadata_csum; do
  rm -f ${variant%%:*}.img
  mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -N 128 -I 256 -t ext4 -b 1024 -J size=1 -O ${variant#*:} \
    -d "$itree" ${variant%%:*}.img 3M >/dev/null
done
# Files whose extent trees are two levels deep: with 1 KiB blocks, 400
# one-block extents (data in every other block) need more leaves than the
# inode's root indexes. Byte j of data block k is "0123456789abcdef"
# [(7 k + j) mod 16]; the blocks between are holes.
dtree=$out/deep-tree
rm -rf "$dtree"
mkdir -p "$dtree"
awk 'BEGIN { h = "0123456789abcdef"; for (k = 0; k < 400; k++) for (j = 0; j < 1024; j++) printf "%s", substr(h, (7 * k + j) % 16 + 1, 1) }' \
  > "$out/deep.pattern"
for f in deep.bin deep2.bin; do
  k=0
  while [ $k -lt 400 ]; do
    dd if="$out/deep.pattern" of="$dtree/$f" bs=1024 skip=$k seek=$((2 * k)) count=1 conv=notrunc 2>/dev/null
    k=$((k + 1))
  done
done
rm -f ext4_deep.img
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -N 64 -t ext4 -b 1024 -J size=1 -d "$dtree" ext4_deep.img 3M >/dev/null
# A 12 MiB volume for a file fragmented into an extent tree two index
# levels deep, kept short: no backup superblocks and the journal at 1 MiB, so
# everything after the journal's first block is zeros and is left off
# (the tests load the image into a zeroed disk of the full size).
rm -f ext4_xtree.img
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0,num_backup_sb=0 -O sparse_super2 -N 64 -t ext4 -b 1024 \
  -J size=1,location=1M ext4_xtree.img 12M >/dev/null
truncate -s 1025K ext4_xtree.img
# The same with 4 KiB blocks, a block per page as unlocked direct reads
# need: a 12 MiB volume, its 4 MiB journal at 1 MiB, likewise cut short.
rm -f ext4_xtree_4k.img
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0,num_backup_sb=0 -O sparse_super2 -N 64 -t ext4 -b 4096 \
  -J size=4,location=1M ext4_xtree_4k.img 12M >/dev/null
truncate -s 1028K ext4_xtree_4k.img
# Empty volumes of eight groups of 128 inodes, in flex groups of two and
# without flex groups, for the placement of new inodes.
for variant in "ext4_orlov:-G 2" "ext4_orlov_noflex:-O ^flex_bg"; do
  rm -f "${variant%%:*}.img"
  mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -t ext4 -b 1024 -g 1024 -N 1024 -J size=1 \
    ${variant#*:} "${variant%%:*}.img" 8M >/dev/null
done
# Inodes with extra fields smaller than the volume wants: attributes in a
# roomy area, in a nearly full one (with and without an attribute block
# beside it, and beside a block too full to take any), and no area at all.
huge=$(awk 'BEGIN { for (i = 0; i < 960; i++) printf "w" }')
rm -f ext4_isize.img
mke2fs -q -F -U $uuid -E hash_seed=$uuid,root_owner=0:0 -t ext4 -b 1024 -I 256 -N 128 -J size=1 ext4_isize.img 3M >/dev/null
debugfs -w -f - ext4_isize.img >/dev/null 2>&1 <<EOT
write /dev/null /small
write /dev/null /full
write /dev/null /mixed
write /dev/null /none
write /dev/null /stuck
set_inode_field /stuck extra_isize 4
set_inode_field /small extra_isize 4
set_inode_field /full extra_isize 4
set_inode_field /mixed extra_isize 4
set_inode_field /none extra_isize 0
ea_set /small user.a one
ea_set /small user.b two
ea_set /full user.a1 aaaaaaaaaaaaaaaa
ea_set /full user.a2 bbbbbbbbbbbbbbbb
ea_set /full user.a3 cccccccccccccccc
ea_set /mixed user.big $big
ea_set /mixed user.m1 dddddddddddddddd
ea_set /mixed user.m2 eeeeeeeeeeeeeeee
ea_set /mixed user.m3 ffffffffffffffff
ea_set /stuck user.huge $huge
ea_set /stuck user.s1 gggggggggggggggg
ea_set /stuck user.s2 hhhhhhhhhhhhhhhh
ea_set /stuck user.s3 iiiiiiiiiiiiiiii
EOT
