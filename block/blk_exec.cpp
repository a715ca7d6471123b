// Executing pass-through requests: inserted at the front or back of the
// dispatch list and run, with a completion callback or waited for.
#include <zelvo/blkdev.h>

#include "blk.h"
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 REQ_TYPE_PM_RESUME = 5;
constexpr u32 SENSE_BUFFERSIZE = 96;

}  // namespace

void blk_end_sync_rq(request* rq, int) {
  auto* waiting = static_cast<completion*>(rq->end_io_data);
  rq->end_io_data = nullptr;
  __blk_put_request(rq->q, rq);
  complete(waiting);
}

void blk_execute_rq_nowait(blkdev_queue* q, gendisk* disk, request* rq, int at_head, rq_end_io_fn done) {
  WARN_ON(arch_irqs_disabled());
  rq->rq_disk = disk;
  rq->end_io = done;
  spin_lock_irq(q->queue_lock);
  if (unlikely(blk_queue_dying(q))) {
    rq->errors = -ENXIO;
    if (rq->end_io) rq->end_io(rq, rq->errors);
    spin_unlock_irq(q->queue_lock);
    return;
  }
  // The request may be gone once the queue ran.
  bool is_pm_resume = rq->cmd_type == REQ_TYPE_PM_RESUME;
  __elv_add_request(q, rq, at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK);
  __blk_run_queue(q);
  if (is_pm_resume) __blk_run_queue_uncond(q);
  spin_unlock_irq(q->queue_lock);
}

int blk_execute_rq(blkdev_queue* q, gendisk* disk, request* rq, int at_head) {
  u8 sense[SENSE_BUFFERSIZE];
  completion wait;
  init_completion(&wait);
  rq->ref_count++;
  if (!rq->sense) {
    memset(sense, 0, sizeof(sense));
    rq->sense = sense;
    rq->sense_len = 0;
  }
  rq->end_io_data = &wait;
  blk_execute_rq_nowait(q, disk, rq, at_head, blk_end_sync_rq);
  wait_for_completion_io(&wait);
  int err = rq->errors ? -EIO : 0;
  // The buffer of this call goes away with it.
  if (rq->sense == sense) {
    rq->sense = nullptr;
    rq->sense_len = 0;
  }
  return err;
}

}  // namespace zelvo
