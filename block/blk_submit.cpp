// Bio submission: checks against the device, partition remapping, the
// iterative hand-over to make-request functions, request building for
// request-based queues, per-task plugging and the I/O statistics.
#include "blk.h"

#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/elevator.h>
#include <zelvo/iocontext.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/list_sort.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

constexpr u32 BLK_MAX_REQUEST_COUNT = 16;

const char* bdev_name(block_device* bdev, char* buf) {
  if (bdev->bd_part && bdev->bd_part->disk) return disk_name(bdev->bd_part->disk, bdev->bd_part->partno, buf);
  return __bdevname(bdev->bd_dev, buf);
}

u64 bdev_sectors(block_device* bdev) {
  return bdev->bd_inode ? static_cast<u64>(bdev->bd_inode->i_size) >> SECTOR_SHIFT : 0;
}

void handle_bad_sector(bio* b) {
  char name[BDEVNAME_SIZE];
  printk(KERN_INFO "attempt to access beyond end of device\n");
  printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", bdev_name(b->bi_bdev, name),
         static_cast<long>(b->bi_rw), static_cast<unsigned long long>(bio_end_sector(b)),
         static_cast<unsigned long long>(bdev_sectors(b->bi_bdev)));
  bio_set_flag(b, BIOS_EOF);
}

// True when the bio reaches past the end of its device.
bool bio_check_eod(bio* b, u32 nr_sectors) {
  if (!nr_sectors) return false;
  u64 maxsector = bdev_sectors(b->bi_bdev);
  if (maxsector && (maxsector < nr_sectors || maxsector - nr_sectors < b->bi_sector)) {
    handle_bad_sector(b);
    return true;
  }
  return false;
}

// Moves a bio on a partition to the whole disk.
void blk_partition_remap(bio* b) {
  block_device* bdev = b->bi_bdev;
  if (bio_sectors(b) && bdev->bd_contains && bdev != bdev->bd_contains) {
    b->bi_sector += bdev->bd_part->start_sect;
    b->bi_bdev = bdev->bd_contains;
  }
}

bool generic_make_request_checks(bio* b) {
  u32 nr_sectors = bio_sectors(b);
  int err = -EIO;
  char name[BDEVNAME_SIZE];
  if (bio_check_eod(b, nr_sectors)) goto end_io;
  {
    blkdev_queue* q = bdev_get_queue(b->bi_bdev);
    if (unlikely(!q)) {
      printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
             bdev_name(b->bi_bdev, name), static_cast<unsigned long long>(b->bi_sector));
      goto end_io;
    }
    if (likely(bio_has_data(b) && !(b->bi_rw & IOF_WRITE_SAME) && nr_sectors > queue_max_hw_sectors(q))) {
      printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdev_name(b->bi_bdev, name), nr_sectors,
             queue_max_hw_sectors(q));
      goto end_io;
    }
    blk_partition_remap(b);
    if (bio_check_eod(b, nr_sectors)) goto end_io;
    // A device without a volatile cache has nothing to flush.
    if ((b->bi_rw & (IOF_FLUSH | IOF_FUA)) && !q->flush_flags) {
      b->bi_rw &= ~(IOF_FLUSH | IOF_FUA);
      if (!nr_sectors) {
        err = 0;
        goto end_io;
      }
    }
    if ((b->bi_rw & IOF_DISCARD) &&
        (!blk_queue_flag(q, QF_DISCARD) || ((b->bi_rw & IOF_SECURE) && !blk_queue_flag(q, QF_SECDISCARD)))) {
      err = -EOPNOTSUPP;
      goto end_io;
    }
    if ((b->bi_rw & IOF_WRITE_SAME) && !q->limits.max_write_same_sectors) {
      err = -EOPNOTSUPP;
      goto end_io;
    }
    // The scheduler keys its per-process state on the task's I/O context.
    if (!get_current()->io_context) create_task_io_context(get_current(), GFP_ATOMIC, q->node);
    return true;
  }
end_io:
  bio_endio(b, err);
  return false;
}

bool blk_do_io_stat(const request* rq) {
  return rq->rq_disk && (rq->cmd_flags & IOF_ACCOUNTED) && rq->cmd_type == REQ_TYPE_FS;
}

void drive_stat_acct(request* rq, bool new_io) {
  if (!blk_do_io_stat(rq)) return;
  int rw = rq_data_dir(rq);
  int cpu = smp_processor_id();
  if (!new_io) {
    hd_struct* part = rq->part;
    part->dkstats.merges[rw]++;
    if (part->partno) part_to_disk_part0(part)->dkstats.merges[rw]++;
    return;
  }
  rcu_read_lock();
  hd_struct* part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
  // A partition being removed (no references left) gives way to the disk.
  if (!hd_struct_try_get(part)) {
    part = &rq->rq_disk->part0;
    hd_struct_get(part);
  }
  rcu_read_unlock();
  part_round_stats(cpu, part);
  atomic_inc(&part->in_flight[rw]);
  rq->part = part;
}

void add_acct_request(blkdev_queue* q, request* rq, int where) {
  drive_stat_acct(rq, true);
  __elv_add_request(q, rq, where);
}

bool bio_attempt_back_merge(blkdev_queue* q, request* rq, bio* b) {
  if (!ll_back_merge_fn(q, rq, b)) return false;
  if ((rq->cmd_flags & IOF_NORETRY_MASK) != (b->bi_rw & IOF_NORETRY_MASK)) blk_rq_set_mixed_merge(rq);
  rq->biotail->bi_next = b;
  rq->biotail = b;
  rq->__data_len += b->bi_size;
  rq->ioprio = ioprio_best(rq->ioprio, bio_prio(b));
  drive_stat_acct(rq, false);
  return true;
}

bool bio_attempt_front_merge(blkdev_queue* q, request* rq, bio* b) {
  if (!ll_front_merge_fn(q, rq, b)) return false;
  if ((rq->cmd_flags & IOF_NORETRY_MASK) != (b->bi_rw & IOF_NORETRY_MASK)) blk_rq_set_mixed_merge(rq);
  b->bi_next = rq->bio_head;
  rq->bio_head = b;
  rq->buffer = bio_data(b);
  rq->__sector = b->bi_sector;
  rq->__data_len += b->bi_size;
  rq->ioprio = ioprio_best(rq->ioprio, bio_prio(b));
  drive_stat_acct(rq, false);
  return true;
}

// Tries to merge the bio into a request on the task's plug, newest first;
// counts the plug's requests of this queue into *request_count.
bool attempt_plug_merge(blkdev_queue* q, bio* b, u32* request_count) {
  blk_plug* plug = get_current()->plug;
  *request_count = 0;
  if (!plug) return false;
  request* rq;
  blk_for_each_request_reverse(rq, &plug->list) {
    if (rq->q != q) continue;
    (*request_count)++;
    if (!blk_rq_merge_ok(rq, b)) continue;
    int el_ret = blk_try_merge(rq, b);
    if (el_ret == ELEVATOR_BACK_MERGE && bio_attempt_back_merge(q, rq, b)) return true;
    if (el_ret == ELEVATOR_FRONT_MERGE && bio_attempt_front_merge(q, rq, b)) return true;
  }
  return false;
}

int plug_rq_cmp(void*, list_head* a, list_head* b) {
  request* rqa = container_of(a, request, queuelist);
  request* rqb = container_of(b, request, queuelist);
  if (rqa->q != rqb->q) return rqa->q < rqb->q ? -1 : 1;
  if (blk_rq_pos(rqa) != blk_rq_pos(rqb)) return blk_rq_pos(rqa) < blk_rq_pos(rqb) ? -1 : 1;
  return 0;
}

void queue_unplugged(blkdev_queue* q, bool from_schedule) {
  // A task about to sleep must not run the driver itself.
  if (from_schedule) blk_run_queue_async(q);
  else __blk_run_queue(q);
  spin_unlock(q->queue_lock);
}

void flush_plug_callbacks(blk_plug* plug, bool from_schedule) {
  while (!list_empty(&plug->cb_list)) {
    list_head callbacks;
    INIT_LIST_HEAD(&callbacks);
    list_splice_init(&plug->cb_list, &callbacks);
    while (!list_empty(&callbacks)) {
      plug_callback* cb = list_first_entry(&callbacks, plug_callback, list);
      list_del(&cb->list);
      cb->callback(cb, from_schedule);
    }
  }
}

}  // namespace

hd_struct* part_to_disk_part0(hd_struct* part) { return &part->disk->part0; }

u16 ioprio_best(u16 a, u16 b) {
  // Class in bits 13-15 (0: none, taken as best-effort level 4); the lower
  // class and then the lower level win.
  auto normalise = [](u16 p) -> u16 { return (p >> 13) ? p : static_cast<u16>((2u << 13) | 4u); };
  if (!a) return b;
  if (!b) return a;
  u16 na = normalise(a), nb = normalise(b);
  return na <= nb ? a : b;
}

void submit_bio(u32 rw, bio* b) {
  b->bi_rw |= rw;
  if (bio_has_data(b)) {
    u32 count;
    if (b->bi_rw & IOF_WRITE_SAME) {
      blkdev_queue* q = b->bi_bdev ? bdev_get_queue(b->bi_bdev) : nullptr;
      count = q ? queue_logical_block_size(q) >> SECTOR_SHIFT : 1;
    } else {
      count = bio_sectors(b);
    }
    __count_vm_events((b->bi_rw & IOF_WRITE) ? PGPGOUT : PGPGIN, count);
    if (unlikely(block_dump)) {
      char name[BDEVNAME_SIZE];
      printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", get_current()->comm, get_current()->pid,
             (b->bi_rw & IOF_WRITE) ? "WRITE" : "READ", static_cast<unsigned long long>(b->bi_sector),
             bdev_name(b->bi_bdev, name), count);
    }
  }
  generic_make_request(b);
}

void generic_make_request(bio* b) {
  BUG_ON(b->bi_next);
  if (!generic_make_request_checks(b)) return;
  // A make-request function further up this task's stack takes the bio
  // once it returns: stacked devices are served in turn, never nested.
  if (get_current()->bio_list) {
    bio_list_add(get_current()->bio_list, b);
    return;
  }
  bio_list on_stack = {nullptr, nullptr};
  get_current()->bio_list = &on_stack;
  do {
    blkdev_queue* q = bdev_get_queue(b->bi_bdev);
    q->make_request_fn(q, b);
    b = bio_list_pop(get_current()->bio_list);
  } while (b);
  get_current()->bio_list = nullptr;
}

void init_request_from_bio(request* rq, bio* b) {
  rq->cmd_type = REQ_TYPE_FS;
  rq->cmd_flags |= b->bi_rw & IOF_COMMON_MASK;
  if (b->bi_rw & IOF_READAHEAD) rq->cmd_flags |= IOF_NORETRY_MASK;
  rq->errors = 0;
  rq->__sector = b->bi_sector;
  rq->ioprio = bio_prio(b);
  blk_rq_bio_prep(rq->q, rq, b);
}

void blk_rq_bio_prep(blkdev_queue* q, request* rq, bio* b) {
  rq->cmd_flags |= b->bi_rw & IOF_WRITE;
  if (bio_has_data(b)) {
    rq->nr_phys_segments = static_cast<u16>(bio_phys_segments(q, b));
    rq->buffer = bio_data(b);
  }
  rq->__data_len = b->bi_size;
  rq->bio_head = rq->biotail = b;
  if (b->bi_bdev) rq->rq_disk = b->bi_bdev->bd_disk;
}

void blk_queue_bio(blkdev_queue* q, bio* b) {
  bool is_flush = (b->bi_rw & (IOF_FLUSH | IOF_FUA)) != 0;
  int where = ELEVATOR_INSERT_SORT;
  u32 request_count = 0;
  if (is_flush) {
    spin_lock_irq(q->queue_lock);
    where = ELEVATOR_INSERT_FLUSH;
  } else {
    if (attempt_plug_merge(q, b, &request_count)) return;
    spin_lock_irq(q->queue_lock);
    request* rq = nullptr;
    int el_ret = elv_merge(q, &rq, b);
    if (el_ret == ELEVATOR_BACK_MERGE && bio_attempt_back_merge(q, rq, b)) {
      elv_bio_merged(q, rq, b);
      if (!attempt_back_merge(q, rq)) elv_merged_request(q, rq, el_ret);
      spin_unlock_irq(q->queue_lock);
      return;
    }
    if (el_ret == ELEVATOR_FRONT_MERGE && bio_attempt_front_merge(q, rq, b)) {
      elv_bio_merged(q, rq, b);
      if (!attempt_front_merge(q, rq)) elv_merged_request(q, rq, el_ret);
      spin_unlock_irq(q->queue_lock);
      return;
    }
  }
  u32 rw_flags = bio_data_dir(b) | (b->bi_rw & IOF_SYNC);
  request* req = blk_get_request_for_bio(q, rw_flags, b, GFP_NOIO);
  if (unlikely(!req)) {
    spin_unlock_irq(q->queue_lock);
    bio_endio(b, -ENODEV);
    return;
  }
  init_request_from_bio(req, b);
  if (blk_queue_flag(q, QF_SAME_COMP)) req->cpu = raw_smp_processor_id();
  blk_plug* plug = get_current()->plug;
  if (plug) {
    if (!list_empty(&plug->list) && request_count >= BLK_MAX_REQUEST_COUNT) blk_flush_plug_list(plug, false);
    list_add_tail(&req->queuelist, &plug->list);
    drive_stat_acct(req, true);
  } else {
    spin_lock_irq(q->queue_lock);
    add_acct_request(q, req, where);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
  }
}

void blk_start_plug(blk_plug* plug) {
  plug->magic = PLUG_MAGIC;
  INIT_LIST_HEAD(&plug->list);
  INIT_LIST_HEAD(&plug->cb_list);
  // An inner plug of a nested plugger collects nothing: requests go to the
  // outermost one.
  if (!get_current()->plug) get_current()->plug = plug;
}

void blk_flush_plug_list(blk_plug* plug, bool from_schedule) {
  BUG_ON(plug->magic != PLUG_MAGIC);
  flush_plug_callbacks(plug, from_schedule);
  if (list_empty(&plug->list)) return;
  list_head list;
  INIT_LIST_HEAD(&list);
  list_splice_init(&plug->list, &list);
  list_sort(nullptr, &list, plug_rq_cmp);
  blkdev_queue* q = nullptr;
  u32 flags = arch_local_irq_save();
  while (!list_empty(&list)) {
    request* rq = list_first_entry(&list, request, queuelist);
    list_del_init(&rq->queuelist);
    if (rq->q != q) {
      if (q) queue_unplugged(q, from_schedule);
      q = rq->q;
      spin_lock(q->queue_lock);
    }
    if (unlikely(blk_queue_dying(q))) {
      __blk_end_request_all(rq, -ENODEV);
      continue;
    }
    if (rq->cmd_flags & (IOF_FLUSH | IOF_FUA)) __elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
    else __elv_add_request(q, rq, ELEVATOR_INSERT_SORT_MERGE);
  }
  if (q) queue_unplugged(q, from_schedule);
  arch_local_irq_restore(flags);
}

void blk_finish_plug(blk_plug* plug) {
  blk_flush_plug_list(plug, false);
  if (plug == get_current()->plug) get_current()->plug = nullptr;
}

plug_callback* blk_check_plugged(plug_cb_fn fn, void* data, u32 size) {
  blk_plug* plug = get_current()->plug;
  if (!plug) return nullptr;
  plug_callback* cb;
  list_for_each_entry(cb, &plug->cb_list, list) {
    if (cb->callback == fn && cb->data == data) return cb;
  }
  BUG_ON(size < sizeof(plug_callback));
  cb = static_cast<plug_callback*>(kzalloc(size, GFP_ATOMIC));
  if (cb) {
    cb->data = data;
    cb->callback = fn;
    list_add(&cb->list, &plug->cb_list);
  }
  return cb;
}

void part_round_stats(int cpu, hd_struct* part) {
  (void)cpu;
  u32 now = jiffies;
  auto round = [now](hd_struct* p) {
    if (now == p->stamp) return;
    int inflight = atomic_read(&p->in_flight[0]) + atomic_read(&p->in_flight[1]);
    if (inflight) {
      p->dkstats.time_in_queue += static_cast<unsigned long>(inflight) * (now - p->stamp);
      p->dkstats.io_ticks += now - p->stamp;
    }
    p->stamp = now;
  };
  if (part->partno) round(&part->disk->part0);
  round(part);
}

void blk_account_io_merge(request* rq) {
  // A request merged into another leaves the in-flight count of its
  // partition.
  if (!blk_do_io_stat(rq)) return;
  hd_struct* part = rq->part;
  part_round_stats(smp_processor_id(), part);
  atomic_sub(1, &part->in_flight[rq_data_dir(rq)]);
  hd_struct_put(part);
}

}  // namespace zelvo

namespace zelvo {

int blk_rq_check_limits(blkdev_queue* q, request* rq) {
  if (!rq_mergeable(rq)) return 0;
  if (blk_rq_sectors(rq) > blk_queue_get_max_sectors(q, rq->cmd_flags)) {
    printk(KERN_ERR "%s: over max size limit.\n", "blk_rq_check_limits");
    return -EIO;
  }
  // The request was built for another queue: its segments count anew.
  blk_recalc_rq_segments(rq);
  if (rq->nr_phys_segments > queue_max_segments(q)) {
    printk(KERN_ERR "%s: over max segments limit.\n", "blk_rq_check_limits");
    return -EIO;
  }
  return 0;
}

int blk_insert_cloned_request(blkdev_queue* q, request* rq) {
  if (blk_rq_check_limits(q, rq)) return -EIO;
  u32 flags = spin_lock_irqsave(q->queue_lock);
  if (unlikely(blk_queue_dying(q))) {
    spin_unlock_irqrestore(q->queue_lock, flags);
    return -ENODEV;
  }
  BUG_ON(!list_empty(&rq->queuelist));
  bool flush = rq->cmd_flags & (IOF_FLUSH | IOF_FUA);
  add_acct_request(q, rq, flush ? ELEVATOR_INSERT_FLUSH : ELEVATOR_INSERT_BACK);
  if (flush) __blk_run_queue(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
  return 0;
}

}  // namespace zelvo
