// The noop I/O scheduler: requests leave in the order they came, apart
// from the sorted insertion into the dispatch list and back merges.
#include <zelvo/elevator.h>

#include "blk.h"
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

list_head* noop_fifo(blkdev_queue* q) { return static_cast<list_head*>(q->elevator->elevator_data); }

void noop_merged_requests(blkdev_queue*, request*, request* next) { list_del_init(&next->queuelist); }

int noop_dispatch(blkdev_queue* q, int) {
  list_head* fifo = noop_fifo(q);
  if (list_empty(fifo)) return 0;
  request* rq = list_first_entry(fifo, request, queuelist);
  list_del_init(&rq->queuelist);
  elv_dispatch_sort(q, rq);
  return 1;
}

void noop_add_request(blkdev_queue* q, request* rq) { list_add_tail(&rq->queuelist, noop_fifo(q)); }

request* noop_former_request(blkdev_queue* q, request* rq) {
  if (rq->queuelist.prev == noop_fifo(q)) return nullptr;
  return list_entry(rq->queuelist.prev, request, queuelist);
}

request* noop_latter_request(blkdev_queue* q, request* rq) {
  if (rq->queuelist.next == noop_fifo(q)) return nullptr;
  return list_entry(rq->queuelist.next, request, queuelist);
}

int noop_init_queue(blkdev_queue* q) {
  auto* fifo = static_cast<list_head*>(kmalloc(sizeof(list_head), GFP_KERNEL));
  if (!fifo) return -ENOMEM;
  INIT_LIST_HEAD(fifo);
  q->elevator->elevator_data = fifo;
  return 0;
}

void noop_exit_queue(elevator_instance* e) {
  auto* fifo = static_cast<list_head*>(e->elevator_data);
  BUG_ON(!list_empty(fifo));
  kfree(fifo);
}

elevator_type elevator_noop = {
    .elevator_merge_req_fn = noop_merged_requests,
    .elevator_dispatch_fn = noop_dispatch,
    .elevator_add_req_fn = noop_add_request,
    .elevator_former_req_fn = noop_former_request,
    .elevator_latter_req_fn = noop_latter_request,
    .elevator_init_fn = noop_init_queue,
    .elevator_exit_fn = noop_exit_queue,
    .elevator_name = "noop",
};

}  // namespace

int noop_init() { return elv_register(&elevator_noop); }

device_initcall(noop_init);

}  // namespace zelvo
