// Kernel tests' software SCSI host with its one disk, and a block device
// over a whole disk for submitting bios without a file.
#pragma once

#include <zelvo/async.h>
#include <zelvo/block_dev.h>
#include <zelvo/genhd.h>
#include <zelvo/bio.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>

#include "../../block/ktest_blk.h"
#include "ktest_scsi.h"
#include "scsi_ram_host.h"
#include "sd.h"

namespace zelvo::ktest {

constexpr u32 DISK_SECTORS = 4096;  // 2 MiB

// A software host made and removed in a kernel thread, as its scan and
// removal sleep on commands.
struct ram_host {
  scsi_ram_host* rh = nullptr;
  explicit ram_host(u64 sectors = DISK_SECTORS, bool removable = false, bool tunable_depth = false) {
    scsi_up();
    // The disk itself is added by the driver's asynchronous probe.
    run_in_thread(
        [&] {
          rh = scsi_ram_host_create(sectors, removable, tunable_depth);
          async_synchronize_full();
        },
        1000000, tick_once);
  }
  ~ram_host() {
    if (rh) run_in_thread([&] { scsi_ram_host_destroy(rh); }, 1000000, tick_once);
  }
  scsi_device* sdev() const { return __scsi_device_lookup(rh->shost, 0, 0, 0); }
  gendisk* disk() const { return scsi_disk_of(sdev())->disk; }
};

// A block device over a whole disk, for submitting bios without a file.
struct disk_bdev {
  block_device bdev{};
  explicit disk_bdev(gendisk* disk) {
    bdev.bd_contains = &bdev;
    bdev.bd_part = &disk->part0;
    bdev.bd_disk = disk;
    bdev.bd_queue = disk->queue;
  }
};

// One read at sector, submitted alone so that it is a request of its own.
struct single_read {
  blk_test::bio_result res;
  page* pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
  void submit(block_device* bdev, u64 sector) {
    bio* b = bio_alloc(GFP_KERNEL, 1);
    b->bi_bdev = bdev;
    b->bi_sector = sector;
    b->bi_end_io = blk_test::record_end_io;
    b->bi_private = &res;
    bio_add_page(b, pg, PAGE_SIZE, 0);
    submit_bio(READ, b);
  }
  ~single_read() { __free_pages(pg, 0); }
};

}  // namespace zelvo::ktest
