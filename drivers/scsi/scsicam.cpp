// Disk geometry for programs that still ask for heads, sectors and
// cylinders: taken from the partition table in sector 0 when its entries
// end on cylinder boundaries, else made up from the capacity.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// The partition entries sit at this offset of sector 0, the signature
// right after them.
constexpr u32 PTABLE_OFFSET = 0x1BE;

}  // namespace

u8* scsi_bios_ptable(block_device* bdev) {
  block_device* whole = bdev->bd_contains;
  if (!whole || !whole->bd_inode) return nullptr;
  page* pg = read_cache_page_gfp(whole->bd_inode->i_mapping, 0, GFP_KERNEL);
  if (IS_ERR_OR_NULL(pg)) return nullptr;
  auto* table = static_cast<u8*>(kmalloc(SCSI_PTABLE_BYTES, GFP_KERNEL));
  if (table) memcpy(table, static_cast<u8*>(page_address(pg)) + PTABLE_OFFSET, SCSI_PTABLE_BYTES);
  page_cache_release(pg);
  return table;
}

// The entry that starts on the highest cylinder must end where its
// cylinder, head and sector say; a disk past cylinder 1023 is taken at
// its word when the logical end lands on cylinder 1023 too.
int scsi_partsize(const u8* table, u64 capacity, u32* cyls, u32* hds, u32* secs) {
  if (table[64] != 0x55 || table[65] != 0xAA) return -1;
  const u8* largest = nullptr;
  u32 largest_cyl = 0;
  for (int i = 0; i < 4; ++i) {
    const u8* e = table + 16 * i;
    if (!e[4]) continue;
    u32 cyl = e[3] + (u32(e[2] & 0xC0) << 2);
    if (!largest || cyl > largest_cyl) {
      largest = e;
      largest_cyl = cyl;
    }
  }
  if (!largest) return -1;
  u32 end_cyl = largest[7] + (u32(largest[6] & 0xC0) << 2);
  u32 end_head = largest[5];
  u32 end_sector = largest[6] & 0x3F;
  if (!end_sector) return -1;
  u64 physical_end = u64(end_sector) * (u64(end_cyl) * (end_head + 1) + end_head + 1);
  u64 logical_end = u64(le32(largest + 8)) + le32(largest + 12);
  u64 ext_cyl = (logical_end - u64(end_sector) * (end_head + 1)) / (end_head + 1) / end_sector;
  if (logical_end != physical_end && !(end_cyl == 1023 && ext_cyl == end_cyl)) return -1;
  *secs = end_sector;
  *hds = end_head + 1;
  *cyls = static_cast<u32>(capacity / (u64(*hds) * *secs));
  return 0;
}

namespace {

// Made-up geometry with at most 1024 cylinders.
int setsize(u32 capacity, u32* cyls, u32* hds, u32* secs) {
  u32 sectors = 62, cylinders = 1024;
  u32 heads = capacity / (cylinders * (sectors + 1));
  if (capacity % (cylinders * (sectors + 1))) {
    heads++;
    sectors = capacity / (cylinders * heads);
    if (capacity % (cylinders * heads)) {
      sectors++;
      cylinders = capacity / (heads * sectors);
    }
  }
  if (!cylinders) return -1;
  *cyls = cylinders;
  *hds = heads;
  *secs = sectors;
  return 0;
}

}  // namespace

// geom: heads, sectors, cylinders.
int scsicam_bios_param(block_device* bdev, u64 capacity, int geom[3]) {
  u8* table = scsi_bios_ptable(bdev);
  if (!table) return -1;
  u32 cyls = 0, heads = 0, sectors = 0;
  int ret = scsi_partsize(table, capacity, &cyls, &heads, &sectors);
  kfree(table);
  if (ret == -1 && !(capacity >> 32)) ret = setsize(static_cast<u32>(capacity), &cyls, &heads, &sectors);
  geom[0] = static_cast<int>(heads);
  geom[1] = static_cast<int>(sectors);
  geom[2] = static_cast<int>(cyls);
  if (ret || geom[0] > 255 || geom[1] > 63) {
    if (capacity / 2048 > 65534) {
      geom[0] = 255;
      geom[1] = 63;
    } else {
      geom[0] = 64;
      geom[1] = 32;
    }
    u64 per = u64(geom[0]) * geom[1];
    geom[2] = capacity > u64(65535) * 63 * 255 ? 65535 : static_cast<int>(capacity / per);
  }
  return 0;
}

}  // namespace zelvo
