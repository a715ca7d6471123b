// A RAM-backed disk for the block-layer tests: a request-based queue with
// the noop scheduler (or the one named) whose request function copies
// between the bios and a buffer, records every request it serves, and can
// fail them. A timed disk serves one request at a time and completes it
// from a timer after a cost in virtual time: a fixed cost per request, a
// transfer cost, and a seek cost when the head must move.
#pragma once

#include "../kernel/sched/sched_test_util.h"
#include "../kernel/ktest_tasks.h"
#include "../kernel/workqueue_internal.h"
#include "../drivers/base/ktest_base.h"
#include "blk.h"
#include <zelvo/direct_io.h>
#include <zelvo/elevator.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/iocontext.h>
#include <zelvo/radix_tree.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/vmalloc.h>

namespace zelvo::blk_test {

// Brings the block layer up once, as start-up does.
inline void setup_block_layer() {
  static bool done;
  sched_test::setup();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  idr_init_cache();
  init_worker_pools();
  if (done) return;
  done = true;
  blk_settings_init();
  init_bio();
  blk_softirq_init();
  // "kblockd" as start-up makes it, less the rescuer thread the test, an
  // idle task, cannot wait for (workers_up adds it).
  kblockd_workqueue = alloc_workqueue("kblockd", WQF_HIGHPRI, 0);
  blk_dev_init_caches();
  ktest::driver_model_up();
  // Driver-core tests may have registered the class before; a second
  // registration would fail and detach the class from /sys/block.
  if (!block_class.p) genhd_register_class();
  register_blkdev(BLOCK_EXT_MAJOR, "blkext");
  noop_init();
  // Requests of a scheduler with per-context records need the contexts.
  radix_tree_init();
  blk_ioc_init();
  cfq_init();
  dio_init();
}

// The block layer, and the workers that run deferred queue runs
// ("kblockd"); tests that need them run their bodies with
// ktest::run_in_thread and ktest::tick_once.
inline void workers_up() {
  ktest::tasks_up();
  setup_block_layer();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once));
  // Queue runs deferred to "kblockd" (a plug flushed as its task sleeps, a
  // scheduler's idle timer) must go on when no new worker can be made: swap
  // writes under pressure are what frees the memory a worker's stack needs.
  // Start-up's queue has its rescuer for that; the one made above before
  // there were workers is replaced, once, by one with its rescuer.
  if (!(kblockd_workqueue->flags & WQF_RESCUER))
    KASSERT(ktest::run_in_thread(
        [] {
          workqueue* wq = alloc_workqueue("kblockd", WQF_MEM_RECLAIM | WQF_HIGHPRI, 0);
          if (!wq) return;
          workqueue* made_early = kblockd_workqueue;
          kblockd_workqueue = wq;
          destroy_workqueue(made_early);
        },
        200000, ktest::tick_once));
}

struct served_request {
  u64 sector;
  u32 bytes;
  u32 nr_bios;
  u32 flags;
};

// Memory of a test disk: disks of more than a few pages come from
// vmalloc. Large physically contiguous blocks are not found any more once
// a long run of tests has fragmented memory, though plenty is free.
inline constexpr size_t DISK_KMALLOC_MAX = 32 * PAGE_SIZE;
inline u8* disk_zalloc(size_t bytes) {
  auto* p = static_cast<u8*>(bytes > DISK_KMALLOC_MAX ? vzalloc(bytes) : kzalloc(bytes, GFP_KERNEL));
  BUG_ON(!p);
  return p;
}
inline void disk_free(u8* p, size_t bytes) {
  if (bytes > DISK_KMALLOC_MAX) vfree(p);
  else kfree(p);
}

struct ram_disk {
  static constexpr u32 MAX_SERVED = 32;
  blkdev_queue* q = nullptr;
  gendisk* disk = nullptr;
  block_device bdev{};
  inode* bd_inode = nullptr;
  u8* data = nullptr;
  u32 nr_sectors = 0;
  served_request served[MAX_SERVED]{};
  u32 nr_served = 0;
  int fail_with = 0;  // error the request function ends requests with
  // A volatile write cache: writes reach the media only with a flush or
  // forced unit access; a crash drops the rest.
  u8* media = nullptr;
  u8* dirty = nullptr;  // per sector: in the cache only
  int fail_flush = 0;   // error cache flushes end with
  // Timing, in jiffies; all zero serves requests at once.
  struct timing {
    u32 per_request;
    u32 per_64k;     // transfer cost per 64 KiB
    u32 seek;        // added when the request does not start at the head
  } cost{};
  timer_list service_timer{};
  request* in_service = nullptr;
  u64 head = 0;  // sector after the last one served

  explicit ram_disk(u32 sectors, const char* name = "rd0", const char* scheduler = "noop") {
    setup_block_layer();
    nr_sectors = sectors;
    data = disk_zalloc(static_cast<size_t>(sectors) * SECTOR_SIZE);
    q = blk_init_queue(request_fn, nullptr);
    q->queuedata = this;
    // Registration ends the initial bypass; the tests need the scheduler.
    blk_queue_bypass_end(q);
    if (strcmp(q->elevator->type->elevator_name, scheduler)) elevator_change(q, scheduler);
    setup_timer(&service_timer, service_done, reinterpret_cast<unsigned long>(this));
    disk = alloc_disk(16);
    strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
    disk->queue = q;
    set_capacity(disk, sectors);
    bd_inode = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
    bd_inode->i_size = static_cast<s64>(sectors) * SECTOR_SIZE;
    bd_inode->i_mapping = &bd_inode->i_data;  // empty: no page is cached
    bdev.bd_inode = bd_inode;
    bdev.bd_contains = &bdev;
    bdev.bd_part = &disk->part0;
    bdev.bd_disk = disk;
    bdev.bd_queue = q;
  }
  ~ram_disk() {
    kfree(media);
    kfree(dirty);
    del_timer_sync(&service_timer);
    blk_cleanup_queue(q);
    put_disk(disk);
    kfree(bd_inode);
    disk_free(data, static_cast<size_t>(nr_sectors) * SECTOR_SIZE);
  }

  void enable_write_cache(bool fua) {
    media = static_cast<u8*>(kmalloc(nr_sectors * SECTOR_SIZE, GFP_KERNEL));
    memcpy(media, data, nr_sectors * SECTOR_SIZE);
    dirty = static_cast<u8*>(kzalloc(nr_sectors, GFP_KERNEL));
    blk_queue_flush(q, IOF_FLUSH | (fua ? IOF_FUA : 0));
  }
  // Power lost: what the cache held is gone.
  void crash() {
    memcpy(data, media, nr_sectors * SECTOR_SIZE);
    memset(dirty, 0, nr_sectors);
  }
  void write_back(u64 sector, u32 count) {
    for (u64 s = sector; s < sector + count && s < nr_sectors; ++s) {
      memcpy(media + s * SECTOR_SIZE, data + s * SECTOR_SIZE, SECTOR_SIZE);
      dirty[s] = 0;
    }
  }
  // The cache's part of serving a request; the error to end it with.
  int cache_serve(request* rq) {
    if (!media) return fail_with;
    if ((rq->cmd_flags & IOF_FLUSH) && !blk_rq_bytes(rq)) {
      if (!fail_flush) write_back(0, nr_sectors);
      return fail_flush;
    }
    if (fail_with || rq_data_dir(rq) != WRITE) return fail_with;
    if (rq->cmd_flags & IOF_FUA) write_back(blk_rq_pos(rq), blk_rq_sectors(rq));
    else memset(dirty + blk_rq_pos(rq), 1, blk_rq_sectors(rq));
    return 0;
  }

  // Removable media: the events the drive reports until they are cleared,
  // and how often it was asked.
  u32 media_events = 0;
  u32 event_checks = 0;
  static u32 check_events(gendisk* disk, u32 clearing) {
    auto* rd = static_cast<ram_disk*>(disk->private_data);
    rd->event_checks++;
    u32 seen = rd->media_events;
    rd->media_events &= ~clearing;
    return seen;
  }
  // Makes the disk a removable one reporting events, ready for add_disk.
  void make_removable(int major, int first_minor) {
    static const block_device_operations removable_fops = {.check_events = check_events};
    disk->major = major;
    disk->first_minor = first_minor;
    disk->fops = &removable_fops;
    disk->private_data = this;
    disk->flags |= GENHD_FL_REMOVABLE;
    disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
  }

  void enable_discard(u32 granularity_sectors, u32 max_sectors) {
    queue_flag_set(q, QF_DISCARD);
    q->limits.discard_granularity = granularity_sectors * SECTOR_SIZE;
    blk_queue_max_discard_sectors(q, max_sectors);
  }

  void set_timing(u32 per_request, u32 per_64k, u32 seek) { cost = {per_request, per_64k, seek}; }
  bool timed() const { return cost.per_request || cost.per_64k || cost.seek; }

  static void request_fn(blkdev_queue* q) {
    auto* rd = static_cast<ram_disk*>(q->queuedata);
    if (rd->timed()) {
      rd->start_next();
      return;
    }
    while (request* rq = blk_fetch_request(q)) rd->serve(rq);
  }

  // Timed disks: takes the next request when idle and arms its completion.
  void start_next() {
    if (in_service) return;
    request* rq = blk_fetch_request(q);
    if (!rq) return;
    in_service = rq;
    u32 t = cost.per_request + cost.per_64k * ((blk_rq_bytes(rq) + 65535) / 65536);
    if (blk_rq_pos(rq) != head) t += cost.seek;
    mod_timer(&service_timer, jiffies + (t ? t : 1));
  }

  static void service_done(unsigned long data) {
    auto* rd = reinterpret_cast<ram_disk*>(data);
    u32 flags = spin_lock_irqsave(rd->q->queue_lock);
    request* rq = rd->in_service;
    rd->in_service = nullptr;
    if (rq) {
      rd->head = blk_rq_pos(rq) + blk_rq_sectors(rq);
      rd->serve(rq);
    }
    rd->start_next();
    spin_unlock_irqrestore(rd->q->queue_lock, flags);
  }

  // Pass-through commands: a few SCSI commands on logical blocks of
  // block_size bytes. Data move through the request's bios.
  u32 block_size = SECTOR_SIZE;
  u8 sense[18]{};
  static void bio_copy(request* rq, u8* buf, u32 len, bool to_bios) {
    u32 at = 0;
    for (bio* b = rq->bio_head; b && at < len; b = b->bi_next)
      for (u32 i = 0; i < b->bi_vcnt && at < len; ++i) {
        biovec* bv = &b->bi_io_vec[i];
        u8* mem = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset;
        u32 n = bv->bv_len < len - at ? bv->bv_len : len - at;
        if (to_bios) memcpy(mem, buf + at, n);
        else memcpy(buf + at, mem, n);
        at += n;
      }
  }
  // The SCSI status of a command; a CHECK CONDITION leaves sense data.
  u8 serve_command(request* rq) {
    const u8* cdb = rq->cmd;
    u8 reply[36]{};
    switch (cdb[0]) {
      case 0x00:  // TEST UNIT READY
        return 0;
      case 0x12:  // INQUIRY
        reply[0] = 0x00;  // direct-access block device
        reply[4] = 31;
        memcpy(reply + 8, "ZELVO   TESTDISK        0001", 28);
        bio_copy(rq, reply, blk_rq_bytes(rq) < 36 ? blk_rq_bytes(rq) : 36, true);
        return 0;
      case 0x25: {  // READ CAPACITY(10)
        u32 last = static_cast<u32>(u64{nr_sectors} * SECTOR_SIZE / block_size - 1);
        u8 cap[8] = {u8(last >> 24), u8(last >> 16), u8(last >> 8), u8(last),
                     u8(block_size >> 24), u8(block_size >> 16), u8(block_size >> 8), u8(block_size)};
        bio_copy(rq, cap, 8, true);
        return 0;
      }
      case 0x28:    // READ(10)
      case 0x2a: {  // WRITE(10)
        u64 lba = u32(cdb[2]) << 24 | u32(cdb[3]) << 16 | u32(cdb[4]) << 8 | cdb[5];
        u32 blocks = u32(cdb[7]) << 8 | cdb[8];
        u64 at = lba * block_size, len = u64{blocks} * block_size;
        if (at + len <= u64{nr_sectors} * SECTOR_SIZE && len <= blk_rq_bytes(rq)) {
          bio_copy(rq, data + at, static_cast<u32>(len), cdb[0] == 0x28);
          return 0;
        }
        set_sense(0x05, 0x21);  // ILLEGAL REQUEST: LBA out of range
        return 0x02;
      }
      default:
        set_sense(0x05, 0x20);  // ILLEGAL REQUEST: invalid command opcode
        return 0x02;
    }
  }
  void set_sense(u8 key, u8 asc) {
    memset(sense, 0, sizeof(sense));
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
  }

  void serve(request* rq) {
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
      nr_served++;
      u8 status = serve_command(rq);
      rq->errors = status;
      if (status && rq->sense) {
        memcpy(rq->sense, sense, sizeof(sense));
        rq->sense_len = sizeof(sense);
      }
      __blk_end_request_all(rq, status ? -EIO : 0);
      return;
    }
    served_request* s = nr_served < MAX_SERVED ? &served[nr_served] : nullptr;
    nr_served++;
    u32 nr_bios = 0;
    u64 pos = blk_rq_pos(rq) * SECTOR_SIZE;
    // Discarded sectors read back as zeroes; write-same repeats its block.
    bool discard = rq->cmd_flags & IOF_DISCARD, same = rq->cmd_flags & IOF_WRITE_SAME;
    if ((discard || same) && !fail_with && pos + blk_rq_bytes(rq) <= u64{nr_sectors} * SECTOR_SIZE) {
      nr_bios = 1;
      if (discard) {
        memset(data + pos, 0, blk_rq_bytes(rq));
      } else {
        biovec* bv = &rq->bio_head->bi_io_vec[0];
        u8* block = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset;
        for (u32 at = 0; at < blk_rq_bytes(rq); at += bv->bv_len) memcpy(data + pos + at, block, bv->bv_len);
      }
    }
    for (bio* b = (discard || same) ? nullptr : rq->bio_head; b; b = b->bi_next) {
      nr_bios++;
      for (u32 i = b->bi_idx; i < b->bi_vcnt && !fail_with; ++i) {
        biovec* bv = &b->bi_io_vec[i];
        u8* mem = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset;
        if (rq_data_dir(rq) == WRITE) memcpy(data + pos, mem, bv->bv_len);
        else memcpy(mem, data + pos, bv->bv_len);
        pos += bv->bv_len;
      }
    }
    if (s) *s = {blk_rq_pos(rq), blk_rq_bytes(rq), nr_bios, rq->cmd_flags};
    __blk_end_request_all(rq, cache_serve(rq));
  }
};

// A bio's completion as the tests see it.
struct bio_result {
  int calls = 0;
  int error = 1;
};

inline void record_end_io(bio* b, int error) {
  auto* r = static_cast<bio_result*>(b->bi_private);
  r->calls++;
  r->error = error;
}

// A one-page bio at sector, filled with fill for writes.
inline bio* page_bio(ram_disk* rd, u64 sector, page* pg, bio_result* res, u32 len = PAGE_SIZE) {
  bio* b = bio_alloc(GFP_KERNEL, 1);
  b->bi_bdev = &rd->bdev;
  b->bi_sector = sector;
  b->bi_end_io = record_end_io;
  b->bi_private = res;
  bio_add_page(b, pg, len, 0);
  return b;
}

}  // namespace zelvo::blk_test
