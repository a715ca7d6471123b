// A RAM disk with a volatile write cache for the buffer and file-system
// tests: writes land in the cache (what reads see); only a cache flush or a
// forced-unit-access write makes data durable, and crash() drops whatever
// was not. A power cut can be armed at a write: before it, a seeded share of
// the unflushed writes reaches the media anyway (as a cache writes back on
// its own); from it on nothing does. The write the power fails in is kept
// only when it asked to be durable itself (forced unit access), and then
// maybe only its torn first half (torn at a KiB boundary): a plain write
// still in the cache at the cut is lost with it. The disk is added under
// major 8 so that it has a "bdev" record and a page cache like any disk.
#pragma once

#include <zelvo/block_dev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/err.h>
#include <zelvo/string.h>

#include "../block/ktest_blk.h"

namespace zelvo::ktest {

struct cached_disk {
  static inline const block_device_operations fops = {};
  blk_test::ram_disk rd;
  u8* durable = nullptr;  // what survives a crash
  u32 flushes = 0;
  u32 fua_writes = 0;
  u32 bios = 0;  // served, over all requests
  u32 writes = 0;  // write requests served
  u64 discarded = 0;  // sectors
  u32 cut_at = 0;  // the write the power fails at (1 for the first); 0: never
  u32 seed = 0;
  // Writes touching sectors [fail_write_first, fail_write_end) fail with
  // -EIO and change nothing, as blocks a disk can no longer write.
  u64 fail_write_first = 0;
  u64 fail_write_end = 0;
  // A disk on the same supply (a journal device beside its volume): the
  // power fails for both at its cut.
  const cached_disk* same_power = nullptr;
  bool power_gone() const { return (cut_at && writes >= cut_at) || (same_power && same_power->power_gone()); }
  u32 next_random() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  }

  cached_disk(u32 sectors, int first_minor, const char* name)
      : rd((block_devices_up(), sectors), name) {
    durable = blk_test::disk_zalloc(static_cast<size_t>(sectors) * SECTOR_SIZE);
    rd.q->queuedata = this;
    rd.q->request_fn = request_fn;
    blk_queue_flush(rd.q, IOF_FLUSH | IOF_FUA);
    rd.disk->major = 8;
    rd.disk->first_minor = first_minor;
    rd.disk->fops = &fops;
  }
  bool added = false;
  ~cached_disk() {
    remove();
    blk_test::disk_free(durable, static_cast<size_t>(rd.nr_sectors) * SECTOR_SIZE);
  }
  // Registers the disk; call once its contents are in place.
  void add() {
    add_disk(rd.disk);
    added = true;
  }
  // Deletes the disk before the object goes (in a thread of its own when
  // the disk's flusher runs: stopping it sleeps).
  void remove() {
    if (added) del_gendisk(rd.disk);
    added = false;
  }
  dev_t devt() const { return MKDEV(8, static_cast<u32>(rd.disk->first_minor)); }
  block_device* open(u32 mode = BLK_FMODE_READ | BLK_FMODE_WRITE) { return blkdev_get_by_dev(devt(), mode, nullptr); }
  // Fills cache and media alike, as a disk that was written long ago.
  void load(const u8* bytes, u32 size) {
    memcpy(rd.data, bytes, size);
    memcpy(durable, bytes, size);
  }
  void crash() { memcpy(rd.data, durable, rd.nr_sectors * SECTOR_SIZE); }

  static void request_fn(blkdev_queue* q) {
    auto* d = static_cast<cached_disk*>(q->queuedata);
    while (request* rq = blk_fetch_request(q)) d->serve(rq);
  }
  void serve(request* rq) {
    bool write = rq_data_dir(rq) == WRITE;
    if (write) writes++;
    if ((rq->cmd_flags & IOF_FLUSH) && !power_gone()) {
      flushes++;
      memcpy(durable, rd.data, rd.nr_sectors * SECTOR_SIZE);
    }
    u64 pos = blk_rq_pos(rq) * SECTOR_SIZE;
    u64 start = pos;
    int error = rd.fail_with;
    if (!error && write && blk_rq_pos(rq) < fail_write_end && blk_rq_pos(rq) + blk_rq_bytes(rq) / SECTOR_SIZE > fail_write_first)
      error = -EIO;
    // Discarded sectors read back as zeroes, at once and after a crash.
    if ((rq->cmd_flags & IOF_DISCARD) && !error && pos + blk_rq_bytes(rq) <= u64{rd.nr_sectors} * SECTOR_SIZE) {
      memset(rd.data + pos, 0, blk_rq_bytes(rq));
      if (!power_gone()) memset(durable + pos, 0, blk_rq_bytes(rq));
      discarded += blk_rq_bytes(rq) / SECTOR_SIZE;
    }
    u32 nr_bios = 0;
    for (bio* b = rq->bio_head; b; b = b->bi_next) nr_bios++;
    bios += nr_bios;
    for (bio* b = rq->bio_head; b && !error; b = b->bi_next) {
      for (u32 i = b->bi_idx; i < b->bi_vcnt; ++i) {
        biovec* bv = &b->bi_io_vec[i];
        if (pos + bv->bv_len > static_cast<u64>(rd.nr_sectors) * SECTOR_SIZE) {
          error = -EIO;
          break;
        }
        u8* mem = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset;
        if (write) memcpy(rd.data + pos, mem, bv->bv_len);
        else memcpy(mem, rd.data + pos, bv->bv_len);
        pos += bv->bv_len;
      }
    }
    if (!error && write && (rq->cmd_flags & IOF_FUA)) fua_writes++;
    if (!error && write && pos > start) {
      if (cut_at && writes == cut_at) {
        // The write the power failed in: a forced one may have got its
        // first half through, in whole KiB (a record of one KiB is written
        // whole or not at all); a plain one had not left the cache.
        size_t half = static_cast<size_t>((pos - start) / 2) & ~size_t{1023};
        if ((rq->cmd_flags & IOF_FUA) && (next_random() & 1)) memcpy(durable + start, rd.data + start, half);
      } else if (!power_gone() && ((rq->cmd_flags & IOF_FUA) || (cut_at && (next_random() & 1)))) {
        memcpy(durable + start, rd.data + start, static_cast<size_t>(pos - start));
      }
    }
    if (rd.nr_served < blk_test::ram_disk::MAX_SERVED)
      rd.served[rd.nr_served] = {blk_rq_pos(rq), blk_rq_bytes(rq), nr_bios, rq->cmd_flags};
    rd.nr_served++;
    __blk_end_request_all(rq, error);
  }
};

}  // namespace zelvo::ktest
