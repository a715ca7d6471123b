// MTD devices as block devices: a MIPS program checks the erase-block
// cache, read-only flash and ECC results against the raw flash; kernel
// code checks the frame's naming and numbering, and a device whose flash
// goes away while it is open.
#include <zelvo/block_dev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/mtd/blktrans.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../block/ktest_blk.h"
#include "../../kernel/ktest_tasks.h"
#include "ktest_ram_mtd.h"
#include "mtdchar.h"

namespace zelvo::ktest {
namespace {

constexpr u32 ERASE_BLOCK = 16384;

u8 pattern(u32 i) { return static_cast<u8>(i * 7 + (i >> 9)); }

// The block layer, the MTD character devices and mtdblock, once.
void flash_block_devices_up() {
  static bool done;
  block_devices_up();
  mtd_class_ready();
  // Each device's requests are served by a worker.
  if (!system_wq) KASSERT(run_in_thread([] { init_workqueues(); }, 200000, tick_once));
  if (done) return;
  done = true;
  init_mtdchar();
  init_mtdblock();
}

// A registered flash of four 16 KiB erase blocks holding the pattern.
struct patterned_flash {
  ram_mtd dev;
  bool registered = false;
  explicit patterned_flash(u32 flags = MTD_CAP_NANDFLASH) : dev("blkflash", 4 * ERASE_BLOCK, ERASE_BLOCK) {
    flash_block_devices_up();
    for (u32 i = 0; i < 4 * ERASE_BLOCK; ++i) dev.data[i] = pattern(i);
    dev.mtd.flags = flags;
    registered = add_mtd_device(&dev.mtd) == 0;
  }
  ~patterned_flash() {
    if (registered) del_mtd_device(&dev.mtd);
  }
  dev_t devt() const { return MKDEV(MTD_BLOCK_MAJOR, static_cast<u32>(dev.mtd.index)); }
};

int run_case(patterned_flash& flash, const char* which) {
  exec_env env;
  char index[12];
  snprintf(index, sizeof index, "%d", flash.dev.mtd.index);
  program_run run(env, "mtdblock_io", which, index);
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "ok\n");
  return run.status;
}

KTEST(mtdblock, every_flash_gets_a_disk_named_after_it) {
  flash_block_devices_up();
  bool ran = run_in_thread([&] {
    patterned_flash flash;
    KASSERT(flash.registered);
    int partno = -1;
    gendisk* disk = get_gendisk(flash.devt(), &partno);
    KASSERT(disk);
    char name[32];
    snprintf(name, sizeof name, "mtdblock%d", flash.dev.mtd.index);
    KEXPECT_STREQ(disk->disk_name, name);
    KEXPECT_EQ(get_capacity(disk), 4u * ERASE_BLOCK / 512);
    KEXPECT_EQ(partno, 0);
    put_disk(disk);
    del_mtd_device(&flash.dev.mtd);
    flash.registered = false;
    KEXPECT(!get_gendisk(flash.devt(), &partno));
  }, 200000, tick_once);
  KEXPECT(ran);
}

KTEST(mtdblock, program_reads_the_flash) {
  patterned_flash flash;
  KASSERT(flash.registered);
  KEXPECT_EQ(run_case(flash, "rw"), 0);
  KEXPECT_EQ(flash.dev.erases, 0);
}

// One sector through the device's queue, waited for; the bio's result.
int sector_io(block_device* bdev, u32 rw, u64 sector, page* pg) {
  blk_test::bio_result res;
  bio* b = bio_alloc(GFP_KERNEL, 1);
  b->bi_bdev = bdev;
  b->bi_sector = sector;
  b->bi_end_io = blk_test::record_end_io;
  b->bi_private = &res;
  bio_add_page(b, pg, 512, 0);
  submit_bio(rw, b);
  for (int i = 0; i < 1000 && !res.calls; ++i) schedule_timeout_uninterruptible(1);
  bio_put(b);
  return res.calls == 1 ? res.error : -ETIMEDOUT;
}

bool flash_holds(const patterned_flash& flash, u32 pos, u32 n, int value) {
  for (u32 i = pos; i < pos + n; ++i)
    if (flash.dev.data[i] != (value < 0 ? pattern(i) : static_cast<u8>(value))) return false;
  return true;
}

// Buffered writes and fsync from a program: each erase block is erased
// once per write-back and the blocks not written stay as they were.
KTEST(mtdblock, program_writes_reach_the_flash) {
  patterned_flash flash;
  KASSERT(flash.registered);
  KEXPECT_EQ(run_case(flash, "write"), 0);
  KEXPECT_EQ(flash.dev.erases, 3);  // block 0 twice, block 1 once
  KEXPECT(flash_holds(flash, 2 * ERASE_BLOCK, 2 * ERASE_BLOCK, -1));
}

// Partial writes gather in the cache until another erase block is written,
// the buffers are flushed or the device closes; each write-back erases
// once, keeps the rest of the block, and a dirty sector reads back new.
KTEST(mtdblock, writes_are_cached_per_erase_block) {
  flash_block_devices_up();
  patterned_flash flash;
  KASSERT(flash.registered);
  bool ran = run_in_thread([&] {
    constexpr u32 rw_mode = BLK_FMODE_READ | BLK_FMODE_WRITE;
    block_device* bdev = blkdev_get_by_dev(flash.devt(), rw_mode, nullptr);
    KASSERT(!IS_ERR(bdev));
    page* pg = alloc_page(GFP_KERNEL);
    u8* mem = static_cast<u8*>(page_address(pg));

    memset(mem, 0xA5, 512);
    KEXPECT_EQ(sector_io(bdev, WRITE, 1, pg), 0);
    KEXPECT(flash_holds(flash, 0, ERASE_BLOCK, -1));
    memset(mem, 0, 512);
    KEXPECT_EQ(sector_io(bdev, READ, 1, pg), 0);
    KEXPECT_EQ(mem[0], 0xA5);  // from the cache

    // A write in block 1 writes block 0 back first.
    memset(mem, 0x3C, 512);
    KEXPECT_EQ(sector_io(bdev, WRITE, ERASE_BLOCK / 512 + 2, pg), 0);
    KEXPECT_EQ(flash.dev.erases, 1);
    KEXPECT(flash_holds(flash, 512, 512, 0xA5));
    KEXPECT(flash_holds(flash, 0, 512, -1));
    KEXPECT(flash_holds(flash, 1024, ERASE_BLOCK - 1024, -1));
    KEXPECT(flash_holds(flash, ERASE_BLOCK, ERASE_BLOCK, -1));
    // After the write-back the sector comes from the flash again.
    flash.dev.data[512] = 0x42;
    KEXPECT_EQ(sector_io(bdev, READ, 1, pg), 0);
    KEXPECT_EQ(mem[0], 0x42);

    // The flush ioctl writes block 1.
    KEXPECT_EQ(bdev->bd_disk->fops->ioctl(bdev, rw_mode, 0x20001261, 0), 0);
    KEXPECT_EQ(flash.dev.erases, 2);
    KEXPECT(flash_holds(flash, ERASE_BLOCK + 1024, 512, 0x3C));

    // The last close writes the cache back.
    memset(mem, 0x11, 512);
    KEXPECT_EQ(sector_io(bdev, WRITE, 3 * ERASE_BLOCK / 512, pg), 0);
    KEXPECT(flash_holds(flash, 3 * ERASE_BLOCK, 512, -1));
    blkdev_put(bdev, rw_mode);
    KEXPECT_EQ(flash.dev.erases, 3);
    KEXPECT(flash_holds(flash, 3 * ERASE_BLOCK, 512, 0x11));
    __free_page(pg);
  }, 200000, tick_once);
  KEXPECT(ran);
}

KTEST(mtdblock, read_only_flash_and_ecc_results) {
  static const struct {
    const char* which;
    u32 flags;
    int read_result;  // what the flash's reads report
  } cases[] = {
      {"ro", MTD_CAP_NANDFLASH & ~MTD_WRITEABLE, 0},
      {"corrected", MTD_CAP_NANDFLASH, 3},  // three flips corrected: -EUCLEAN
      {"failed", MTD_CAP_NANDFLASH, -EBADMSG},
  };
  for (const auto& c : cases) {
    patterned_flash flash(c.flags);
    KASSERT(flash.registered);
    flash.dev.mtd.bitflip_threshold = 1;
    flash.dev.read_result = c.read_result;
    KEXPECT_EQ(run_case(flash, c.which), 0);
    KEXPECT_EQ(flash.dev.erases, 0);
  }
}

// A failed erase names the region and the flash, and the data stays in the
// cache for the next write-back; a flash that needs no erase is written
// sector by sector.
KTEST(mtdblock, failed_erases_keep_the_cache_and_no_erase_flash_writes_through) {
  flash_block_devices_up();
  patterned_flash flash;
  patterned_flash no_erase(MTD_CAP_NANDFLASH | MTD_NO_ERASE);
  KASSERT(flash.registered && no_erase.registered);
  bool ran = run_in_thread([&] {
    constexpr u32 rw_mode = BLK_FMODE_READ | BLK_FMODE_WRITE;
    page* pg = alloc_page(GFP_KERNEL);
    memset(page_address(pg), 0xA5, 512);

    block_device* bdev = blkdev_get_by_dev(flash.devt(), rw_mode, nullptr);
    KASSERT(!IS_ERR(bdev));
    flash.dev.fail_erase_at = 0x2000;
    KEXPECT_EQ(sector_io(bdev, WRITE, 1, pg), 0);
    u64 mark = log_mark();
    KEXPECT_EQ(sector_io(bdev, WRITE, ERASE_BLOCK / 512, pg), -EIO);  // block 0's write-back fails
    char want[80];
    snprintf(want, sizeof want, "mtdblock: erase of region [0x0, 0x4000] on \"%s\" failed", flash.dev.mtd.name);
    KEXPECT(strstr(log_since(mark), want));
    flash.dev.fail_erase_at = ~0ull;
    blkdev_put(bdev, rw_mode);  // the still dirty block 0 goes out now
    KEXPECT(flash_holds(flash, 512, 512, 0xA5));
    KEXPECT(flash_holds(flash, ERASE_BLOCK, 512, -1));

    bdev = blkdev_get_by_dev(no_erase.devt(), rw_mode, nullptr);
    KASSERT(!IS_ERR(bdev));
    KEXPECT_EQ(sector_io(bdev, WRITE, 1, pg), 0);
    KEXPECT(flash_holds(no_erase, 512, 512, 0xA5));
    KEXPECT_EQ(no_erase.dev.erases, 0);
    blkdev_put(bdev, rw_mode);
    __free_page(pg);
  }, 200000, tick_once);
  KEXPECT(ran);
}

// A layer with partition bits: letters name the devices, and numbers run
// out after "zz".
void no_device(mtd_blktrans_ops*, mtd_device*) {}
void remove_device(mtd_blktrans_dev* dev) { del_mtd_blktrans_dev(dev); }
int zero_sector(mtd_blktrans_dev*, unsigned long, u8* buf) {
  memset(buf, 0, 512);
  return 0;
}

KTEST(mtdblock, lettered_layers_name_devices_up_to_zz) {
  flash_block_devices_up();
  bool ran = run_in_thread([&] {
    patterned_flash flash;
    KASSERT(flash.registered);
    mtd_blktrans_ops layer = {};
    layer.name = "lt";
    layer.part_bits = 4;
    layer.blksize = 512;
    layer.readsect = zero_sector;
    layer.add_mtd = no_device;
    layer.remove_dev = remove_device;
    KASSERT(register_mtd_blktrans(&layer) == 0);
    KEXPECT_EQ(layer.blkshift, 9);
    static const struct {
      int devnum;
      int result;
      const char* name;
    } cases[] = {{0, 0, "lta"}, {25, 0, "ltz"}, {26, 0, "ltaa"}, {701, 0, "ltzz"}, {702, -EBUSY, nullptr}, {25, -EBUSY, nullptr}};
    mtd_blktrans_dev devs[6] = {};
    for (u32 i = 0; i < 6; ++i) {
      devs[i].tr = &layer;
      devs[i].mtd = &flash.dev.mtd;
      devs[i].devnum = cases[i].devnum;
      devs[i].size = 8;
    }
    for (u32 i = 0; i < 6; ++i) {
      auto* dev = static_cast<mtd_blktrans_dev*>(kzalloc(sizeof(mtd_blktrans_dev), GFP_KERNEL));
      *dev = devs[i];
      mutex_lock(&mtd_table_mutex);
      int ret = add_mtd_blktrans_dev(dev);
      mutex_unlock(&mtd_table_mutex);
      KEXPECT_EQ(ret, cases[i].result);
      if (ret) {
        kfree(dev);
        continue;
      }
      KEXPECT_STREQ(dev->disk->disk_name, cases[i].name);
      KEXPECT_EQ(dev->disk->first_minor, cases[i].devnum << 4);
      KEXPECT_EQ(dev->disk->part0.policy, 1);  // no writesect: read-only
    }
    // Number -1 takes the first gap.
    auto* dev = static_cast<mtd_blktrans_dev*>(kzalloc(sizeof(mtd_blktrans_dev), GFP_KERNEL));
    *dev = devs[0];
    dev->devnum = -1;
    mutex_lock(&mtd_table_mutex);
    KEXPECT_EQ(add_mtd_blktrans_dev(dev), 0);
    mutex_unlock(&mtd_table_mutex);
    KEXPECT_EQ(dev->devnum, 1);
    KEXPECT_STREQ(dev->disk->disk_name, "ltb");
    // Removing the flash removes every device of it.
    del_mtd_device(&flash.dev.mtd);
    flash.registered = false;
    KEXPECT(list_empty(&layer.devs));
    KEXPECT_EQ(deregister_mtd_blktrans(&layer), 0);
  }, 200000, tick_once);
  KEXPECT(ran);
}

// A flash removed while its block device is open: the node stays open,
// requests end with -ENODEV, ioctls give -ENXIO and the close succeeds.
KTEST(mtdblock, flash_removed_while_open) {
  flash_block_devices_up();
  bool ran = run_in_thread([&] {
    patterned_flash flash;
    KASSERT(flash.registered);
    block_device* bdev = blkdev_get_by_dev(flash.devt(), BLK_FMODE_READ, nullptr);
    KASSERT(!IS_ERR(bdev));
    KEXPECT_EQ(flash.dev.mtd.use_count, 1);
    KEXPECT_EQ(del_mtd_device(&flash.dev.mtd), 0);
    flash.registered = false;

    page* pg = alloc_page(GFP_KERNEL);
    blk_test::bio_result res;
    bio* b = bio_alloc(GFP_KERNEL, 1);
    b->bi_bdev = bdev;
    b->bi_sector = 0;
    b->bi_end_io = blk_test::record_end_io;
    b->bi_private = &res;
    bio_add_page(b, pg, 512, 0);
    submit_bio(READ, b);
    KEXPECT_EQ(res.calls, 1);
    KEXPECT_EQ(res.error, -ENODEV);
    bio_put(b);
    __free_page(pg);

    KEXPECT_EQ(bdev->bd_disk->fops->ioctl(bdev, BLK_FMODE_READ, 0x20001261, 0), -ENXIO);
    disk_geometry geo = {};
    KEXPECT_EQ(bdev->bd_disk->fops->getgeo(bdev, &geo), -ENXIO);
    blkdev_put(bdev, BLK_FMODE_READ);
  }, 200000, tick_once);
  KEXPECT(ran);
}

}  // namespace
}  // namespace zelvo::ktest

