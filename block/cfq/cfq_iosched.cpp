// CFQ: per-context and shared queues, request insertion and removal,
// merges, the service trees the queues wait on, slice expiry with the
// group's disk-time charge, and the scheduler's set-up and tunables.
#include "cfq.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/ioprio.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

namespace zelvo::cfq {

namespace {

kmem_cache* cfq_pool;

// Defaults that start-up may adjust (0 ms slices are raised to 1 jiffy;
// group idling is off as only the root group exists).
u32 cfq_slice_async_default = 40;
u32 cfq_slice_idle_default = 8;
u32 cfq_group_idle_default = 8;

constexpr u32 CFQ_WEIGHT_DEFAULT = 1000;
constexpr u32 CFQ_SERVICE_SHIFT = 12;
constexpr u32 CFQ_IDLE_DELAY = 200;
constexpr u32 CFQQ_SEEK_THR = 8 * 100;
constexpr u32 CFQQ_SECT_THR_NONROT = 64;
constexpr u32 CFQQ_SEEKY_BITS = 4;

u32 now() { return jiffies; }

void cfq_ttime_init(cfq_ttime* t) { *t = {now(), 0, 0, 0}; }

void cfq_rb_init(cfq_rb_root* st) {
  st->rb = {nullptr};
  st->left = nullptr;
  st->count = 0;
  st->min_vdisktime = 0;
  cfq_ttime_init(&st->ttime);
}

cfq_queue* rb_to_cfqq(rb_node* n) { return n ? container_of(n, cfq_queue, st_node) : nullptr; }
cfq_group* rb_to_cfqg(rb_node* n) { return n ? container_of(n, cfq_group, st_node) : nullptr; }

void cfq_rb_erase(rb_node* n, cfq_rb_root* root) {
  if (root->left == n) root->left = nullptr;
  rb_erase(n, &root->rb);
  RB_CLEAR_NODE(n);
  --root->count;
}

bool cfq_cfqq_sync(const cfq_queue* q) { return cfqq_flag(q, CFQF_SYNC); }

cfq_queue* cic_to_cfqq(cfq_io_cq* cic, bool sync) { return cic->cfqq[sync]; }

io_cq* current_icq(blkdev_queue* q) {
  io_context* ioc = get_current()->io_context;
  return ioc ? ioc_lookup_icq(ioc, q) : nullptr;
}

cfq_io_cq* icq_to_cic(io_cq* icq) { return icq ? container_of(icq, cfq_io_cq, icq) : nullptr; }

void __cfq_update_io_thinktime(cfq_ttime* t, u32 slice_idle) {
  u32 elapsed = now() - t->last_end_request;
  if (elapsed > 2 * slice_idle) elapsed = 2 * slice_idle;
  t->ttime_samples = (7 * t->ttime_samples + 256) / 8;
  t->ttime_total = (7 * t->ttime_total + 256 * elapsed) / 8;
  t->ttime_mean = (t->ttime_total + 128) / t->ttime_samples;
}

// Group tree.

void cfq_group_service_tree_add(cfq_rb_root* st, cfq_group* cfqg) {
  BUG_ON(!RB_EMPTY_NODE(&cfqg->st_node));
  if (cfqg->new_leaf_weight) {
    cfqg->leaf_weight = cfqg->new_leaf_weight;
    cfqg->new_leaf_weight = 0;
  }
  s64 key = static_cast<s64>(cfqg->vdisktime - st->min_vdisktime);
  rb_node** link = &st->rb.rb_node;
  rb_node* parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    cfq_group* g = rb_to_cfqg(parent);
    if (key < static_cast<s64>(g->vdisktime - st->min_vdisktime)) {
      link = &parent->rb_left;
    } else {
      link = &parent->rb_right;
      leftmost = false;
    }
  }
  if (leftmost) st->left = &cfqg->st_node;
  rb_link_node(&cfqg->st_node, parent, link);
  rb_insert_color(&cfqg->st_node, &st->rb);
  st->count++;
  cfqg->on_st++;
  cfqg->children_weight += cfqg->leaf_weight;
  u32 vfr = static_cast<u32>((u64{1} << CFQ_SERVICE_SHIFT) * cfqg->leaf_weight / cfqg->children_weight);
  cfqg->vfraction = vfr ? vfr : 1;
}

void cfq_group_service_tree_del(cfq_rb_root* st, cfq_group* cfqg) {
  cfqg->on_st--;
  cfqg->children_weight -= cfqg->leaf_weight;
  if (!cfqg->on_st) {
    WARN_ON_ONCE(cfqg->children_weight);
    cfqg->vfraction = 0;
  }
  if (!RB_EMPTY_NODE(&cfqg->st_node)) cfq_rb_erase(&cfqg->st_node, st);
}

void cfq_group_notify_queue_add(cfq_data* cfqd, cfq_group* cfqg) {
  cfq_rb_root* st = &cfqd->grp_service_tree;
  cfqg->nr_cfqq++;
  if (!RB_EMPTY_NODE(&cfqg->st_node)) return;
  rb_node* n = rb_last(&st->rb);
  cfqg->vdisktime = n ? rb_to_cfqg(n)->vdisktime + CFQ_IDLE_DELAY : st->min_vdisktime;
  cfq_group_service_tree_add(st, cfqg);
}

void cfq_group_notify_queue_del(cfq_data* cfqd, cfq_group* cfqg) {
  BUG_ON(cfqg->nr_cfqq < 1);
  cfqg->nr_cfqq--;
  if (cfqg->nr_cfqq) return;
  cfq_group_service_tree_del(&cfqd->grp_service_tree, cfqg);
  cfqg->saved_wl_slice = 0;
}

// Charges the queue's used time to its group's virtual disk time.
void cfq_group_served(cfq_data* cfqd, cfq_group* cfqg, cfq_queue* cfqq) {
  int nr_sync = cfqg->nr_cfqq -
                static_cast<int>(cfqg->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count +
                                 cfqg->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count) -
                static_cast<int>(cfqg->service_tree_idle.count);
  BUG_ON(nr_sync < 0);
  u32 used;
  if (!cfqq->slice_start || cfqq->slice_start == now()) {
    used = now() - cfqq->dispatch_start;
    if (!used) used = 1;
  } else {
    used = now() - cfqq->slice_start;
    if (used > cfqq->allocated_slice) used = cfqq->allocated_slice;
  }
  u32 charge = used;
  if (!cfqd->tun[T_SLICE_IDLE] && cfqd->hw_tag) charge = cfqq->slice_dispatch;
  else if (!cfq_cfqq_sync(cfqq) && !nr_sync) charge = cfqq->allocated_slice;
  cfq_rb_root* st = &cfqd->grp_service_tree;
  u32 vfr = cfqg->vfraction;
  cfq_group_service_tree_del(st, cfqg);
  cfqg->vdisktime += (u64{charge} << 24) / (vfr ? vfr : 1);
  cfq_group_service_tree_add(st, cfqg);
  if (time_after(cfqd->workload_expires, now())) {
    cfqg->saved_wl_slice = cfqd->workload_expires - now();
    cfqg->saved_wl_type = cfqd->serving_wl_type;
    cfqg->saved_wl_class = cfqd->serving_wl_class;
  } else {
    cfqg->saved_wl_slice = 0;
  }
}

// Priorities.

void cfq_init_prio_data(cfq_queue* cfqq, cfq_io_cq* cic) {
  if (!cfqq_flag(cfqq, CFQF_PRIO_CHANGED)) return;
  int ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
  task_struct* tsk = get_current();
  switch (ioprio_class) {
    default:
      printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
      [[fallthrough]];
    case IOPRIO_CLASS_NONE: {
      int nice = tsk->static_prio - NICE_TO_PRIO(0);
      cfqq->ioprio = static_cast<u16>((nice + 20) / 5);
      if (tsk->policy == SCHED_IDLE) cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
      else if (tsk->policy == SCHED_FIFO || tsk->policy == SCHED_RR) cfqq->ioprio_class = IOPRIO_CLASS_RT;
      else cfqq->ioprio_class = IOPRIO_CLASS_BE;
      break;
    }
    case IOPRIO_CLASS_RT:
    case IOPRIO_CLASS_BE:
      cfqq->ioprio = static_cast<u16>(IOPRIO_PRIO_DATA(cic->ioprio));
      cfqq->ioprio_class = static_cast<u16>(ioprio_class);
      break;
    case IOPRIO_CLASS_IDLE:
      cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
      cfqq->ioprio = 7;
      cfqq->org_ioprio = 7;
      cfqq_clear(cfqq, CFQF_IDLE_WINDOW);
      cfqq_clear(cfqq, CFQF_PRIO_CHANGED);
      return;
  }
  cfqq->org_ioprio = cfqq->ioprio;
  cfqq_clear(cfqq, CFQF_PRIO_CHANGED);
}

void cfq_init_cfqq(cfq_data* cfqd, cfq_queue* cfqq, int pid, bool sync) {
  RB_CLEAR_NODE(&cfqq->st_node);
  RB_CLEAR_NODE(&cfqq->p_node);
  INIT_LIST_HEAD(&cfqq->fifo);
  cfqq->ref = 0;
  cfqq->cfqd = cfqd;
  cfqq_set(cfqq, CFQF_PRIO_CHANGED);
  if (sync) {
    cfqq_set(cfqq, CFQF_IDLE_WINDOW);
    cfqq_set(cfqq, CFQF_SYNC);
  }
  cfqq->pid = pid;
}

void cfq_put_queue(cfq_queue* cfqq);

void cfq_put_cooperator(cfq_queue* cfqq) {
  cfq_queue* next = cfqq->new_cfqq;
  while (next) {
    if (next == cfqq) {
      printk(KERN_WARNING "cfqq->new_cfqq loop detected\n");
      WARN_ON(1);
      break;
    }
    cfq_queue* after = next->new_cfqq;
    cfq_put_queue(next);
    next = after;
  }
}

void cfq_exit_cfqq(cfq_data* cfqd, cfq_queue* cfqq) {
  if (cfqq == cfqd->active_queue) {
    __cfq_slice_expired(cfqd, cfqq, false);
    cfq_schedule_dispatch(cfqd);
  }
  cfq_put_cooperator(cfqq);
  cfq_put_queue(cfqq);
}

cfq_queue** cfq_async_queue_prio(cfq_data* cfqd, int ioprio_class, int ioprio) {
  switch (ioprio_class) {
    case IOPRIO_CLASS_RT:
      return &cfqd->async_cfqq[0][ioprio];
    case IOPRIO_CLASS_NONE:
      ioprio = IOPRIO_NORM;
      [[fallthrough]];
    case IOPRIO_CLASS_BE:
      return &cfqd->async_cfqq[1][ioprio];
    case IOPRIO_CLASS_IDLE:
      return &cfqd->async_idle_cfqq;
    default:
      BUG();
  }
}

cfq_queue* cfq_find_alloc_queue(cfq_data* cfqd, bool sync, cfq_io_cq* cic, gfp_t gfp) {
  cfq_queue* fresh = nullptr;
  for (;;) {
    cfq_queue* cfqq = cic_to_cfqq(cic, sync);
    if (cfqq && cfqq != &cfqd->oom_cfqq) {
      if (fresh) kmem_cache_free(cfq_pool, fresh);
      return cfqq;
    }
    if (fresh) {
      cfqq = fresh;
    } else if (gfp & __GFP_WAIT) {
      spin_unlock_irq(cfqd->queue->queue_lock);
      fresh = static_cast<cfq_queue*>(kmem_cache_zalloc(cfq_pool, gfp));
      spin_lock_irq(cfqd->queue->queue_lock);
      if (fresh) continue;  // a queue installed meanwhile wins
      cfqq = nullptr;
    } else {
      cfqq = static_cast<cfq_queue*>(kmem_cache_zalloc(cfq_pool, gfp));
    }
    if (!cfqq) return &cfqd->oom_cfqq;
    cfq_init_cfqq(cfqd, cfqq, get_current()->pid, sync);
    cfq_init_prio_data(cfqq, cic);
    cfqq->cfqg = cfqd->root_group;
    return cfqq;
  }
}

cfq_queue* cfq_get_queue(cfq_data* cfqd, bool sync, cfq_io_cq* cic, gfp_t gfp) {
  int ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
  int ioprio = IOPRIO_PRIO_DATA(cic->ioprio);
  cfq_queue** async_cfqq = nullptr;
  cfq_queue* cfqq = nullptr;
  if (!sync) {
    async_cfqq = cfq_async_queue_prio(cfqd, ioprio_class, ioprio & 7);
    cfqq = *async_cfqq;
  }
  if (!cfqq) cfqq = cfq_find_alloc_queue(cfqd, sync, cic, gfp);
  if (!sync && !*async_cfqq) {
    cfqq->ref++;
    *async_cfqq = cfqq;
  }
  cfqq->ref++;
  return cfqq;
}

// Sort tree and next request.

request* cfq_choose_req(cfq_data* cfqd, request* rq1, request* rq2, u64 last) {
  if (!rq1 || rq1 == rq2) return rq2;
  if (!rq2) return rq1;
  if (rq_is_sync(rq1) != rq_is_sync(rq2)) return rq_is_sync(rq1) ? rq1 : rq2;
  if ((rq1->cmd_flags ^ rq2->cmd_flags) & IOF_PRIO) return (rq1->cmd_flags & IOF_PRIO) ? rq1 : rq2;
  u64 s1 = blk_rq_pos(rq1), s2 = blk_rq_pos(rq2);
  u64 back_max = u64{cfqd->tun[T_BACK_SEEK_MAX]} * 2;
  u64 d1 = 0, d2 = 0;
  bool wrap1 = false, wrap2 = false;
  if (s1 >= last) d1 = s1 - last;
  else if (s1 + back_max >= last) d1 = (last - s1) * cfqd->tun[T_BACK_SEEK_PENALTY];
  else wrap1 = true;
  if (s2 >= last) d2 = s2 - last;
  else if (s2 + back_max >= last) d2 = (last - s2) * cfqd->tun[T_BACK_SEEK_PENALTY];
  else wrap2 = true;
  if (!wrap1 && !wrap2) {
    if (d1 < d2) return rq1;
    if (d2 < d1) return rq2;
    return s1 >= s2 ? rq1 : rq2;
  }
  if (wrap1 != wrap2) return wrap1 ? rq2 : rq1;
  return s1 <= s2 ? rq1 : rq2;
}

void cfq_add_rq_rb(request* rq) {
  cfq_queue* cfqq = rq_cfqq(rq);
  cfq_data* cfqd = cfqq->cfqd;
  cfqq->queued[rq_is_sync(rq)]++;
  elv_rb_add(&cfqq->sort_list, rq);
  if (!cfqq_flag(cfqq, CFQF_ON_RR)) {
    cfqq_set(cfqq, CFQF_ON_RR);
    cfqd->busy_queues++;
    if (cfq_cfqq_sync(cfqq)) cfqd->busy_sync_queues++;
    cfq_service_tree_add(cfqd, cfqq, false);
    cfq_prio_tree_add(cfqd, cfqq);
  }
  request* prev = cfqq->next_rq;
  cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq, cfqd->last_position);
  if (prev != cfqq->next_rq) cfq_prio_tree_add(cfqd, cfqq);
  BUG_ON(!cfqq->next_rq);
}

void cfq_update_io_seektime(cfq_data* cfqd, cfq_queue* cfqq, request* rq) {
  u64 sdist = 0;
  if (cfqq->last_request_pos) {
    u64 pos = blk_rq_pos(rq);
    sdist = cfqq->last_request_pos < pos ? pos - cfqq->last_request_pos : cfqq->last_request_pos - pos;
  }
  cfqq->seek_history <<= 1;
  if (blk_queue_flag(cfqd->queue, QF_NONROT)) cfqq->seek_history |= blk_rq_sectors(rq) < CFQQ_SECT_THR_NONROT;
  else cfqq->seek_history |= sdist > CFQQ_SEEK_THR;
}

void cfq_update_idle_window(cfq_data* cfqd, cfq_queue* cfqq, cfq_io_cq* cic) {
  if (!cfq_cfqq_sync(cfqq) || cfq_class_idle(cfqq)) return;
  bool old = cfqq_flag(cfqq, CFQF_IDLE_WINDOW);
  bool enable = old;
  if (cfqq->queued[0] + cfqq->queued[1] >= 4) cfqq_set(cfqq, CFQF_DEEP);
  if (cfqq->next_rq && (cfqq->next_rq->cmd_flags & IOF_NOIDLE)) {
    enable = false;
  } else if (!atomic_read(&cic->icq.ioc->active_ref) || !cfqd->tun[T_SLICE_IDLE] ||
             (!cfqq_flag(cfqq, CFQF_DEEP) && cfqq_seeky(cfqq))) {
    enable = false;
  } else if (sample_valid(cic->ttime.ttime_samples)) {
    enable = cic->ttime.ttime_mean <= cfqd->tun[T_SLICE_IDLE];
  }
  if (enable) cfqq_set(cfqq, CFQF_IDLE_WINDOW);
  else cfqq_clear(cfqq, CFQF_IDLE_WINDOW);
}

// Elevator operations.

int cfq_merge(blkdev_queue* q, request** req, bio* b) {
  cfq_io_cq* cic = icq_to_cic(current_icq(q));
  if (!cic) return ELEVATOR_NO_MERGE;
  cfq_queue* cfqq = cic_to_cfqq(cic, rw_is_sync(b->bi_rw));
  if (!cfqq) return ELEVATOR_NO_MERGE;
  request* rq = elv_rb_find(&cfqq->sort_list, b->bi_sector + bio_sectors(b));
  if (rq && elv_rq_merge_ok(rq, b)) {
    *req = rq;
    return ELEVATOR_FRONT_MERGE;
  }
  return ELEVATOR_NO_MERGE;
}

void cfq_merged_request(blkdev_queue*, request* rq, int type) {
  if (type != ELEVATOR_FRONT_MERGE) return;
  cfq_queue* cfqq = rq_cfqq(rq);
  elv_rb_del(&cfqq->sort_list, rq);
  cfqq->queued[rq_is_sync(rq)]--;
  cfq_add_rq_rb(rq);
}

void cfq_merged_requests(blkdev_queue* q, request* rq, request* next) {
  cfq_data* cfqd = queue_cfqd(q);
  cfq_queue* cfqq = rq_cfqq(rq);
  if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
      time_before(rq_fifo_time(next), rq_fifo_time(rq)) && cfqq == rq_cfqq(next)) {
    list_del_init(&rq->queuelist);
    list_add(&rq->queuelist, &next->queuelist);
    rq_fifo_time(rq) = rq_fifo_time(next);
  }
  if (cfqq->next_rq == next) cfqq->next_rq = rq;
  cfq_remove_request(next);
  cfq_queue* ncfqq = rq_cfqq(next);
  if (cfqq_flag(ncfqq, CFQF_ON_RR) && RB_EMPTY_ROOT(&ncfqq->sort_list) && ncfqq != cfqd->active_queue)
    cfq_del_cfqq_rr(cfqd, ncfqq);
}

int cfq_allow_merge(blkdev_queue* q, request* rq, bio* b) {
  if (rw_is_sync(b->bi_rw) && !rq_is_sync(rq)) return false;
  cfq_io_cq* cic = icq_to_cic(current_icq(q));
  if (!cic) return false;
  return cic_to_cfqq(cic, rw_is_sync(b->bi_rw)) == rq_cfqq(rq);
}

void cfq_insert_request(blkdev_queue* q, request* rq) {
  cfq_data* cfqd = queue_cfqd(q);
  cfq_queue* cfqq = rq_cfqq(rq);
  cfq_io_cq* cic = rq_cic(rq);
  cfq_init_prio_data(cfqq, cic);
  rq_fifo_time(rq) = now() + cfqd->tun[rq_is_sync(rq) ? T_FIFO_EXPIRE_SYNC : T_FIFO_EXPIRE_ASYNC];
  list_add_tail(&rq->queuelist, &cfqq->fifo);
  cfq_add_rq_rb(rq);
  cfqd->rq_queued++;
  if (rq->cmd_flags & IOF_PRIO) cfqq->prio_pending++;
  if (cfq_cfqq_sync(cfqq)) {
    __cfq_update_io_thinktime(&cic->ttime, cfqd->tun[T_SLICE_IDLE]);
    __cfq_update_io_thinktime(&cfqq->service_tree->ttime, cfqd->tun[T_SLICE_IDLE]);
  }
  cfq_update_io_seektime(cfqd, cfqq, rq);
  cfq_update_idle_window(cfqd, cfqq, cic);
  cfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);
  cfq_rq_enqueued(cfqd, cfqq, rq);
}

int cfq_set_request(blkdev_queue* q, request* rq, bio*, u32 gfp) {
  cfq_data* cfqd = queue_cfqd(q);
  cfq_io_cq* cic = icq_to_cic(static_cast<io_cq*>(rq->elv_priv[0]));
  bool sync = rq_is_sync(rq);
  spin_lock_irq(q->queue_lock);
  int ioprio = cic->icq.ioc->ioprio;
  if (ioprio != cic->ioprio) {
    if (cic->cfqq[0]) {
      cfq_queue* fresh = cfq_get_queue(cfqd, false, cic, GFP_ATOMIC);
      if (fresh) {
        cfq_queue* old = cic->cfqq[0];
        cic->cfqq[0] = fresh;
        cfq_put_queue(old);
      }
    }
    if (cic->cfqq[1]) cfqq_set(cic->cfqq[1], CFQF_PRIO_CHANGED);
    cic->ioprio = ioprio;
  }
  cfq_queue* cfqq;
  for (;;) {
    cfqq = cic_to_cfqq(cic, sync);
    if (!cfqq || cfqq == &cfqd->oom_cfqq) {
      cfqq = cfq_get_queue(cfqd, sync, cic, gfp);
      cic->cfqq[sync] = cfqq;
      break;
    }
    if (!(cfqq_flag(cfqq, CFQF_COOP) && cfqq_flag(cfqq, CFQF_SPLIT_COOP))) {
      if (cfqq->new_cfqq) {
        cfq_queue* target = cfqq->new_cfqq;
        cic->cfqq[1] = target;
        cfqq_set(target, CFQF_COOP);
        cfq_put_queue(cfqq);
        cfqq = target;
      }
      break;
    }
    if (cfqq_process_refs(cfqq) == 1) {
      cfqq->pid = get_current()->pid;
      cfqq_clear(cfqq, CFQF_COOP);
      cfqq_clear(cfqq, CFQF_SPLIT_COOP);
      break;
    }
    cic->cfqq[1] = nullptr;
    cfq_put_cooperator(cfqq);
    cfq_put_queue(cfqq);
  }
  cfqq->allocated[rq_data_dir(rq) ? 1 : 0]++;
  cfqq->ref++;
  rq->elv_priv[1] = cfqq;
  rq->elv_priv[2] = cfqq->cfqg;
  spin_unlock_irq(q->queue_lock);
  return 0;
}

void cfq_put_request(request* rq) {
  cfq_queue* cfqq = rq_cfqq(rq);
  if (!cfqq) return;
  int rw = rq_data_dir(rq) ? 1 : 0;
  BUG_ON(!cfqq->allocated[rw]);
  cfqq->allocated[rw]--;
  rq->elv_priv[1] = nullptr;
  rq->elv_priv[2] = nullptr;
  cfq_put_queue(cfqq);
}

int cfq_may_queue(blkdev_queue* q, int rw) {
  cfq_io_cq* cic = icq_to_cic(current_icq(q));
  if (!cic) return ELV_MQUEUE_MAY;
  cfq_queue* cfqq = cic_to_cfqq(cic, rw_is_sync(static_cast<u32>(rw)));
  if (!cfqq) return ELV_MQUEUE_MAY;
  cfq_init_prio_data(cfqq, cic);
  if (cfqq_flag(cfqq, CFQF_WAIT_REQUEST) && !cfqq_flag(cfqq, CFQF_MUST_ALLOC_SLICE)) {
    cfqq_set(cfqq, CFQF_MUST_ALLOC_SLICE);
    return ELV_MQUEUE_MUST;
  }
  return ELV_MQUEUE_MAY;
}

void cfq_bio_merged(blkdev_queue*, request*, bio*) {}

void cfq_init_icq(io_cq* icq) { icq_to_cic(icq)->ttime.last_end_request = now(); }

void cfq_exit_icq(io_cq* icq) {
  cfq_io_cq* cic = icq_to_cic(icq);
  cfq_data* cfqd = queue_cfqd(icq->q);
  for (int sync = 0; sync < 2; ++sync) {
    if (!cic->cfqq[sync]) continue;
    cfq_exit_cfqq(cfqd, cic->cfqq[sync]);
    cic->cfqq[sync] = nullptr;
  }
}

void cfq_kick_queue(work_struct* work) {
  cfq_data* cfqd = container_of(work, cfq_data, unplug_work);
  blkdev_queue* q = cfqd->queue;
  spin_lock_irq(q->queue_lock);
  __blk_run_queue(q);
  spin_unlock_irq(q->queue_lock);
}

int cfq_init_queue(blkdev_queue* q) {
  auto* cfqd = static_cast<cfq_data*>(kzalloc(sizeof(cfq_data), GFP_KERNEL));
  if (!cfqd) return -ENOMEM;
  cfqd->queue = q;
  q->elevator->elevator_data = cfqd;
  cfq_rb_init(&cfqd->grp_service_tree);
  auto* cfqg = static_cast<cfq_group*>(kzalloc(sizeof(cfq_group), GFP_KERNEL));
  if (!cfqg) {
    kfree(cfqd);
    q->elevator->elevator_data = nullptr;
    return -ENOMEM;
  }
  cfqd->root_group = cfqg;
  for (auto& cls : cfqg->service_trees)
    for (auto& st : cls) cfq_rb_init(&st);
  cfq_rb_init(&cfqg->service_tree_idle);
  RB_CLEAR_NODE(&cfqg->st_node);
  cfq_ttime_init(&cfqg->ttime);
  cfqg->leaf_weight = CFQ_WEIGHT_DEFAULT;
  for (auto& root : cfqd->prio_trees) root = {nullptr};
  cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
  cfqd->oom_cfqq.ref++;
  spin_lock_irq(q->queue_lock);
  cfqd->oom_cfqq.cfqg = cfqg;
  spin_unlock_irq(q->queue_lock);
  setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, reinterpret_cast<unsigned long>(cfqd));
  INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);
  cfqd->tun[T_QUANTUM] = 8;
  cfqd->tun[T_FIFO_EXPIRE_SYNC] = HZ / 8;
  cfqd->tun[T_FIFO_EXPIRE_ASYNC] = HZ / 4;
  cfqd->tun[T_BACK_SEEK_MAX] = 16 * 1024;
  cfqd->tun[T_BACK_SEEK_PENALTY] = 2;
  cfqd->tun[T_SLICE_SYNC] = HZ / 10;
  cfqd->tun[T_SLICE_ASYNC] = cfq_slice_async_default;
  cfqd->tun[T_SLICE_ASYNC_RQ] = 2;
  cfqd->tun[T_SLICE_IDLE] = cfq_slice_idle_default;
  cfqd->tun[T_GROUP_IDLE] = cfq_group_idle_default;
  cfqd->tun[T_LOW_LATENCY] = 1;
  cfqd->tun[T_TARGET_LATENCY] = HZ * 3 / 10;
  cfqd->hw_tag = -1;
  cfqd->last_delayed_sync = now() - HZ;
  return 0;
}

void cfq_shutdown_timer_wq(cfq_data* cfqd) {
  del_timer_sync(&cfqd->idle_slice_timer);
  cancel_work_sync(&cfqd->unplug_work);
}

void cfq_exit_queue(elevator_instance* e) {
  auto* cfqd = static_cast<cfq_data*>(e->elevator_data);
  blkdev_queue* q = cfqd->queue;
  cfq_shutdown_timer_wq(cfqd);
  spin_lock_irq(q->queue_lock);
  if (cfqd->active_queue) __cfq_slice_expired(cfqd, cfqd->active_queue, false);
  for (auto& cls : cfqd->async_cfqq)
    for (auto*& slot : cls)
      if (slot) {
        cfq_put_queue(slot);
        slot = nullptr;
      }
  if (cfqd->async_idle_cfqq) cfq_put_queue(cfqd->async_idle_cfqq);
  cfqd->async_idle_cfqq = nullptr;
  spin_unlock_irq(q->queue_lock);
  cfq_shutdown_timer_wq(cfqd);
  kfree(cfqd->root_group);
  kfree(cfqd);
}

// Tunables.

struct cfq_tunable {
  elv_fs_entry entry;
  int index;
  bool is_time;
  u32 min, max;
};

ssize_t cfq_tunable_show(elevator_instance* e, char* page, const elv_fs_entry* entry);
ssize_t cfq_tunable_store(elevator_instance* e, const char* page, size_t count, const elv_fs_entry* entry);

#define CFQ_TUNABLE(name, idx, time, lo, hi) \
  {{{name, 0644}, cfq_tunable_show, cfq_tunable_store}, idx, time, lo, hi}

constexpr u32 UMAX = ~0u;
cfq_tunable cfq_tunables[] = {
    CFQ_TUNABLE("quantum", T_QUANTUM, false, 1, UMAX),
    CFQ_TUNABLE("fifo_expire_sync", T_FIFO_EXPIRE_SYNC, true, 1, UMAX),
    CFQ_TUNABLE("fifo_expire_async", T_FIFO_EXPIRE_ASYNC, true, 1, UMAX),
    CFQ_TUNABLE("back_seek_max", T_BACK_SEEK_MAX, false, 0, UMAX),
    CFQ_TUNABLE("back_seek_penalty", T_BACK_SEEK_PENALTY, false, 1, UMAX),
    CFQ_TUNABLE("slice_sync", T_SLICE_SYNC, true, 1, UMAX),
    CFQ_TUNABLE("slice_async", T_SLICE_ASYNC, true, 1, UMAX),
    CFQ_TUNABLE("slice_async_rq", T_SLICE_ASYNC_RQ, false, 1, UMAX),
    CFQ_TUNABLE("slice_idle", T_SLICE_IDLE, true, 0, UMAX),
    CFQ_TUNABLE("group_idle", T_GROUP_IDLE, true, 0, UMAX),
    CFQ_TUNABLE("low_latency", T_LOW_LATENCY, false, 0, 1),
    CFQ_TUNABLE("target_latency", T_TARGET_LATENCY, true, 1, UMAX),
};
constexpr u32 NR_CFQ_TUNABLES = sizeof(cfq_tunables) / sizeof(cfq_tunables[0]);
static_assert(NR_CFQ_TUNABLES == NR_TUNABLES);
const elv_fs_entry* cfq_attrs[NR_CFQ_TUNABLES + 1];

ssize_t cfq_tunable_show(elevator_instance* e, char* page, const elv_fs_entry* entry) {
  auto* t = container_of(const_cast<elv_fs_entry*>(entry), cfq_tunable, entry);
  u32 v = static_cast<cfq_data*>(e->elevator_data)->tun[t->index];
  if (t->is_time) v = jiffies_to_msecs(v);
  return snprintf(page, PAGE_SIZE, "%d\n", static_cast<int>(v));
}

// Parses leading decimal digits (none gives 0), clamps, and never refuses.
ssize_t cfq_tunable_store(elevator_instance* e, const char* page, size_t count, const elv_fs_entry* entry) {
  auto* t = container_of(const_cast<elv_fs_entry*>(entry), cfq_tunable, entry);
  unsigned long v = 0;
  for (size_t i = 0; i < count && page[i] >= '0' && page[i] <= '9'; ++i) v = v * 10 + static_cast<u32>(page[i] - '0');
  u32 val = static_cast<u32>(v);
  if (val < t->min) val = t->min;
  if (val > t->max) val = t->max;
  if (t->is_time) val = msecs_to_jiffies(val);
  static_cast<cfq_data*>(e->elevator_data)->tun[t->index] = val;
  return static_cast<ssize_t>(count);
}

elevator_type iosched_cfq = {
    .elevator_merge_fn = cfq_merge,
    .elevator_merged_fn = cfq_merged_request,
    .elevator_merge_req_fn = cfq_merged_requests,
    .elevator_allow_merge_fn = cfq_allow_merge,
    .elevator_bio_merged_fn = cfq_bio_merged,
    .elevator_dispatch_fn = cfq_dispatch_requests,
    .elevator_add_req_fn = cfq_insert_request,
    .elevator_activate_req_fn = cfq_activate_request,
    .elevator_deactivate_req_fn = cfq_deactivate_request,
    .elevator_completed_req_fn = cfq_completed_request,
    .elevator_former_req_fn = elv_rb_former_request,
    .elevator_latter_req_fn = elv_rb_latter_request,
    .elevator_init_icq_fn = cfq_init_icq,
    .elevator_exit_icq_fn = cfq_exit_icq,
    .elevator_set_req_fn = cfq_set_request,
    .elevator_put_req_fn = cfq_put_request,
    .elevator_may_queue_fn = cfq_may_queue,
    .elevator_init_fn = cfq_init_queue,
    .elevator_exit_fn = cfq_exit_queue,
    .icq_size = sizeof(cfq_io_cq),
    .icq_align = 4,
    .elevator_attrs = cfq_attrs,
    .elevator_name = "cfq",
};

}  // namespace

// Shared helpers.

int cfqq_class(const cfq_queue* cfqq) {
  if (cfq_class_idle(cfqq)) return IDLE_WORKLOAD;
  return cfq_class_rt(cfqq) ? RT_WORKLOAD : BE_WORKLOAD;
}

int cfqq_type(const cfq_queue* cfqq) {
  if (!cfq_cfqq_sync(cfqq)) return ASYNC_WORKLOAD;
  return cfqq_flag(cfqq, CFQF_IDLE_WINDOW) ? SYNC_WORKLOAD : SYNC_NOIDLE_WORKLOAD;
}

bool cfq_class_idle(const cfq_queue* cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_IDLE; }
bool cfq_class_rt(const cfq_queue* cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_RT; }
bool cfqq_seeky(const cfq_queue* cfqq) { return __builtin_popcount(cfqq->seek_history) > static_cast<int>(CFQQ_SEEKY_BITS); }
bool sample_valid(u32 samples) { return samples > 80; }

bool cfq_slice_used(const cfq_queue* cfqq) {
  if (cfqq_flag(cfqq, CFQF_SLICE_NEW)) return false;
  return !time_before(now(), cfqq->slice_end);
}

bool cfq_io_thinktime_big(cfq_data* cfqd, const cfq_ttime* ttime, bool group_idle) {
  if (!sample_valid(ttime->ttime_samples)) return false;
  u32 slice = group_idle ? cfqd->tun[T_GROUP_IDLE] : cfqd->tun[T_SLICE_IDLE];
  return ttime->ttime_mean > slice;
}

int cfqq_process_refs(const cfq_queue* cfqq) {
  int refs = cfqq->ref - cfqq->allocated[0] - cfqq->allocated[1];
  BUG_ON(refs < 0);
  return refs;
}

u32 cfq_prio_slice(cfq_data* cfqd, bool sync, u16 prio) {
  u32 base = cfqd->tun[sync ? T_SLICE_SYNC : T_SLICE_ASYNC];
  WARN_ON(prio > 7);
  return base + base / 5 * static_cast<u32>(4 - static_cast<int>(prio));
}

u32 cfq_scaled_cfqq_slice(cfq_data* cfqd, cfq_queue* cfqq) {
  u32 slice = cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);
  if (!cfqd->tun[T_LOW_LATENCY]) return slice;
  cfq_group* cfqg = cfqq->cfqg;
  int wl_class = cfq_class_rt(cfqq) ? RT_WORKLOAD : BE_WORKLOAD;
  u32 busy = static_cast<u32>(cfq_group_busy_queues_wl(wl_class, cfqd, cfqg));
  u32& avg = cfqg->busy_queues_avg[wl_class];
  u32 hi = avg > busy ? avg : busy, lo = avg > busy ? busy : avg;
  avg = (3 * hi + lo + 2) / 4;
  u32 expect_latency = cfqd->tun[T_SLICE_SYNC] * avg;
  u32 group_slice = static_cast<u32>(u64{cfqd->tun[T_TARGET_LATENCY]} * cfqg->vfraction >> CFQ_SERVICE_SHIFT);
  if (expect_latency > group_slice) {
    u32 base_low = 2 * cfqd->tun[T_SLICE_IDLE] * slice / cfqd->tun[T_SLICE_SYNC];
    u32 low_slice = slice < base_low ? slice : base_low;
    u32 scaled = static_cast<u32>(u64{slice} * group_slice / expect_latency);
    slice = scaled > low_slice ? scaled : low_slice;
  }
  return slice;
}

cfq_rb_root* st_for(cfq_group* cfqg, int wl_class, int wl_type) {
  if (wl_class == IDLE_WORKLOAD) return &cfqg->service_tree_idle;
  return &cfqg->service_trees[wl_class][wl_type];
}

int cfq_group_busy_queues_wl(int wl_class, cfq_data*, cfq_group* cfqg) {
  if (wl_class == IDLE_WORKLOAD) return static_cast<int>(cfqg->service_tree_idle.count);
  return static_cast<int>(cfqg->service_trees[wl_class][ASYNC_WORKLOAD].count +
                          cfqg->service_trees[wl_class][SYNC_NOIDLE_WORKLOAD].count +
                          cfqg->service_trees[wl_class][SYNC_WORKLOAD].count);
}

cfq_queue* cfq_rb_first(cfq_rb_root* root) {
  if (!root->count) return nullptr;
  if (!root->left) root->left = rb_first(&root->rb);
  return rb_to_cfqq(root->left);
}

cfq_group* cfq_get_next_cfqg(cfq_data* cfqd) {
  cfq_rb_root* st = &cfqd->grp_service_tree;
  if (!st->count) return nullptr;
  if (!st->left) st->left = rb_first(&st->rb);
  cfq_group* cfqg = rb_to_cfqg(st->left);
  if (static_cast<s64>(cfqg->vdisktime - st->min_vdisktime) > 0) st->min_vdisktime = cfqg->vdisktime;
  return cfqg;
}

void cfq_schedule_dispatch(cfq_data* cfqd) {
  if (cfqd->busy_queues) kblockd_schedule_work(cfqd->queue, &cfqd->unplug_work);
}

void cfq_service_tree_add(cfq_data* cfqd, cfq_queue* cfqq, bool add_front) {
  cfq_group* cfqg = cfqq->cfqg;
  cfq_rb_root* st = st_for(cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
  u32 rb_key;
  if (cfq_class_idle(cfqq)) {
    rb_key = now() + CFQ_IDLE_DELAY;
    rb_node* last = rb_last(&st->rb);
    if (last && last != &cfqq->st_node) rb_key = rb_to_cfqq(last)->rb_key + CFQ_IDLE_DELAY;
  } else if (!add_front) {
    rb_key = static_cast<u32>((cfqg->nr_cfqq - 1) *
                              static_cast<int>(cfq_prio_slice(cfqd, true, 0) -
                                               cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio)));
    rb_key += now() - static_cast<u32>(cfqq->slice_resid);
    cfqq->slice_resid = 0;
  } else {
    cfq_queue* first = cfq_rb_first(st);
    rb_key = (first ? first->rb_key : now()) - HZ;
  }
  bool new_cfqq = true;
  if (!RB_EMPTY_NODE(&cfqq->st_node)) {
    new_cfqq = false;
    if (rb_key == cfqq->rb_key && cfqq->service_tree == st) return;
    cfq_rb_erase(&cfqq->st_node, cfqq->service_tree);
    cfqq->service_tree = nullptr;
  }
  bool leftmost = true;
  rb_node** link = &st->rb.rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    if (time_before(rb_key, rb_to_cfqq(parent)->rb_key)) {
      link = &parent->rb_left;
    } else {
      link = &parent->rb_right;
      leftmost = false;
    }
  }
  if (leftmost) st->left = &cfqq->st_node;
  cfqq->rb_key = rb_key;
  rb_link_node(&cfqq->st_node, parent, link);
  rb_insert_color(&cfqq->st_node, &st->rb);
  cfqq->service_tree = st;
  st->count++;
  if (add_front || !new_cfqq) return;
  cfq_group_notify_queue_add(cfqd, cfqg);
}

void cfq_prio_tree_add(cfq_data* cfqd, cfq_queue* cfqq) {
  if (cfqq->p_root) {
    rb_erase(&cfqq->p_node, cfqq->p_root);
    RB_CLEAR_NODE(&cfqq->p_node);
    cfqq->p_root = nullptr;
  }
  if (cfq_class_idle(cfqq) || !cfqq->next_rq) return;
  rb_root* root = &cfqd->prio_trees[cfqq->org_ioprio & 7];
  u64 sector = blk_rq_pos(cfqq->next_rq);
  rb_node** link = &root->rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    cfq_queue* other = container_of(parent, cfq_queue, p_node);
    u64 s = blk_rq_pos(other->next_rq);
    if (sector == s) return;
    link = sector > s ? &parent->rb_right : &parent->rb_left;
  }
  rb_link_node(&cfqq->p_node, parent, link);
  rb_insert_color(&cfqq->p_node, root);
  cfqq->p_root = root;
}

void cfq_del_cfqq_rr(cfq_data* cfqd, cfq_queue* cfqq) {
  BUG_ON(!cfqq_flag(cfqq, CFQF_ON_RR));
  cfqq_clear(cfqq, CFQF_ON_RR);
  if (!RB_EMPTY_NODE(&cfqq->st_node)) {
    cfq_rb_erase(&cfqq->st_node, cfqq->service_tree);
    cfqq->service_tree = nullptr;
  }
  if (cfqq->p_root) {
    rb_erase(&cfqq->p_node, cfqq->p_root);
    RB_CLEAR_NODE(&cfqq->p_node);
    cfqq->p_root = nullptr;
  }
  cfq_group_notify_queue_del(cfqd, cfqq->cfqg);
  BUG_ON(!cfqd->busy_queues);
  cfqd->busy_queues--;
  if (cfq_cfqq_sync(cfqq)) cfqd->busy_sync_queues--;
}

request* cfq_find_next_rq(cfq_data* cfqd, cfq_queue* cfqq, request* last) {
  rb_node* rbnext = rb_next(&last->rb_node);
  rb_node* rbprev = rb_prev(&last->rb_node);
  request* next = nullptr;
  request* prev = rbprev ? rb_entry_rq(rbprev) : nullptr;
  if (rbnext) {
    next = rb_entry_rq(rbnext);
  } else {
    rbnext = rb_first(&cfqq->sort_list);
    if (rbnext && rbnext != &last->rb_node) next = rb_entry_rq(rbnext);
  }
  return cfq_choose_req(cfqd, next, prev, blk_rq_pos(last));
}

void cfq_remove_request(request* rq) {
  cfq_queue* cfqq = rq_cfqq(rq);
  cfq_data* cfqd = cfqq->cfqd;
  if (cfqq->next_rq == rq) cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
  list_del_init(&rq->queuelist);
  BUG_ON(!cfqq->queued[rq_is_sync(rq)]);
  cfqq->queued[rq_is_sync(rq)]--;
  elv_rb_del(&cfqq->sort_list, rq);
  if (cfqq_flag(cfqq, CFQF_ON_RR) && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->p_root) {
    rb_erase(&cfqq->p_node, cfqq->p_root);
    RB_CLEAR_NODE(&cfqq->p_node);
    cfqq->p_root = nullptr;
  }
  cfqd->rq_queued--;
  if (rq->cmd_flags & IOF_PRIO) {
    WARN_ON(!cfqq->prio_pending);
    cfqq->prio_pending--;
  }
}

void __cfq_set_active_queue(cfq_data* cfqd, cfq_queue* cfqq) {
  if (cfqq) {
    cfqq->slice_start = 0;
    cfqq->dispatch_start = now();
    cfqq->allocated_slice = 0;
    cfqq->slice_end = 0;
    cfqq->slice_dispatch = 0;
    cfqq_clear(cfqq, CFQF_WAIT_REQUEST);
    cfqq_clear(cfqq, CFQF_MUST_DISPATCH);
    cfqq_clear(cfqq, CFQF_MUST_ALLOC_SLICE);
    cfqq_clear(cfqq, CFQF_FIFO_EXPIRE);
    cfqq_set(cfqq, CFQF_SLICE_NEW);
    del_timer(&cfqd->idle_slice_timer);
  }
  cfqd->active_queue = cfqq;
}

void __cfq_slice_expired(cfq_data* cfqd, cfq_queue* cfqq, bool timed_out) {
  if (cfqq_flag(cfqq, CFQF_WAIT_REQUEST)) del_timer(&cfqd->idle_slice_timer);
  cfqq_clear(cfqq, CFQF_WAIT_REQUEST);
  cfqq_clear(cfqq, CFQF_WAIT_BUSY);
  if (cfqq_flag(cfqq, CFQF_COOP) && cfqq_seeky(cfqq)) cfqq_set(cfqq, CFQF_SPLIT_COOP);
  if (timed_out) {
    if (cfqq_flag(cfqq, CFQF_SLICE_NEW)) cfqq->slice_resid = static_cast<s32>(cfq_scaled_cfqq_slice(cfqd, cfqq));
    else cfqq->slice_resid = static_cast<s32>(cfqq->slice_end - now());
  }
  cfq_group_served(cfqd, cfqq->cfqg, cfqq);
  if (cfqq_flag(cfqq, CFQF_ON_RR) && RB_EMPTY_ROOT(&cfqq->sort_list)) cfq_del_cfqq_rr(cfqd, cfqq);
  if (cfqq_flag(cfqq, CFQF_ON_RR)) {
    cfq_service_tree_add(cfqd, cfqq, false);
    cfq_prio_tree_add(cfqd, cfqq);
  }
  if (cfqq == cfqd->active_queue) cfqd->active_queue = nullptr;
  if (cfqd->active_cic) {
    put_io_context(cfqd->active_cic->icq.ioc);
    cfqd->active_cic = nullptr;
  }
}

void cfq_slice_expired(cfq_data* cfqd, bool timed_out) {
  if (cfqd->active_queue) __cfq_slice_expired(cfqd, cfqd->active_queue, timed_out);
}

namespace {

void cfq_put_queue(cfq_queue* cfqq) {
  cfq_data* cfqd = cfqq->cfqd;
  BUG_ON(cfqq->ref <= 0);
  if (--cfqq->ref) return;
  BUG_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
  BUG_ON(cfqq->allocated[0] + cfqq->allocated[1]);
  if (cfqq == cfqd->active_queue) {
    __cfq_slice_expired(cfqd, cfqq, false);
    cfq_schedule_dispatch(cfqd);
  }
  BUG_ON(cfqq_flag(cfqq, CFQF_ON_RR));
  kmem_cache_free(cfq_pool, cfqq);
}

}  // namespace

int cfq_init() {
  if (!cfq_slice_async_default) cfq_slice_async_default = 1;
  if (!cfq_slice_idle_default) cfq_slice_idle_default = 1;
  cfq_group_idle_default = 0;
  if (!cfq_attrs[0])
    for (u32 i = 0; i < NR_CFQ_TUNABLES; ++i) cfq_attrs[i] = &cfq_tunables[i].entry;
  cfq_pool = kmem_cache_create("cfq_queue", sizeof(cfq_queue), 8, 0, nullptr);
  if (!cfq_pool) return -ENOMEM;
  int ret = elv_register(&iosched_cfq);
  if (ret) {
    kmem_cache_destroy(cfq_pool);
    cfq_pool = nullptr;
  }
  return ret;
}

void cfq_exit() {
  elv_unregister(&iosched_cfq);
  kmem_cache_destroy(cfq_pool);
  cfq_pool = nullptr;
}

}  // namespace zelvo::cfq

namespace zelvo {
int cfq_init() { return cfq::cfq_init(); }
device_initcall(cfq_init);
}  // namespace zelvo
