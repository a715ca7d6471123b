// Request queues: creation and teardown, request allocation with its
// limits, congestion marks and waiting, request freeing, running, stopping
// and delaying the queue, and bypass mode.
#include "blk.h"

#include <asm/irqflags.h>
#include <zelvo/backing_dev.h>
#include <zelvo/iocontext.h>
#include <zelvo/ratelimit.h>
#include <zelvo/bug.h>
#include <zelvo/elevator.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

namespace zelvo {

kmem_cache* request_cachep;
workqueue* kblockd_workqueue;

void blk_set_queue_congested(blkdev_queue* q, int sync) { set_bdi_congested(&q->backing_dev_info, sync); }
void blk_clear_queue_congested(blkdev_queue* q, int sync) { clear_bdi_congested(&q->backing_dev_info, sync); }
bool blk_queue_congested(blkdev_queue* q, int sync) {
  return sync == BLK_RW_SYNC ? bdi_read_congested(&q->backing_dev_info) : bdi_write_congested(&q->backing_dev_info);
}

namespace {

kmem_cache* blk_requestq_cachep;
ida blk_queue_ida;

constexpr u32 BLK_RL_SYNCFULL = 1u << 0;
constexpr u32 BLK_RL_ASYNCFULL = 1u << 1;
constexpr u32 BLK_MIN_REQUESTS = 4;

u32 rl_full_flag(int sync) { return sync ? BLK_RL_SYNCFULL : BLK_RL_ASYNCFULL; }

void blk_delay_work(work_struct* work) {
  blkdev_queue* q = container_of(to_delayed_work(work), blkdev_queue, delay_work);
  spin_lock_irq(q->queue_lock);
  __blk_run_queue(q);
  spin_unlock_irq(q->queue_lock);
}

void blk_free_queue(blkdev_queue* q) {
  __blk_queue_free_tags(q);
  if (q->elevator) {
    spin_lock_irq(q->queue_lock);
    ioc_clear_queue(q);
    spin_unlock_irq(q->queue_lock);
    elevator_exit(q->elevator);
  }
  blk_exit_rl(&q->root_rl);
  // A queue that goes while congested must not leave its device counted
  // among the congested ones, or reclaim would wait on it for ever after.
  blk_clear_queue_congested(q, BLK_RW_SYNC);
  blk_clear_queue_congested(q, BLK_RW_ASYNC);
  bdi_destroy(&q->backing_dev_info);
  ida_simple_remove(&blk_queue_ida, q->id);
  kmem_cache_free(blk_requestq_cachep, q);
}


// Lets one more request of class sync be allocated after a free.
void __freed_request(request_list* rl, int sync) {
  blkdev_queue* q = rl->q;
  if (rl == &q->root_rl && static_cast<u32>(rl->count[sync]) < q->nr_congestion_off)
    blk_clear_queue_congested(q, sync);
  if (static_cast<u32>(rl->count[sync]) + 1 <= q->nr_requests) {
    wake_up(&rl->wait[sync]);
    rl->flags &= ~rl_full_flag(sync);
  }
}

void freed_request(request_list* rl, u32 flags) {
  blkdev_queue* q = rl->q;
  int sync = rw_is_sync(flags);
  q->nr_rqs[sync]--;
  rl->count[sync]--;
  if (flags & IOF_SCHED_DATA) q->nr_rqs_elvpriv--;
  __freed_request(rl, sync);
  if (rl->starved[sync ^ 1]) __freed_request(rl, sync ^ 1);
}

// Gives a request with scheduler data its per-context record (created for
// the task's context when the scheduler keeps them and none exists yet)
// and the scheduler's private data; false when either fails.
bool elv_attach_context(blkdev_queue* q, request* rq, bio* b, gfp_t gfp, elevator_type* et, io_context* ioc,
                        io_cq* icq) {
  if (et && et->icq_cache) {
    if (!ioc) return false;
    if (!icq) icq = ioc_create_icq(ioc, q, gfp);
    if (!icq) return false;
    rq->elv_priv[0] = icq;
  }
  if (elv_set_request(q, rq, b, gfp)) {
    rq->elv_priv[0] = nullptr;
    return false;
  }
  if (rq->elv_priv[0]) get_io_context(icq->ioc);
  return true;
}

// One allocation attempt; the queue lock is held on entry and released on
// success.
request* __get_request(request_list* rl, u32 rw_flags, bio* b, gfp_t gfp) {
  blkdev_queue* q = rl->q;
  int sync = rw_is_sync(rw_flags);
  if (blk_queue_dying(q)) return nullptr;
  int may_queue = elv_may_queue(q, rw_flags);
  if (may_queue == ELV_MQUEUE_NO) goto rq_starved;
  if (static_cast<u32>(rl->count[sync]) + 1 >= q->nr_congestion_on) {
    if (static_cast<u32>(rl->count[sync]) + 1 >= q->nr_requests) {
      // No task batches without an I/O context: a full class only takes
      // requests the scheduler insists on.
      if (!(rl->flags & rl_full_flag(sync))) rl->flags |= rl_full_flag(sync);
      else if (may_queue != ELV_MQUEUE_MUST) goto rq_starved;
    }
    if (rl == &q->root_rl) blk_set_queue_congested(q, sync);
  }
  if (static_cast<u32>(rl->count[sync]) >= 3 * q->nr_requests / 2) goto rq_starved;
  {
    q->nr_rqs[sync]++;
    rl->count[sync]++;
    rl->starved[sync] = 0;
    u32 flags = rw_flags & IOF_COMMON_MASK;
    elevator_type* et = q->elevator ? q->elevator->type : nullptr;
    io_context* ioc = get_current()->io_context;
    io_cq* icq = nullptr;
    if ((!b || !(b->bi_rw & (IOF_FLUSH | IOF_FUA))) && !blk_queue_bypass(q)) {
      flags |= IOF_SCHED_DATA;
      q->nr_rqs_elvpriv++;
      if (et && et->icq_cache && ioc) icq = ioc_lookup_icq(ioc, q);
    }
    if (blk_queue_flag(q, QF_IO_STAT)) flags |= IOF_ACCOUNTED;
    spin_unlock_irq(q->queue_lock);
    auto* rq = static_cast<request*>(mempool_alloc(rl->rq_pool, gfp));
    if (!rq) {
      spin_lock_irq(q->queue_lock);
      freed_request(rl, flags);
      goto rq_starved;
    }
    blk_rq_init(q, rq);
    rq->cmd_flags = flags | IOF_POOLED;
    if ((flags & IOF_SCHED_DATA) && !elv_attach_context(q, rq, b, gfp, et, ioc, icq)) {
      static DEFINE_RATELIMIT_STATE(aux_failed, 5 * HZ, 10);
      if (__ratelimit(&aux_failed))
        printk(KERN_WARNING "%s: request aux data allocation failed, iosched may be disturbed\n",
               q->backing_dev_info.name);
      rq->cmd_flags &= ~IOF_SCHED_DATA;
      spin_lock_irq(q->queue_lock);
      q->nr_rqs_elvpriv--;
      spin_unlock_irq(q->queue_lock);
    }
    return rq;
  }
rq_starved:
  if (!rl->count[sync]) rl->starved[sync] = 1;
  return nullptr;
}

request* get_request(blkdev_queue* q, u32 rw_flags, bio* b, gfp_t gfp) {
  request_list* rl = &q->root_rl;
  int sync = rw_is_sync(rw_flags);
  for (;;) {
    request* rq = __get_request(rl, rw_flags, b, gfp);
    if (rq) return rq;
    if (!(gfp & __GFP_WAIT) || blk_queue_dying(q)) return nullptr;
    waitqueue_entry wait;
    init_waitqueue_entry_autoremove(&wait);
    prepare_to_wait_exclusive(&rl->wait[sync], &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(q->queue_lock);
    io_schedule();
    spin_lock_irq(q->queue_lock);
    finish_wait(&rl->wait[sync], &wait);
  }
}

// Drains the scheduler and, with drain_all, every queued and in-flight
// request; the queue lock is held.
void __blk_drain_queue(blkdev_queue* q, bool drain_all) {
  for (;;) {
    if (q->elevator) elv_drain_elevator(q);
    if (!list_empty(&q->queue_head) && q->request_fn) __blk_run_queue(q);
    bool drain = q->nr_rqs_elvpriv || q->request_fn_active;
    if (drain_all)
      drain = drain || !list_empty(&q->queue_head) || q->nr_rqs[0] || q->nr_rqs[1] || q->in_flight[0] ||
              q->in_flight[1];
    if (!drain) break;
    spin_unlock_irq(q->queue_lock);
    msleep(10);
    spin_lock_irq(q->queue_lock);
  }
  if (q->request_fn) {
    for (int i = 0; i < 2; ++i) wake_up_all(&q->root_rl.wait[i]);
  }
}

}  // namespace

int blk_dev_init() {
  kblockd_workqueue = alloc_workqueue("kblockd", WQF_MEM_RECLAIM | WQF_HIGHPRI, 0);
  if (!kblockd_workqueue) panic("Failed to create kblockd\n");
  blk_dev_init_caches();
  return 0;
}

void blk_dev_init_caches() {
  request_cachep = kmem_cache_create("blkdev_requests", sizeof(request), 0, SLAB_PANIC, nullptr);
  blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(blkdev_queue), 0, SLAB_PANIC, nullptr);
  ida_init(&blk_queue_ida);
}

int blk_init_rl(request_list* rl, blkdev_queue* q, gfp_t gfp) {
  if (rl->rq_pool) return 0;
  rl->q = q;
  rl->count[BLK_RW_SYNC] = rl->count[BLK_RW_ASYNC] = 0;
  rl->starved[BLK_RW_SYNC] = rl->starved[BLK_RW_ASYNC] = 0;
  init_waitqueue_head(&rl->wait[BLK_RW_SYNC]);
  init_waitqueue_head(&rl->wait[BLK_RW_ASYNC]);
  rl->rq_pool = mempool_create_node(BLK_MIN_REQUESTS, mempool_alloc_slab, mempool_free_slab, request_cachep, gfp,
                                    q->node);
  return rl->rq_pool ? 0 : -ENOMEM;
}

void blk_exit_rl(request_list* rl) {
  if (rl->rq_pool) mempool_destroy(rl->rq_pool);
  rl->rq_pool = nullptr;
}

blkdev_queue* blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }

blkdev_queue* blk_alloc_queue_node(gfp_t gfp, int node) {
  auto* q = static_cast<blkdev_queue*>(kmem_cache_alloc(blk_requestq_cachep, gfp | __GFP_ZERO));
  if (!q) return nullptr;
  q->id = ida_simple_get(&blk_queue_ida, 0, 0, gfp);
  if (q->id < 0) {
    kmem_cache_free(blk_requestq_cachep, q);
    return nullptr;
  }
  INIT_LIST_HEAD(&q->icq_list);
  q->backing_dev_info.ra_pages = 32;
  q->backing_dev_info.capabilities = BDI_CAP_MAP_COPY;
  q->backing_dev_info.name = "block";
  // File systems on the disk write their dirty inodes back through it.
  if (bdi_init(&q->backing_dev_info)) {
    ida_simple_remove(&blk_queue_ida, q->id);
    kmem_cache_free(blk_requestq_cachep, q);
    return nullptr;
  }
  q->node = node;
  setup_timer(&q->timeout, blk_rq_timed_out_timer, reinterpret_cast<unsigned long>(q));
  INIT_LIST_HEAD(&q->timeout_list);
  INIT_LIST_HEAD(&q->flush_queue[0]);
  INIT_LIST_HEAD(&q->flush_queue[1]);
  INIT_LIST_HEAD(&q->flush_data_in_flight);
  INIT_LIST_HEAD(&q->tag_busy_list);
  INIT_LIST_HEAD(&q->queue_head);
  INIT_DELAYED_WORK(&q->delay_work, blk_delay_work);
  mutex_init(&q->sysfs_lock);
  spin_lock_init(&q->__queue_lock);
  q->queue_lock = &q->__queue_lock;
  atomic_set(&q->refcnt, 1);
  // Requests bypass the scheduler until the queue is registered.
  q->bypass_depth = 1;
  queue_flag_set(q, QF_BYPASS);
  return q;
}

blkdev_queue* blk_init_queue(request_fn_proc rfn, spinlock* lock) { return blk_init_queue_node(rfn, lock, -1); }

blkdev_queue* blk_init_queue_node(request_fn_proc rfn, spinlock* lock, int node) {
  blkdev_queue* uninit_q = blk_alloc_queue_node(GFP_KERNEL, node);
  if (!uninit_q) return nullptr;
  blkdev_queue* q = blk_init_allocated_queue(uninit_q, rfn, lock);
  if (!q) blk_cleanup_queue(uninit_q);
  return q;
}

blkdev_queue* blk_init_allocated_queue(blkdev_queue* q, request_fn_proc rfn, spinlock* lock) {
  if (!q) return nullptr;
  if (blk_init_rl(&q->root_rl, q, GFP_KERNEL)) return nullptr;
  q->request_fn = rfn;
  q->prep_rq_fn = nullptr;
  q->unprep_rq_fn = nullptr;
  q->queue_flags |= QUEUE_FLAG_DEFAULT;
  if (lock) q->queue_lock = lock;
  blk_queue_make_request(q, blk_queue_bio);
  q->sg_reserved_size = 0x7fffffff;
  if (elevator_init(q, nullptr)) return nullptr;
  return q;
}

void blk_cleanup_queue(blkdev_queue* q) {
  spinlock* lock = q->queue_lock;
  mutex_lock(&q->sysfs_lock);
  queue_flag_set(q, QF_DYING);
  spin_lock_irq(lock);
  q->bypass_depth++;
  queue_flag_set(q, QF_BYPASS);
  queue_flag_set(q, QF_NOMERGES);
  queue_flag_set(q, QF_NOXMERGES);
  spin_unlock_irq(lock);
  mutex_unlock(&q->sysfs_lock);

  spin_lock_irq(lock);
  __blk_drain_queue(q, true);
  queue_flag_set(q, QF_DEAD);
  spin_unlock_irq(lock);

  blk_sync_queue(q);
  // A driver's lock may go away before the last reference to the queue.
  spin_lock_irq(lock);
  if (q->queue_lock != &q->__queue_lock) q->queue_lock = &q->__queue_lock;
  spin_unlock_irq(lock);
  blk_put_queue(q);
}

bool blk_get_queue(blkdev_queue* q) {
  if (blk_queue_dying(q)) return false;
  atomic_inc(&q->refcnt);
  return true;
}

void blk_put_queue(blkdev_queue* q) {
  if (atomic_dec_return(&q->refcnt) == 0) blk_free_queue(q);
}

void blk_rq_init(blkdev_queue* q, request* rq) {
  memset(rq, 0, sizeof(*rq));
  INIT_LIST_HEAD(&rq->queuelist);
  INIT_LIST_HEAD(&rq->timeout_list);
  INIT_LIST_HEAD(&rq->csd.list);
  rq->cpu = -1;
  rq->q = q;
  rq->__sector = ~0ull;
  INIT_HLIST_NODE(&rq->hash);
  RB_CLEAR_NODE(&rq->rb_node);
  rq->cmd = rq->__cmd;
  rq->cmd_len = 16;
  rq->tag = -1;
  rq->ref_count = 1;
  rq->start_time = jiffies;
}

request* blk_get_request(blkdev_queue* q, int rw, gfp_t gfp) {
  BUG_ON(rw != 0 && rw != 1);
  if (!get_current()->io_context) create_task_io_context(get_current(), gfp, q->node);
  spin_lock_irq(q->queue_lock);
  request* rq = get_request(q, static_cast<u32>(rw), nullptr, gfp);
  if (!rq) spin_unlock_irq(q->queue_lock);
  return rq;
}

void __blk_put_request(blkdev_queue* q, request* rq) {
  if (!q) return;
  if (--rq->ref_count) return;
  elv_completed_request(q, rq);
  WARN_ON(rq->bio_head != nullptr);
  if (rq->cmd_flags & IOF_POOLED) {
    u32 flags = rq->cmd_flags;
    BUG_ON(!list_empty(&rq->queuelist));
    BUG_ON(!hlist_unhashed(&rq->hash));
    if (flags & IOF_SCHED_DATA) {
      elv_put_request(q, rq);
      if (auto* icq = static_cast<io_cq*>(rq->elv_priv[0])) put_io_context(icq->ioc);
    }
    mempool_free(rq, q->root_rl.rq_pool);
    freed_request(&q->root_rl, flags);
  }
}

void blk_put_request(request* rq) {
  blkdev_queue* q = rq->q;
  if (!q) return;
  spin_irqsave_guard guard(q->queue_lock);
  __blk_put_request(q, rq);
}

void __blk_run_queue_uncond(blkdev_queue* q) {
  if (unlikely(blk_queue_dead(q))) return;
  // Counted so that draining can wait for request functions that drop the
  // queue lock inside.
  q->request_fn_active++;
  q->request_fn(q);
  q->request_fn_active--;
}

void __blk_run_queue(blkdev_queue* q) {
  if (unlikely(blk_queue_stopped(q))) return;
  __blk_run_queue_uncond(q);
}

void blk_run_queue(blkdev_queue* q) {
  spin_irqsave_guard guard(q->queue_lock);
  __blk_run_queue(q);
}

void blk_run_queue_async(blkdev_queue* q) {
  if (likely(!blk_queue_stopped(q) && !blk_queue_dead(q))) mod_delayed_work(kblockd_workqueue, &q->delay_work, 0);
}

void blk_delay_queue(blkdev_queue* q, u32 msecs) {
  if (likely(!blk_queue_dead(q)))
    queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies(msecs));
}

void blk_start_queue(blkdev_queue* q) {
  WARN_ON(!arch_irqs_disabled());
  queue_flag_clear(q, QF_STOPPED);
  __blk_run_queue(q);
}

void blk_stop_queue(blkdev_queue* q) {
  cancel_delayed_work(&q->delay_work);
  queue_flag_set(q, QF_STOPPED);
}

void blk_sync_queue(blkdev_queue* q) {
  del_timer_sync(&q->timeout);
  cancel_delayed_work_sync(&q->delay_work);
}

bool kblockd_schedule_work(blkdev_queue*, work_struct* work) { return queue_work(kblockd_workqueue, work); }

bool kblockd_schedule_delayed_work(blkdev_queue*, delayed_work* dwork, u32 delay) {
  return queue_delayed_work(kblockd_workqueue, dwork, delay);
}

void blk_queue_bypass_start(blkdev_queue* q) {
  spin_lock_irq(q->queue_lock);
  bool drain = !q->bypass_depth++;
  queue_flag_set(q, QF_BYPASS);
  spin_unlock_irq(q->queue_lock);
  if (drain) {
    spin_lock_irq(q->queue_lock);
    __blk_drain_queue(q, false);
    spin_unlock_irq(q->queue_lock);
    synchronize_rcu();
  }
}

void blk_queue_bypass_end(blkdev_queue* q) {
  spin_lock_irq(q->queue_lock);
  if (!--q->bypass_depth) queue_flag_clear(q, QF_BYPASS);
  WARN_ON_ONCE(q->bypass_depth < 0);
  spin_unlock_irq(q->queue_lock);
}

void blk_queue_congestion_threshold(blkdev_queue* q) {
  u32 n = q->nr_requests;
  q->nr_congestion_on = min(n, n - n / 8 + 1);
  u32 off = n - n / 8 - n / 16 - 1;
  q->nr_congestion_off = n < 2 || static_cast<s32>(off) < 1 ? 1 : off;
}

backing_dev_info* blk_get_backing_dev_info(block_device* bdev) {
  blkdev_queue* q = bdev_get_queue(bdev);
  return q ? &q->backing_dev_info : nullptr;
}

int blk_lld_busy(blkdev_queue* q) { return q->lld_busy_fn ? q->lld_busy_fn(q) : 0; }



request* blk_get_request_for_bio(blkdev_queue* q, u32 rw_flags, bio* b, gfp_t gfp) {
  return get_request(q, rw_flags, b, gfp);
}

}  // namespace zelvo
