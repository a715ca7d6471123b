#!/bin/sh
# Partition-table images for the block tests, written by Debian's own tools
# into small sparse files, each with the partitions the tool itself lists,
# as "number start size" lines (512-byte sectors) in <image>.expect:
#   mbr        sfdisk: two primaries, an extended partition with two logical
#              ones, a RAID (fd) member and a disk signature
#   gpt        sgdisk: six named partitions, one of the RAID type
#   gpt_grown  the gpt image grown with truncate (backup header not at the end)
#   gpt_badpri the gpt image with its primary header's CRC broken
#   mac        parted: an Apple partition map
#   fat        a FAT boot sector without a table (no partitions)
set -e
out=$1
mkdir -p "$out"
cd "$out"
export LC_ALL=C
PATH=$PATH:/usr/sbin:/sbin

blank() { rm -f "$1"; truncate -s "$2" "$1"; }

# MBR: start and size in sectors, so that the image stays small.
blank mbr.img 1M
sfdisk -q --no-reread --no-tell-kernel mbr.img <<'TABLE'
label: dos
label-id: 0x1234abcd
start=64, size=200, type=83
start=264, size=100, type=fd
start=400, size=1500, type=5
start=432, size=300, type=83
start=800, size=500, type=82
TABLE
sfdisk --json mbr.img > mbr.listing
# The listing's partitions: node name ending in the number, start, size.
# The extended container itself is mapped only over its first two sectors.
awk -F'[":, ]+' '/"node"/ { n = $3; sub(/.*[^0-9]/, "", n) } /"start"/ { s = $3 } /"size"/ { z = $3 }
  /"type"/ { print n, s, ($3 == "5" ? 2 : z) }' mbr.listing > mbr.expect

# GPT: names, more than four partitions, the RAID type.
blank gpt.img 1M
sgdisk -o -a 8 -n 1:40:+100 -c 1:data -n 2:0:+50 -c 2:swap -n 3:0:+60 -t 3:FD00 -c 3:raid \
  -n 4:0:+20 -n 5:0:+30 -n 6:0:+40 -c 6:last gpt.img >/dev/null
: > gpt.expect
for n in 1 2 3 4 5 6; do
  sgdisk -i "$n" gpt.img > "gpt.$n.listing"
  first=$(sed -n 's/^First sector: \([0-9]*\).*/\1/p' "gpt.$n.listing")
  last=$(sed -n 's/^Last sector: \([0-9]*\).*/\1/p' "gpt.$n.listing")
  echo "$n $first $((last - first + 1))" >> gpt.expect
done

# The same disk copied onto a larger one: the backup header stays where it was.
cp gpt.img gpt_grown.img
truncate -s 2M gpt_grown.img
cp gpt.expect gpt_grown.expect

# A damaged primary header: only the backup is left, used with "gpt".
cp gpt.img gpt_badpri.img
printf '\377' | dd of=gpt_badpri.img bs=1 seek=$((512 + 16)) conv=notrunc 2>/dev/null
cp gpt.expect gpt_badpri.expect

# Apple partition map by parted.
blank mac.img 1M
parted -s mac.img mklabel mac mkpart primary 64s 563s mkpart primary 600s 999s
parted -s -m mac.img unit s print free > mac.listing
# parted keeps its free regions as map entries too: they follow the
# numbered partitions in the map, in the order listed.
awk -F: '/^[0-9]+:[0-9]+s:/ { s = $2; z = $4; sub(/s$/, "", s); sub(/s$/, "", z)
    if ($5 == "free;") free[++nf] = s " " z; else { print $1, s, z; if ($1 > last) last = $1 } }
  END { for (i = 1; i <= nf; i++) print last + i, free[i] }' mac.listing > mac.expect

# A FAT boot sector without a table: jump, reserved sectors 1, two FATs,
# media F8 and the boot signature.
blank fat.img 1M
printf '\353\074\220MSDOS5.0\000\002\004\001\000\002\000\002\000\010\370' | dd of=fat.img conv=notrunc 2>/dev/null
printf '\125\252' | dd of=fat.img bs=1 seek=510 conv=notrunc 2>/dev/null
: > fat.expect
