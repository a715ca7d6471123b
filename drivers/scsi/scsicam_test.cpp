// Disk geometry from sector 0's partition table, read through the disk's
// block device, and made up from the capacity when the table gives none.
#include <zelvo/block_dev.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_ram_host.h"

namespace zelvo::ktest {
namespace {

// One partition entry: system 0x83 from start_lba for count sectors,
// ending at the given cylinder, head and sector.
void put_entry(u8* e, u32 start_cyl, u32 end_cyl, u8 end_head, u8 end_sector, u32 start_lba, u32 count) {
  memset(e, 0, 16);
  e[1] = 1;
  e[2] = static_cast<u8>(1 | ((start_cyl >> 2) & 0xC0));
  e[3] = static_cast<u8>(start_cyl);
  e[4] = 0x83;
  e[5] = end_head;
  e[6] = static_cast<u8>(end_sector | ((end_cyl >> 2) & 0xC0));
  e[7] = static_cast<u8>(end_cyl);
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<u8>(start_lba >> (8 * i));
    e[12 + i] = static_cast<u8>(count >> (8 * i));
  }
}

// 4 heads of 32 sectors: one partition from sector 32 to the end of a
// 4096-sector disk, which is cylinder 31.
void put_table(u8* table) {
  memset(table, 0, SCSI_PTABLE_BYTES);
  put_entry(table, 0, 31, 3, 32, 32, 4064);
  table[64] = 0x55;
  table[65] = 0xAA;
}

KTEST(scsi_geometry, partition_entries_give_the_geometry_when_they_agree) {
  struct {
    const char* what;
    void (*change)(u8* table);
    int ret;
    u32 cyls, heads, sectors;
  } rows[] = {
      {"consistent", [](u8*) {}, 0, 32, 4, 32},
      {"no signature", [](u8* t) { t[65] = 0; }, -1, 0, 0, 0},
      {"no system indicator", [](u8* t) { t[4] = 0; }, -1, 0, 0, 0},
      {"end sector 0", [](u8* t) { t[6] &= 0xC0; }, -1, 0, 0, 0},
      {"ends elsewhere", [](u8* t) { t[12] = 0x11; }, -1, 0, 0, 0},
      // The entry starting on the higher cylinder is the one judged.
      {"later entry decides", [](u8* t) { put_entry(t + 16, 1, 31, 7, 16, 128, 3968); }, 0, 32, 8, 16},
  };
  for (auto& r : rows) {
    u8 table[SCSI_PTABLE_BYTES];
    put_table(table);
    r.change(table);
    u32 cyls = 0, heads = 0, sectors = 0;
    int ret = scsi_partsize(table, DISK_SECTORS, &cyls, &heads, &sectors);
    KEXPECT_EQ(ret, r.ret);
    if (ret != r.ret) KEXPECT_STREQ(r.what, "");
    if (r.ret) continue;
    KEXPECT_EQ(cyls, r.cyls);
    KEXPECT_EQ(heads, r.heads);
    KEXPECT_EQ(sectors, r.sectors);
  }
}

// The table is read from the disk itself: written there, it gives the
// geometry; gone, the capacity does; unreadable, the disk's defaults stand.
KTEST(scsi_geometry, the_disk_is_asked_through_its_block_device) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  gendisk* disk = host.disk();
  block_device* bdev = nullptr;
  run_in_thread([&] {
    block_device* b = bdget_disk(disk, 0);
    if (b && !blkdev_get(b, BLK_FMODE_READ, nullptr)) bdev = b;
  }, 1000000, tick_once);
  KASSERT(bdev != nullptr);
  auto* sector0 = static_cast<u8*>(page_address(host.rh->pages[0]));
  put_table(sector0 + 0x1BE);

  struct geometry {
    int ret;
    int geom[3];
    disk_geometry geo;
    u8* table;
  };
  auto ask = [&](u64 capacity) {
    geometry g{};
    run_in_thread([&] {
      invalidate_bdev(bdev);
      g.table = scsi_bios_ptable(bdev);
      g.ret = scsicam_bios_param(bdev, capacity, g.geom);
      disk->fops->getgeo(bdev, &g.geo);
    }, 1000000, tick_once);
    return g;
  };

  geometry g = ask(DISK_SECTORS);
  KASSERT(g.table != nullptr);
  KEXPECT_EQ(memcmp(g.table, sector0 + 0x1BE, SCSI_PTABLE_BYTES), 0);
  kfree(g.table);
  KEXPECT_EQ(g.ret, 0);
  KEXPECT_EQ(g.geom[0], 4);
  KEXPECT_EQ(g.geom[1], 32);
  KEXPECT_EQ(g.geom[2], 32);
  KEXPECT_EQ(g.geo.heads, 4);
  KEXPECT_EQ(g.geo.sectors, 32);
  KEXPECT_EQ(g.geo.cylinders, 32);

  // Without a table: at most 1024 cylinders of as few heads as will do.
  memset(sector0, 0, 512);
  g = ask(1048576);
  kfree(g.table);
  KEXPECT_EQ(g.ret, 0);
  KEXPECT_EQ(g.geom[0], 17);
  KEXPECT_EQ(g.geom[1], 61);
  KEXPECT_EQ(g.geom[2], 1011);

  // Sector 0 cannot be read: no table, and the disk keeps 64 heads of 32.
  host.rh->medium_error_lba = 0;
  g = ask(DISK_SECTORS);
  host.rh->medium_error_lba = ~0ull;
  KEXPECT(g.table == nullptr);
  kfree(g.table);
  KEXPECT_EQ(g.ret, -1);
  KEXPECT_EQ(g.geo.heads, 64);
  KEXPECT_EQ(g.geo.sectors, 32);
  KEXPECT_EQ(g.geo.cylinders, DISK_SECTORS / 2048);

  run_in_thread([&] { blkdev_put(bdev, BLK_FMODE_READ); }, 1000000, tick_once);
}

}  // namespace
}  // namespace zelvo::ktest
