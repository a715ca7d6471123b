// The swap tests' disk: a request-based block device (major 8) whose store
// is the swap disk window on the board's bus, outside the kernel's RAM, so
// that pages written there really leave memory; its copy engine moves each
// segment in one go. The host formats its image
// with the standard tool and can probe it afterwards.
//
//   ktest::swap_disk disk(8 << 20, "-L zelvo -U <uuid>");   // /dev node: disk.devt()
//   disk.fail_writes = -EIO;                               // hostile disk
//   disk.fail_reads = -EIO; disk.fail_reads_from = 4096;    // header readable
#pragma once

#include <asm/io.h>
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/swap_ktest_seam.h>

#include "../block/blk_test_disk.h"
#include "../block/ktest_blk.h"

namespace zelvo::ktest {

struct swap_disk {
  static constexpr u32 MINOR = 240;
  blkdev_queue* q = nullptr;
  gendisk* disk = nullptr;
  u32 bytes;
  bool ready = false;
  int fail_reads = 0;   // error that reads end with
  u64 fail_reads_from = 0;  // reads that start below this byte succeed
  int fail_writes = 0;  // error that writes end with
  u32 reads = 0, writes = 0;

  swap_disk(u32 size, const char* mkswap_args) : bytes(size) {
    block_devices_up();
    blk_test::workers_up();
    if (zs_ktest_swapdisk_attach(size, mkswap_args)) return;
    q = blk_init_queue(request_fn, nullptr);
    q->queuedata = this;
    blk_queue_bypass_end(q);
    disk = alloc_disk(16);
    strlcpy(disk->disk_name, "swapdisk", sizeof(disk->disk_name));
    disk->queue = q;
    disk->major = 8;
    disk->first_minor = MINOR;
    disk->fops = &fops;
    set_capacity(disk, size / SECTOR_SIZE);
    add_disk(disk);
    ready = true;
  }
  ~swap_disk() {
    if (!ready) return;
    del_gendisk(disk);
    blk_cleanup_queue(q);
    put_disk(disk);
  }
  swap_disk(const swap_disk&) = delete;
  swap_disk& operator=(const swap_disk&) = delete;

  static dev_t devt() { return MKDEV(8, MINOR); }
  // The window's KSEG1 address of a byte of the disk.
  static u32 io_addr(u64 at) { return KSEG1 + ZS_KTEST_SWAPDISK_BASE + static_cast<u32>(at); }

  static inline const block_device_operations fops = {};

  static void request_fn(blkdev_queue* q) {
    auto* d = static_cast<swap_disk*>(q->queuedata);
    while (request* rq = blk_fetch_request(q)) d->serve(rq);
  }

  void serve(request* rq) {
    bool write = rq_data_dir(rq) == WRITE;
    u64 pos = blk_rq_pos(rq) * SECTOR_SIZE;
    int error = write ? fail_writes : pos < fail_reads_from ? 0 : fail_reads;
    if (pos + blk_rq_bytes(rq) > bytes) error = -EIO;
    (write ? writes : reads)++;
    for (bio* b = rq->bio_head; b && !error; b = b->bi_next) {
      for (u32 i = b->bi_idx; i < b->bi_vcnt && !error; ++i) {
        biovec* bv = &b->bi_io_vec[i];
        error = copy(write, (page_to_pfn(bv->bv_page) << PAGE_SHIFT) + bv->bv_offset, pos, bv->bv_len);
        pos += bv->bv_len;
      }
    }
    __blk_end_request_all(rq, error);
  }

  // One segment moved by the disk's copy engine.
  static int copy(bool write, u32 phys, u64 pos, u32 len) {
    u32 regs = io_addr(ZS_KTEST_SWAPDISK_DMA);
    writel(phys, regs + ZS_KTEST_SWAPDISK_DMA_RAM);
    writel(static_cast<u32>(pos), regs + ZS_KTEST_SWAPDISK_DMA_OFFSET);
    writel(len, regs + ZS_KTEST_SWAPDISK_DMA_LENGTH);
    writel(write ? ZS_KTEST_SWAPDISK_DMA_FROM_RAM : ZS_KTEST_SWAPDISK_DMA_TO_RAM, regs + ZS_KTEST_SWAPDISK_DMA_COMMAND);
    return readl(regs + ZS_KTEST_SWAPDISK_DMA_STATUS) ? -EIO : 0;
  }
};

}  // namespace zelvo::ktest
