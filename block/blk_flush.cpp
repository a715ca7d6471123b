// Flush sequencing: a request with a cache flush or forced unit access
// becomes up to three steps (flush the cache, write the data, flush again)
// fitted to what the device supports. One flush request per queue serves
// every request waiting for a flush, so concurrent flushes coalesce.
#include <zelvo/blkdev.h>

#include "blk.h"
#include <zelvo/bug.h>
#include <zelvo/elevator.h>
#include <zelvo/jiffies.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Steps of a flush sequence.
enum : u32 {
  FSEQ_PREFLUSH = 1u << 0,
  FSEQ_DATA = 1u << 1,
  FSEQ_POSTFLUSH = 1u << 2,
  FSEQ_DONE = 1u << 3,
  FSEQ_ACTIONS = FSEQ_PREFLUSH | FSEQ_DATA | FSEQ_POSTFLUSH,
};

// A pending flush waits for data writes in flight so that it covers them,
// but no longer than this.
constexpr u32 FLUSH_PENDING_TIMEOUT = 5 * HZ;

u32 blk_flush_policy(u32 fflags, const request* rq) {
  u32 policy = 0;
  if (blk_rq_sectors(rq)) policy |= FSEQ_DATA;
  if (fflags & IOF_FLUSH) {
    if (rq->cmd_flags & IOF_FLUSH) policy |= FSEQ_PREFLUSH;
    if (!(fflags & IOF_FUA) && (rq->cmd_flags & IOF_FUA)) policy |= FSEQ_POSTFLUSH;
  }
  return policy;
}

u32 blk_flush_cur_seq(const request* rq) { return 1u << __builtin_ctz(~rq->flush.seq); }

request* flush_entry(list_head* l) { return container_of(l, request, flush.list); }

void blk_flush_restore_request(request* rq) {
  // Data completion left the first bio empty; the request has one bio.
  rq->bio_head = rq->biotail;
  rq->cmd_flags &= ~IOF_FLUSH_SEQ;
  rq->end_io = rq->flush.saved_end_io;
}

void flush_end_io(request* flush_rq, int error);

// Issues a flush for the pending list when none is in flight; true when
// the flush request went onto the dispatch list.
bool blk_kick_flush(blkdev_queue* q) {
  list_head* pending = &q->flush_queue[q->flush_pending_idx];
  if (q->flush_pending_idx != q->flush_running_idx || list_empty(pending)) return false;
  if (!list_empty(&q->flush_data_in_flight) && time_before(jiffies, q->flush_pending_since + FLUSH_PENDING_TIMEOUT))
    return false;
  request* first = flush_entry(pending->next);
  q->flush_pending_idx ^= 1;
  request* frq = &q->flush_rq;
  blk_rq_init(q, frq);
  frq->cmd_type = REQ_TYPE_FS;
  frq->cmd_flags = WRITE_FLUSH | IOF_FLUSH_SEQ;
  frq->rq_disk = first->rq_disk;
  frq->end_io = flush_end_io;
  list_add_tail(&frq->queuelist, &q->queue_head);
  return true;
}

// Records the steps just done and moves the request on; true when work
// went onto the dispatch list.
bool blk_flush_complete_seq(request* rq, u32 seq, int error) {
  blkdev_queue* q = rq->q;
  list_head* pending = &q->flush_queue[q->flush_pending_idx];
  BUG_ON(rq->flush.seq & seq);
  rq->flush.seq |= seq;
  seq = error ? FSEQ_DONE : blk_flush_cur_seq(rq);
  bool queued = false;
  switch (seq) {
    case FSEQ_PREFLUSH:
    case FSEQ_POSTFLUSH:
      if (list_empty(pending)) q->flush_pending_since = jiffies;
      list_move_tail(&rq->flush.list, pending);
      break;
    case FSEQ_DATA:
      list_move_tail(&rq->flush.list, &q->flush_data_in_flight);
      list_add(&rq->queuelist, &q->queue_head);
      queued = true;
      break;
    case FSEQ_DONE:
      BUG_ON(!list_empty(&rq->queuelist));
      list_del_init(&rq->flush.list);
      blk_flush_restore_request(rq);
      __blk_end_request_all(rq, error);
      break;
    default:
      BUG();
  }
  return blk_kick_flush(q) || queued;
}

void flush_end_io(request* flush_rq, int error) {
  blkdev_queue* q = flush_rq->q;
  BUG_ON(q->flush_pending_idx == q->flush_running_idx);
  list_head* running = &q->flush_queue[q->flush_running_idx];
  q->flush_running_idx ^= 1;
  elv_completed_request(q, flush_rq);
  bool queued = false;
  for (list_head *pos = running->next, *next = pos->next; pos != running; pos = next, next = pos->next) {
    request* rq = flush_entry(pos);
    u32 seq = blk_flush_cur_seq(rq);
    BUG_ON(seq != FSEQ_PREFLUSH && seq != FSEQ_POSTFLUSH);
    queued |= blk_flush_complete_seq(rq, seq, error);
  }
  // Never run the queue from a completion: the driver may be inside it.
  if (queued || q->flush_queue_delayed) blk_run_queue_async(q);
  q->flush_queue_delayed = 0;
}

void flush_data_end_io(request* rq, int error) {
  blkdev_queue* q = rq->q;
  if (blk_flush_complete_seq(rq, FSEQ_DATA, error)) blk_run_queue_async(q);
}

}  // namespace

void blk_insert_flush(request* rq) {
  blkdev_queue* q = rq->q;
  u32 fflags = q->flush_flags;
  u32 policy = blk_flush_policy(fflags, rq);
  rq->cmd_flags &= ~IOF_FLUSH;
  if (!(fflags & IOF_FUA)) rq->cmd_flags &= ~IOF_FUA;
  if (!policy) {
    __blk_end_request_all(rq, 0);
    return;
  }
  BUG_ON(rq->bio_head != rq->biotail);
  if ((policy & FSEQ_DATA) && !(policy & (FSEQ_PREFLUSH | FSEQ_POSTFLUSH))) {
    list_add_tail(&rq->queuelist, &q->queue_head);
    return;
  }
  rq->flush.seq = 0;
  INIT_LIST_HEAD(&rq->flush.list);
  rq->cmd_flags |= IOF_FLUSH_SEQ;
  rq->flush.saved_end_io = rq->end_io;
  rq->end_io = flush_data_end_io;
  blk_flush_complete_seq(rq, FSEQ_ACTIONS & ~policy, 0);
}

void blk_abort_flushes(blkdev_queue* q) {
  list_head* l = &q->flush_data_in_flight;
  for (list_head *pos = l->next, *next = pos->next; pos != l; pos = next, next = pos->next) {
    request* rq = flush_entry(pos);
    list_del_init(&rq->flush.list);
    blk_flush_restore_request(rq);
  }
  for (list_head& queue : q->flush_queue) {
    for (list_head *pos = queue.next, *next = pos->next; pos != &queue; pos = next, next = pos->next) {
      request* rq = flush_entry(pos);
      list_del_init(&rq->flush.list);
      blk_flush_restore_request(rq);
      list_add_tail(&rq->queuelist, &q->queue_head);
    }
  }
}

bool blk_flush_holds_dispatch(blkdev_queue* q) {
  if (q->flush_pending_idx == q->flush_running_idx || !q->flush_not_queueable) return false;
  q->flush_queue_delayed = 1;
  return true;
}

}  // namespace zelvo
