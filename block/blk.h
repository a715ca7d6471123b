// Helpers shared by the files of the request path and not meant for
// drivers.
#pragma once

#include <zelvo/blkdev.h>
#include <zelvo/list.h>
#include <zelvo/ratelimit.h>
#include <zelvo/seq_file.h>

namespace zelvo {

// Walks a list of requests from its tail to its head.
#define blk_for_each_request_reverse(pos, head)                                    \
  for (pos = list_entry((head)->prev, request, queuelist); &pos->queuelist != (head); \
       pos = list_entry(pos->queuelist.prev, request, queuelist))

// Start-up steps of the block layer, in the order start-up runs them.
int init_bio();
int blk_settings_init();
int blk_softirq_init();
int genhd_device_init();
// The parts of the two steps above that need no kernel threads.
int genhd_register_class();
void blk_dev_init_caches();
int noop_init();
int cfq_init();

// The disk at position index among the added disks, with a reference on
// its device; null past the end.
gendisk* disk_at_index(s64 index);
// The sequences behind /proc/partitions and /proc/diskstats.
extern const seq_operations partitions_op;
extern const seq_operations diskstats_op;

// Flush sequencing: the flush insertion of a request with a cache flush or
// forced unit access; giving every request caught in it back; whether
// dispatch waits for the flush in flight (the device cannot queue one).
void blk_insert_flush(request* rq);
void blk_abort_flushes(blkdev_queue* q);
bool blk_flush_holds_dispatch(blkdev_queue* q);

request* blk_get_request_for_bio(blkdev_queue* q, u32 rw_flags, bio* b, gfp_t gfp);
void blk_account_io_merge(request* rq);
void blk_dequeue_request(request* rq);
hd_struct* part_to_disk_part0(hd_struct* part);
// The better of two I/O priorities.
u16 ioprio_best(u16 a, u16 b);
// The request's sector limit for its kind.
u32 blk_queue_get_max_sectors(blkdev_queue* q, u32 cmd_flags);
inline u32 blk_rq_get_max_sectors(request* rq) {
  if (rq->cmd_type == REQ_TYPE_BLOCK_PC) return queue_max_hw_sectors(rq->q);
  return blk_queue_get_max_sectors(rq->q, rq->cmd_flags);
}

// Ten "end_request: ... error" lines per five seconds at most.
extern ratelimit_state end_request_ratelimit;

}  // namespace zelvo
