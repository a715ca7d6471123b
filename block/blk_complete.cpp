// Request dispatch to drivers, byte-wise completion of requests and their
// bios, the BLOCK softirq and request time-outs.
#include "blk.h"

#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/elevator.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>

namespace zelvo {

DEFINE_RATELIMIT_STATE(end_request_ratelimit, 5 * HZ, 10);

namespace {

list_head blk_cpu_done[NR_CPUS];

bool blk_do_io_stat(const request* rq) {
  return rq->rq_disk && (rq->cmd_flags & IOF_ACCOUNTED) && rq->cmd_type == REQ_TYPE_FS;
}

bool test_and_set_complete(request* rq) {
  return __atomic_fetch_or(&rq->atomic_flags, 1u << REQ_ATOM_COMPLETE, __ATOMIC_SEQ_CST) & (1u << REQ_ATOM_COMPLETE);
}

void clear_complete(request* rq) { __atomic_fetch_and(&rq->atomic_flags, ~(1u << REQ_ATOM_COMPLETE), __ATOMIC_SEQ_CST); }

u32 round_up_to_second(u32 j) {
  u32 rem = j % HZ;
  return rem ? j + (HZ - rem) : j;
}

// Ends bytes of one bio of a request.
void req_bio_endio(request* rq, bio* b, u32 nbytes, int error) {
  if (error) bio_clear_flag(b, BIOS_UPTODATE);
  else if (!bio_flagged(b, BIOS_UPTODATE)) error = -EIO;
  if (unlikely(nbytes > b->bi_size)) {
    printk(KERN_ERR "%s: want %u bytes done, %u left\n", "req_bio_endio", nbytes, b->bi_size);
    nbytes = b->bi_size;
  }
  if (unlikely(rq->cmd_flags & IOF_QUIET)) bio_set_flag(b, BIOS_QUIET);
  b->bi_size -= nbytes;
  b->bi_sector += nbytes >> SECTOR_SHIFT;
  if (b->bi_size == 0 && !(rq->cmd_flags & IOF_FLUSH_SEQ)) bio_endio(b, error);
}

void blk_account_io_completion(request* rq, u32 bytes) {
  if (!blk_do_io_stat(rq)) return;
  int rw = rq_data_dir(rq);
  hd_struct* part = rq->part;
  part->dkstats.sectors[rw] += bytes >> SECTOR_SHIFT;
  if (part->partno) part_to_disk_part0(part)->dkstats.sectors[rw] += bytes >> SECTOR_SHIFT;
}

void blk_account_io_done(request* rq) {
  if (!blk_do_io_stat(rq) || (rq->cmd_flags & IOF_FLUSH_SEQ)) return;
  int rw = rq_data_dir(rq);
  hd_struct* part = rq->part;
  u32 duration = jiffies - rq->start_time;
  part->dkstats.ios[rw]++;
  part->dkstats.ticks[rw] += duration;
  if (part->partno) {
    part_to_disk_part0(part)->dkstats.ios[rw]++;
    part_to_disk_part0(part)->dkstats.ticks[rw] += duration;
  }
  part_round_stats(smp_processor_id(), part);
  atomic_sub(1, &part->in_flight[rw]);
  hd_struct_put(part);
}

void log_io_error(request* rq, int error) {
  if (!__ratelimit(&end_request_ratelimit)) return;
  const char* kind = "I/O";
  if (error == -ENOLINK) kind = "recoverable transport";
  else if (error == -EREMOTEIO) kind = "critical target";
  else if (error == -EBADE) kind = "critical nexus";
  printk(KERN_ERR "end_request: %s error, dev %s, sector %llu\n", kind, rq->rq_disk ? rq->rq_disk->disk_name : "?",
         static_cast<unsigned long long>(blk_rq_pos(rq)));
}

bool blk_update_bidi_request(request* rq, int error, u32 nr_bytes, u32 bidi_bytes) {
  if (blk_update_request(rq, error, nr_bytes)) return true;
  if (unlikely(rq->next_rq) && blk_update_request(rq->next_rq, error, bidi_bytes)) return true;
  return false;
}

bool blk_end_bidi_request(request* rq, int error, u32 nr_bytes, u32 bidi_bytes) {
  if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes)) return true;
  blkdev_queue* q = rq->q;
  spin_irqsave_guard guard(q->queue_lock);
  blk_finish_request(rq, error);
  return false;
}

bool __blk_end_bidi_request(request* rq, int error, u32 nr_bytes, u32 bidi_bytes) {
  if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes)) return true;
  blk_finish_request(rq, error);
  return false;
}

// Appends the request to this CPU's done list; raises the softirq when
// the list was empty (otherwise it is already raised).
void blk_complete_here(void* data) {
  auto* rq = static_cast<request*>(data);
  list_head* list = &blk_cpu_done[smp_processor_id()];
  bool was_empty = list_empty(list);
  list_add_tail(&rq->csd.list, list);
  if (was_empty) raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

void blk_done_softirq(softirq_action*) {
  list_head local;
  INIT_LIST_HEAD(&local);
  u32 flags = arch_local_irq_save();
  list_splice_init(&blk_cpu_done[smp_processor_id()], &local);
  arch_local_irq_restore(flags);
  while (!list_empty(&local)) {
    request* rq = list_first_entry(&local, request, csd.list);
    list_del_init(&rq->csd.list);
    rq->q->softirq_done_fn(rq);
  }
}

void blk_rq_timed_out(request* rq) {
  blkdev_queue* q = rq->q;
  int ret = q->rq_timed_out_fn ? q->rq_timed_out_fn(rq) : BLK_EH_NOT_HANDLED;
  switch (ret) {
    case BLK_EH_HANDLED:
      __blk_complete_request(rq);
      break;
    case BLK_EH_RESET_TIMER:
      clear_complete(rq);
      blk_add_timer(rq);
      break;
    case BLK_EH_NOT_HANDLED:
      break;
    default:
      printk(KERN_ERR "block: bad eh return: %d\n", ret);
      break;
  }
}

}  // namespace

u32 blk_rq_cur_bytes(const request* rq) {
  bio* b = rq->bio_head;
  if (!b) return 0;
  if (!bio_has_data(b)) return b->bi_size;
  return b->bi_io_vec[b->bi_idx].bv_len;
}

request* blk_peek_request(blkdev_queue* q) {
  for (;;) {
    if (list_empty(&q->queue_head)) {
      if (blk_flush_holds_dispatch(q)) return nullptr;
      if (blk_queue_dying(q) || !q->elevator || !elv_dispatch(q, 0)) return nullptr;
      continue;
    }
    request* rq = list_first_entry(&q->queue_head, request, queuelist);
    if (!(rq->cmd_flags & IOF_STARTED)) {
      if (rq->cmd_flags & IOF_SORTED) elv_activate_rq(q, rq);
      // Later requests may not pass one the driver has seen.
      rq->cmd_flags |= IOF_STARTED;
    }
    if (!q->boundary_rq || q->boundary_rq == rq) {
      q->end_sector = blk_rq_pos(rq) + blk_rq_sectors(rq);
      q->boundary_rq = nullptr;
    }
    if (rq->cmd_flags & IOF_PREPARED) return rq;
    bool drain_counted = false;
    if (q->dma_drain_size && blk_rq_bytes(rq)) {
      rq->nr_phys_segments++;
      drain_counted = true;
    }
    if (!q->prep_rq_fn) return rq;
    int ret = q->prep_rq_fn(q, rq);
    if (ret == BLKPREP_OK) return rq;
    if (ret == BLKPREP_DEFER) {
      // The next peek counts the drain segment again.
      if (drain_counted && !(rq->cmd_flags & IOF_PREPARED)) rq->nr_phys_segments--;
      return nullptr;
    }
    if (ret == BLKPREP_KILL) {
      rq->cmd_flags |= IOF_QUIET;
      blk_start_request(rq);
      __blk_end_request_all(rq, -EIO);
      continue;
    }
    printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
    return rq;
  }
}

void blk_dequeue_request(request* rq) {
  blkdev_queue* q = rq->q;
  BUG_ON(list_empty(&rq->queuelist));
  BUG_ON(!hlist_unhashed(&rq->hash));
  list_del_init(&rq->queuelist);
  if (rq->cmd_type == REQ_TYPE_FS) q->in_flight[rq_is_sync(rq)]++;
}

void blk_start_request(request* rq) {
  blk_dequeue_request(rq);
  rq->resid_len = blk_rq_bytes(rq);
  if (unlikely(rq->next_rq)) rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
  blk_add_timer(rq);
}

request* blk_fetch_request(blkdev_queue* q) {
  request* rq = blk_peek_request(q);
  if (rq) blk_start_request(rq);
  return rq;
}

void blk_requeue_request(blkdev_queue* q, request* rq) {
  blk_delete_timer(rq);
  clear_complete(rq);
  if (blk_rq_tagged(rq)) blk_queue_end_tag(q, rq);
  BUG_ON(!list_empty(&rq->queuelist));
  elv_requeue_request(q, rq);
}

void blk_unprep_request(request* rq) {
  rq->cmd_flags &= ~IOF_PREPARED;
  if (rq->q->unprep_rq_fn) rq->q->unprep_rq_fn(rq->q, rq);
}

bool blk_update_request(request* rq, int error, u32 nr_bytes) {
  if (!rq->bio_head) return false;
  if (rq->cmd_type == REQ_TYPE_FS) rq->errors = 0;
  if (error && rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & IOF_QUIET)) log_io_error(rq, error);
  blk_account_io_completion(rq, nr_bytes);

  u32 total_bytes = 0, bio_nbytes = 0, whole_bytes = 0;
  int next_idx = 0;
  bio* b;
  while ((b = rq->bio_head) != nullptr) {
    if (nr_bytes >= b->bi_size) {
      rq->bio_head = b->bi_next;
      u32 nbytes = b->bi_size;
      req_bio_endio(rq, b, nbytes, error);
      next_idx = 0;
      bio_nbytes = 0;
      whole_bytes = 0;
      total_bytes += nbytes;
      nr_bytes -= nbytes;
    } else {
      int idx = b->bi_idx + next_idx;
      if (unlikely(idx >= b->bi_vcnt)) {
        blk_dump_rq_flags(rq, "__end_that");
        printk(KERN_ERR "%s: bio idx %d >= vcnt %d\n", "blk_update_request", idx, b->bi_vcnt);
        break;
      }
      u32 nbytes = bio_iovec_idx(b, static_cast<u32>(idx))->bv_len;
      if (unlikely(nbytes > nr_bytes)) {
        bio_nbytes += nr_bytes;
        total_bytes += nr_bytes;
        break;
      }
      next_idx++;
      bio_nbytes += nbytes;
      whole_bytes += nbytes;
      total_bytes += nbytes;
      nr_bytes -= nbytes;
    }
    if (!nr_bytes) break;
  }
  if (!rq->bio_head) {
    rq->__data_len = 0;
    return false;
  }
  if (bio_nbytes) {
    req_bio_endio(rq, b, bio_nbytes, error);
    b->bi_idx = static_cast<u16>(b->bi_idx + next_idx);
    biovec* bv = bio_iovec(b);
    u32 rest = bio_nbytes - whole_bytes;
    bv->bv_offset += rest;
    bv->bv_len -= rest;
  }
  rq->__data_len -= total_bytes;
  rq->buffer = bio_data(rq->bio_head);
  if (rq->cmd_type == REQ_TYPE_FS) rq->__sector += total_bytes >> SECTOR_SHIFT;
  if (rq->cmd_flags & IOF_MIXED_MERGE) {
    rq->cmd_flags &= ~IOF_NORETRY_MASK;
    rq->cmd_flags |= rq->bio_head->bi_rw & IOF_NORETRY_MASK;
  }
  if (blk_rq_bytes(rq) < blk_rq_cur_bytes(rq)) {
    blk_dump_rq_flags(rq, "request botched");
    rq->__data_len = blk_rq_cur_bytes(rq);
  }
  blk_recalc_rq_segments(rq);
  return true;
}

void blk_finish_request(request* rq, int error) {
  if (blk_rq_tagged(rq)) blk_queue_end_tag(rq->q, rq);
  BUG_ON(!list_empty(&rq->queuelist));
  blk_delete_timer(rq);
  if (rq->cmd_flags & IOF_PREPARED) blk_unprep_request(rq);
  blk_account_io_done(rq);
  if (rq->end_io) {
    rq->end_io(rq, error);
  } else {
    if (rq->next_rq) __blk_put_request(rq->next_rq->q, rq->next_rq);
    __blk_put_request(rq->q, rq);
  }
}

bool blk_end_request(request* rq, int error, u32 nr_bytes) { return blk_end_bidi_request(rq, error, nr_bytes, 0); }

void blk_end_request_all(request* rq, int error) {
  u32 bidi = rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
  bool pending = blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi);
  BUG_ON(pending);
}

bool blk_end_request_cur(request* rq, int error) { return blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }

bool blk_end_request_err(request* rq, int error) {
  WARN_ON(error >= 0);
  return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

bool __blk_end_request(request* rq, int error, u32 nr_bytes) { return __blk_end_bidi_request(rq, error, nr_bytes, 0); }

void __blk_end_request_all(request* rq, int error) {
  u32 bidi = rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
  bool pending = __blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi);
  BUG_ON(pending);
}

bool __blk_end_request_cur(request* rq, int error) { return __blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }

bool __blk_end_request_err(request* rq, int error) {
  WARN_ON(error >= 0);
  return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

u32 blk_rq_err_bytes(const request* rq) {
  if (!(rq->cmd_flags & IOF_MIXED_MERGE)) return blk_rq_bytes(rq);
  u32 ff = rq->cmd_flags & IOF_NORETRY_MASK;
  u32 bytes = 0;
  for (bio* b = rq->bio_head; b; b = b->bi_next) {
    if ((b->bi_rw & ff) != ff) break;
    bytes += b->bi_size;
  }
  BUG_ON(blk_rq_bytes(rq) && !bytes);
  return bytes;
}

void __blk_complete_request(request* rq) {
  blkdev_queue* q = rq->q;
  BUG_ON(!q->softirq_done_fn);
  u32 flags = arch_local_irq_save();
  int cpu = smp_processor_id();
  int ccpu = cpu;
  // Both hardware threads share one core's caches, so without a forced
  // CPU any CPU is as good as the submitter's.
  if (rq->cpu != -1 && blk_queue_flag(q, QF_SAME_FORCE) && rq->cpu != cpu) ccpu = rq->cpu;
  if (ccpu != cpu && cpu_online(ccpu)) {
    rq->csd.func = blk_complete_here;
    rq->csd.info = rq;
    rq->csd.flags = 0;
    __smp_call_function_single(ccpu, &rq->csd, 0);
  } else {
    blk_complete_here(rq);
  }
  arch_local_irq_restore(flags);
}

void blk_complete_request(request* rq) {
  // The timeout handling may have claimed the request first.
  if (test_and_set_complete(rq)) return;
  __blk_complete_request(rq);
}

void blk_add_timer(request* rq) {
  blkdev_queue* q = rq->q;
  if (!q->rq_timed_out_fn) return;
  BUG_ON(!list_empty(&rq->timeout_list));
  BUG_ON(rq->atomic_flags & (1u << REQ_ATOM_COMPLETE));
  if (!rq->timeout) rq->timeout = q->rq_timeout;
  rq->deadline = jiffies + rq->timeout;
  list_add_tail(&rq->timeout_list, &q->timeout_list);
  u32 expiry = round_up_to_second(rq->deadline);
  if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) mod_timer(&q->timeout, expiry);
}

void blk_delete_timer(request* rq) { list_del_init(&rq->timeout_list); }

void blk_abort_request(request* rq) {
  if (test_and_set_complete(rq)) return;
  blk_delete_timer(rq);
  blk_rq_timed_out(rq);
}

void blk_rq_timed_out_timer(unsigned long data) {
  auto* q = reinterpret_cast<blkdev_queue*>(data);
  spin_irqsave_guard guard(q->queue_lock);
  u32 next = 0;
  bool next_set = false;
  list_head* pos = q->timeout_list.next;
  while (pos != &q->timeout_list) {
    request* rq = list_entry(pos, request, timeout_list);
    pos = pos->next;
    if (time_after_eq(jiffies, rq->deadline)) {
      list_del_init(&rq->timeout_list);
      if (!test_and_set_complete(rq)) blk_rq_timed_out(rq);
    } else if (!next_set || time_after(next, rq->deadline)) {
      next = rq->deadline;
      next_set = true;
    }
  }
  if (next_set) mod_timer(&q->timeout, round_up_to_second(next));
}

void blk_dump_rq_flags(request* rq, const char* msg) {
  printk(KERN_INFO "%s: dev %s: type=%x, flags=%x\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
         rq->cmd_type, rq->cmd_flags);
  printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", static_cast<unsigned long long>(blk_rq_pos(rq)),
         blk_rq_sectors(rq), blk_rq_cur_bytes(rq) >> SECTOR_SHIFT);
  printk(KERN_INFO "  bio %p, biotail %p, buffer %p, len %u\n", static_cast<void*>(rq->bio_head),
         static_cast<void*>(rq->biotail), rq->buffer, blk_rq_bytes(rq));
  if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
    char cdb[16 * 3 + 1];
    for (int i = 0; i < 16; ++i) snprintf(cdb + 3 * i, 4, "%02x ", rq->__cmd[i]);
    printk(KERN_INFO "  cdb: %s\n", cdb);
  }
}

int blk_softirq_init() {
  for (int i = 0; i < NR_CPUS; ++i) INIT_LIST_HEAD(&blk_cpu_done[i]);
  open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
  return 0;
}
subsys_initcall(blk_softirq_init);

}  // namespace zelvo
