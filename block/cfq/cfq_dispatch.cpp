// CFQ dispatch: which queue owns the disk, how many requests it may hand
// to the driver, idling for the owner's next request, preemption by
// arriving requests, completions ending slices, and cooperating queues.
#include "cfq.h"

#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>

namespace zelvo::cfq {

namespace {

constexpr u32 CFQCQ_CLOSE_THR = 8 * 1024;
constexpr int CFQ_HW_QUEUE_MIN = 5;

u32 now() { return jiffies; }

bool sync_q(const cfq_queue* cfqq) { return cfqq_flag(cfqq, CFQF_SYNC); }

bool cfq_rq_close(cfq_data* cfqd, request* rq) {
  u64 pos = blk_rq_pos(rq), last = cfqd->last_position;
  return (last > pos ? last - pos : pos - last) <= CFQCQ_CLOSE_THR;
}

cfq_queue* p_to_cfqq(rb_node* n) { return n ? container_of(n, cfq_queue, p_node) : nullptr; }

cfq_queue* cfqq_close(cfq_data* cfqd, cfq_queue* cur) {
  rb_root* root = &cfqd->prio_trees[cur->org_ioprio & 7];
  if (RB_EMPTY_ROOT(root)) return nullptr;
  u64 sector = cfqd->last_position;
  rb_node* parent = nullptr;
  rb_node* n = root->rb_node;
  cfq_queue* q = nullptr;
  while (n) {
    parent = n;
    q = p_to_cfqq(n);
    u64 s = blk_rq_pos(q->next_rq);
    if (s == sector) return q;
    n = sector > s ? n->rb_right : n->rb_left;
  }
  q = p_to_cfqq(parent);
  if (cfq_rq_close(cfqd, q->next_rq)) return q;
  rb_node* step = blk_rq_pos(q->next_rq) < sector ? rb_next(&q->p_node) : rb_prev(&q->p_node);
  if (!step) return nullptr;
  q = p_to_cfqq(step);
  return cfq_rq_close(cfqd, q->next_rq) ? q : nullptr;
}

cfq_queue* cfq_close_cooperator(cfq_data* cfqd, cfq_queue* cur) {
  if (cfq_class_idle(cur) || !sync_q(cur) || cfqq_seeky(cur)) return nullptr;
  if (cur->cfqg->nr_cfqq == 1) return nullptr;
  cfq_queue* cfqq = cfqq_close(cfqd, cur);
  if (!cfqq || cfqq == cur) return nullptr;
  if (cur->cfqg != cfqq->cfqg || !sync_q(cfqq) || cfqq_seeky(cfqq)) return nullptr;
  if (cfq_class_rt(cur) != cfq_class_rt(cfqq)) return nullptr;
  return cfqq;
}

void cfq_setup_merge(cfq_queue* cfqq, cfq_queue* new_cfqq) {
  if (!cfqq_process_refs(new_cfqq)) return;
  cfq_queue* end = new_cfqq;
  while (end->new_cfqq) {
    end = end->new_cfqq;
    if (end == cfqq) return;
  }
  int process_refs = cfqq_process_refs(cfqq);
  int new_process_refs = cfqq_process_refs(end);
  if (!process_refs || !new_process_refs) return;
  if (new_process_refs >= process_refs) {
    cfqq->new_cfqq = end;
    end->ref += process_refs;
  } else {
    end->new_cfqq = cfqq;
    cfqq->ref += new_process_refs;
  }
}

int cfq_choose_wl_type(cfq_data* cfqd, cfq_group* cfqg, int wl_class) {
  int cur_best = SYNC_NOIDLE_WORKLOAD;
  bool found = false;
  u32 lowest_key = 0;
  for (int i = 0; i <= SYNC_WORKLOAD; ++i) {
    cfq_queue* q = cfq_rb_first(st_for(cfqg, wl_class, i));
    if (q && (!found || time_before(q->rb_key, lowest_key))) {
      lowest_key = q->rb_key;
      cur_best = i;
      found = true;
    }
  }
  (void)cfqd;
  return cur_best;
}

void choose_wl_class_and_type(cfq_data* cfqd, cfq_group* cfqg) {
  int original_class = cfqd->serving_wl_class;
  if (cfq_group_busy_queues_wl(RT_WORKLOAD, cfqd, cfqg)) {
    cfqd->serving_wl_class = RT_WORKLOAD;
  } else if (cfq_group_busy_queues_wl(BE_WORKLOAD, cfqd, cfqg)) {
    cfqd->serving_wl_class = BE_WORKLOAD;
  } else {
    cfqd->serving_wl_class = IDLE_WORKLOAD;
    cfqd->workload_expires = now() + 1;
    return;
  }
  cfq_rb_root* st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
  if (original_class == cfqd->serving_wl_class && st->count && !time_after(now(), cfqd->workload_expires)) return;
  cfqd->serving_wl_type = cfq_choose_wl_type(cfqd, cfqg, cfqd->serving_wl_class);
  st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
  u32 count = st->count;
  u32 group_slice = static_cast<u32>(u64{cfqd->tun[T_TARGET_LATENCY]} * cfqg->vfraction >> 12);
  u32 busy = static_cast<u32>(cfq_group_busy_queues_wl(cfqd->serving_wl_class, cfqd, cfqg));
  u32 avg = cfqg->busy_queues_avg[cfqd->serving_wl_class];
  u32 div = busy > avg ? busy : avg;
  u32 slice = div ? group_slice * count / div : group_slice;
  if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
    u32 async_count = cfqg->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count +
                      cfqg->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count;
    u32 tmp = cfqd->busy_queues ? cfqd->tun[T_TARGET_LATENCY] * async_count / cfqd->busy_queues : 0;
    if (tmp < slice) slice = tmp;
    slice = slice * cfqd->tun[T_SLICE_ASYNC] / cfqd->tun[T_SLICE_SYNC];
  } else if (slice < 2 * cfqd->tun[T_SLICE_IDLE]) {
    slice = 2 * cfqd->tun[T_SLICE_IDLE];
  }
  if (slice < 2) slice = 2;
  cfqd->workload_expires = now() + slice;
}

void cfq_choose_cfqg(cfq_data* cfqd) {
  cfq_group* cfqg = cfq_get_next_cfqg(cfqd);
  cfqd->serving_group = cfqg;
  if (!cfqg) return;
  if (cfqg->saved_wl_slice) {
    cfqd->workload_expires = now() + cfqg->saved_wl_slice;
    cfqd->serving_wl_type = cfqg->saved_wl_type;
    cfqd->serving_wl_class = cfqg->saved_wl_class;
  } else {
    cfqd->workload_expires = now() - 1;
  }
  choose_wl_class_and_type(cfqd, cfqg);
}

cfq_queue* cfq_get_next_queue(cfq_data* cfqd) {
  if (!cfqd->rq_queued) return nullptr;
  cfq_group* cfqg = cfqd->serving_group;
  if (!cfqg) return nullptr;
  return cfq_rb_first(st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type));
}

cfq_queue* cfq_set_active_queue(cfq_data* cfqd, cfq_queue* cfqq) {
  if (!cfqq) {
    cfq_choose_cfqg(cfqd);
    cfqq = cfq_get_next_queue(cfqd);
  }
  __cfq_set_active_queue(cfqd, cfqq);
  return cfqq;
}

cfq_queue* cfq_select_queue(cfq_data* cfqd) {
  cfq_queue* cfqq = cfqd->active_queue;
  cfq_queue* new_cfqq = nullptr;
  if (!cfqq) goto new_queue;
  if (!cfqd->rq_queued) return nullptr;
  if (cfqq_flag(cfqq, CFQF_WAIT_BUSY) && !RB_EMPTY_ROOT(&cfqq->sort_list)) goto expire;
  if (cfq_slice_used(cfqq) && !cfqq_flag(cfqq, CFQF_MUST_DISPATCH)) {
    if (cfqq->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->dispatched &&
        cfq_should_idle(cfqd, cfqq))
      return nullptr;
    goto check_group_idle;
  }
  if (!RB_EMPTY_ROOT(&cfqq->sort_list)) return cfqq;
  new_cfqq = cfq_close_cooperator(cfqd, cfqq);
  if (new_cfqq) {
    if (!cfqq->new_cfqq) cfq_setup_merge(cfqq, new_cfqq);
    cfq_slice_expired(cfqd, false);
    return cfq_set_active_queue(cfqd, new_cfqq);
  }
  if (timer_pending(&cfqd->idle_slice_timer)) return nullptr;
  if (cfqq_flag(cfqq, CFQF_IDLE_WINDOW) && cfqq_seeky(cfqq) &&
      (cfqq_flag(cfqq, CFQF_SLICE_NEW) ||
       static_cast<s32>(cfqq->slice_end - now()) > static_cast<s32>(now() - cfqq->slice_start))) {
    cfqq_clear(cfqq, CFQF_DEEP);
    cfqq_clear(cfqq, CFQF_IDLE_WINDOW);
  }
  if (cfqq->dispatched && cfq_should_idle(cfqd, cfqq)) return nullptr;
check_group_idle:
  if (cfqd->tun[T_GROUP_IDLE] && cfqq->cfqg->nr_cfqq == 1 && cfqq->cfqg->dispatched &&
      !cfq_io_thinktime_big(cfqd, &cfqq->cfqg->ttime, true))
    return nullptr;
expire:
  cfq_slice_expired(cfqd, false);
new_queue:
  return cfq_set_active_queue(cfqd, nullptr);
}

void cfq_dispatch_insert(blkdev_queue* q, request* rq) {
  cfq_data* cfqd = queue_cfqd(q);
  cfq_queue* cfqq = rq_cfqq(rq);
  cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
  cfq_remove_request(rq);
  cfqq->dispatched++;
  rq_cfqg(rq)->dispatched++;
  elv_dispatch_sort(q, rq);
  cfqd->rq_in_flight[sync_q(cfqq)]++;
}

request* cfq_check_fifo(cfq_queue* cfqq) {
  if (cfqq_flag(cfqq, CFQF_FIFO_EXPIRE)) return nullptr;
  cfqq_set(cfqq, CFQF_FIFO_EXPIRE);
  if (list_empty(&cfqq->fifo)) return nullptr;
  request* rq = list_entry(cfqq->fifo.next, request, queuelist);
  return time_before(now(), rq_fifo_time(rq)) ? nullptr : rq;
}

bool cfq_may_dispatch(cfq_data* cfqd, cfq_queue* cfqq) {
  bool promote_sync = false;
  if (cfq_should_idle(cfqd, cfqq) && cfqd->rq_in_flight[BLK_RW_ASYNC]) return false;
  if (cfqd->rq_in_flight[BLK_RW_SYNC] && !sync_q(cfqq)) return false;
  u32 max_dispatch = cfqd->tun[T_QUANTUM] / 2;
  if (!max_dispatch) max_dispatch = 1;
  if (cfq_class_idle(cfqq)) max_dispatch = 1;
  if (static_cast<u32>(cfqq->dispatched) >= max_dispatch) {
    if (cfq_class_idle(cfqq)) return false;
    if (sync_q(cfqq) && cfqd->busy_sync_queues == 1) promote_sync = true;
    bool used_soon = cfqq_flag(cfqq, CFQF_SLICE_NEW) ||
                     time_after(now() + cfqd->tun[T_SLICE_IDLE] * static_cast<u32>(cfqq->dispatched), cfqq->slice_end);
    if (cfqd->busy_queues > 1 && used_soon && !promote_sync) return false;
    if (cfqd->busy_queues == 1 || promote_sync) max_dispatch = ~0u;
    else max_dispatch = cfqd->tun[T_QUANTUM];
  }
  if (!sync_q(cfqq) && cfqd->tun[T_LOW_LATENCY]) {
    u32 depth = (now() - cfqd->last_delayed_sync) / cfqd->tun[T_SLICE_SYNC];
    if (!depth && !cfqq->dispatched) depth = 1;
    if (depth < max_dispatch) max_dispatch = depth;
  }
  return static_cast<u32>(cfqq->dispatched) < max_dispatch;
}

bool cfq_dispatch_request(cfq_data* cfqd, cfq_queue* cfqq) {
  BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
  if (!cfq_may_dispatch(cfqd, cfqq)) return false;
  request* rq = cfq_check_fifo(cfqq);
  if (!rq) rq = cfqq->next_rq;
  cfq_dispatch_insert(cfqd->queue, rq);
  if (!cfqd->active_cic) {
    cfq_io_cq* cic = rq_cic(rq);
    atomic_inc(&cic->icq.ioc->refcount);
    cfqd->active_cic = cic;
  }
  return true;
}

int __cfq_forced_dispatch_cfqq(cfq_queue* cfqq) {
  int dispatched = 0;
  while (cfqq->next_rq) {
    cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
    dispatched++;
  }
  BUG_ON(!list_empty(&cfqq->fifo));
  __cfq_slice_expired(cfqq->cfqd, cfqq, false);
  return dispatched;
}

cfq_queue* cfq_get_next_queue_forced(cfq_data* cfqd) {
  if (!cfqd->rq_queued) return nullptr;
  cfq_group* cfqg = cfq_get_next_cfqg(cfqd);
  if (!cfqg) return nullptr;
  for (int c = BE_WORKLOAD; c <= RT_WORKLOAD; ++c)
    for (int t = ASYNC_WORKLOAD; t <= SYNC_WORKLOAD; ++t)
      if (cfq_queue* q = cfq_rb_first(&cfqg->service_trees[c][t])) return q;
  return cfq_rb_first(&cfqg->service_tree_idle);
}

int cfq_forced_dispatch(cfq_data* cfqd) {
  int dispatched = 0;
  cfq_slice_expired(cfqd, false);
  while (cfq_queue* cfqq = cfq_get_next_queue_forced(cfqd)) {
    __cfq_set_active_queue(cfqd, cfqq);
    dispatched += __cfq_forced_dispatch_cfqq(cfqq);
  }
  BUG_ON(cfqd->busy_queues);
  return dispatched;
}

bool cfq_should_preempt(cfq_data* cfqd, cfq_queue* new_cfqq, request* rq) {
  cfq_queue* cfqq = cfqd->active_queue;
  if (!cfqq) return false;
  if (cfq_class_idle(new_cfqq)) return false;
  if (cfq_class_idle(cfqq)) return true;
  if (cfq_class_rt(cfqq) && !cfq_class_rt(new_cfqq)) return false;
  if (rq_is_sync(rq) && !sync_q(cfqq)) return true;
  if (new_cfqq->cfqg != cfqq->cfqg) return false;
  if (cfq_slice_used(cfqq)) return true;
  if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD && cfqq_type(new_cfqq) == SYNC_NOIDLE_WORKLOAD &&
      new_cfqq->service_tree->count == 2 && RB_EMPTY_ROOT(&cfqq->sort_list))
    return true;
  if ((rq->cmd_flags & IOF_PRIO) && !cfqq->prio_pending) return true;
  if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq)) return true;
  if (RB_EMPTY_ROOT(&cfqq->sort_list) && !cfq_should_idle(cfqd, cfqq)) return true;
  if (!cfqd->active_cic || !cfqq_flag(cfqq, CFQF_WAIT_REQUEST)) return false;
  return cfq_rq_close(cfqd, rq);
}

void cfq_preempt_queue(cfq_data* cfqd, cfq_queue* cfqq) {
  int old_type = cfqq_type(cfqd->active_queue);
  cfq_slice_expired(cfqd, true);
  if (old_type != cfqq_type(cfqq)) cfqq->cfqg->saved_wl_slice = 0;
  BUG_ON(!cfqq_flag(cfqq, CFQF_ON_RR));
  cfq_service_tree_add(cfqd, cfqq, true);
  cfqq->slice_end = 0;
  cfqq_set(cfqq, CFQF_SLICE_NEW);
}

void cfq_update_hw_tag(cfq_data* cfqd) {
  cfq_queue* cfqq = cfqd->active_queue;
  if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth) cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
  if (cfqd->hw_tag == 1) return;
  if (cfqd->rq_in_driver <= CFQ_HW_QUEUE_MIN && cfqd->rq_queued <= CFQ_HW_QUEUE_MIN) return;
  if (cfqq && cfqq_flag(cfqq, CFQF_IDLE_WINDOW) &&
      cfqq->dispatched + cfqq->queued[0] + cfqq->queued[1] < CFQ_HW_QUEUE_MIN &&
      cfqd->rq_in_driver < CFQ_HW_QUEUE_MIN)
    return;
  if (cfqd->hw_tag_samples++ < 50) return;
  cfqd->hw_tag = cfqd->hw_tag_est_depth >= CFQ_HW_QUEUE_MIN ? 1 : 0;
}

bool cfq_should_wait_busy(cfq_data* cfqd, cfq_queue* cfqq) {
  if (!RB_EMPTY_ROOT(&cfqq->sort_list) || cfqq->cfqg->nr_cfqq != 1) return false;
  if (cfq_io_thinktime_big(cfqd, &cfqq->cfqg->ttime, true)) return false;
  if (cfq_slice_used(cfqq)) return true;
  cfq_io_cq* cic = cfqd->active_cic;
  if (cic && sample_valid(cic->ttime.ttime_samples) &&
      static_cast<s32>(cfqq->slice_end - now()) < static_cast<s32>(cic->ttime.ttime_mean))
    return true;
  return cfqq->slice_end - now() == 1;
}

void cfq_arm_slice_timer(cfq_data* cfqd) {
  cfq_queue* cfqq = cfqd->active_queue;
  if (blk_queue_flag(cfqd->queue, QF_NONROT) && cfqd->hw_tag) return;
  WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
  WARN_ON(cfqq_flag(cfqq, CFQF_SLICE_NEW));
  bool group_idle = false;
  if (!cfq_should_idle(cfqd, cfqq)) {
    if (!cfqd->tun[T_GROUP_IDLE]) return;
    group_idle = true;
  }
  if (cfqq->dispatched) return;
  cfq_io_cq* cic = cfqd->active_cic;
  if (!cic || !atomic_read(&cic->icq.ioc->active_ref)) return;
  if (sample_valid(cic->ttime.ttime_samples) &&
      static_cast<s32>(cfqq->slice_end - now()) < static_cast<s32>(cic->ttime.ttime_mean))
    return;
  if (group_idle && cfqq->cfqg->nr_cfqq > 1) return;
  cfqq_set(cfqq, CFQF_WAIT_REQUEST);
  mod_timer(&cfqd->idle_slice_timer, now() + (group_idle ? cfqd->tun[T_GROUP_IDLE] : cfqd->tun[T_SLICE_IDLE]));
}

}  // namespace

bool cfq_should_idle(cfq_data* cfqd, cfq_queue* cfqq) {
  cfq_rb_root* st = cfqq->service_tree;
  BUG_ON(!st);
  BUG_ON(!st->count);
  if (!cfqd->tun[T_SLICE_IDLE]) return false;
  if (cfq_class_idle(cfqq)) return false;
  if (cfqq_flag(cfqq, CFQF_IDLE_WINDOW) && !(blk_queue_flag(cfqd->queue, QF_NONROT) && cfqd->hw_tag)) return true;
  return st->count == 1 && sync_q(cfqq) && !cfq_io_thinktime_big(cfqd, &st->ttime, false);
}

int cfq_dispatch_requests(blkdev_queue* q, int force) {
  cfq_data* cfqd = queue_cfqd(q);
  if (!cfqd->busy_queues) return 0;
  if (unlikely(force)) return cfq_forced_dispatch(cfqd);
  cfq_queue* cfqq = cfq_select_queue(cfqd);
  if (!cfqq) return 0;
  if (!cfq_dispatch_request(cfqd, cfqq)) return 0;
  cfqq->slice_dispatch++;
  cfqq_clear(cfqq, CFQF_MUST_DISPATCH);
  if (cfqd->busy_queues > 1) {
    WARN_ON(cfqq->ioprio > 7);
    u32 budget = 2 * cfqd->tun[T_SLICE_ASYNC_RQ] * static_cast<u32>(8 - static_cast<int>(cfqq->ioprio));
    if ((!sync_q(cfqq) && cfqq->slice_dispatch >= budget) || cfq_class_idle(cfqq)) {
      cfqq->slice_end = now() + 1;
      cfq_slice_expired(cfqd, false);
    }
  }
  return 1;
}

void cfq_activate_request(blkdev_queue* q, request* rq) {
  cfq_data* cfqd = queue_cfqd(q);
  cfqd->rq_in_driver++;
  cfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
}

void cfq_deactivate_request(blkdev_queue* q, request*) {
  cfq_data* cfqd = queue_cfqd(q);
  WARN_ON(!cfqd->rq_in_driver);
  cfqd->rq_in_driver--;
}

void cfq_rq_enqueued(cfq_data* cfqd, cfq_queue* cfqq, request* rq) {
  if (cfqq == cfqd->active_queue) {
    if (!cfqq_flag(cfqq, CFQF_WAIT_REQUEST)) return;
    if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
      del_timer(&cfqd->idle_slice_timer);
      cfqq_clear(cfqq, CFQF_WAIT_REQUEST);
      __blk_run_queue(cfqd->queue);
    } else {
      cfqq_set(cfqq, CFQF_MUST_DISPATCH);
    }
  } else if (cfq_should_preempt(cfqd, cfqq, rq)) {
    cfq_preempt_queue(cfqd, cfqq);
    __blk_run_queue(cfqd->queue);
  }
}

void cfq_completed_request(blkdev_queue* q, request* rq) {
  cfq_queue* cfqq = rq_cfqq(rq);
  cfq_data* cfqd = cfqq->cfqd;
  bool sync = rq_is_sync(rq);
  cfq_update_hw_tag(cfqd);
  WARN_ON(!cfqd->rq_in_driver);
  WARN_ON(!cfqq->dispatched);
  cfqd->rq_in_driver--;
  cfqq->dispatched--;
  rq_cfqg(rq)->dispatched--;
  cfqd->rq_in_flight[sync_q(cfqq)]--;
  if (sync) {
    rq_cic(rq)->ttime.last_end_request = now();
    cfq_rb_root* st = cfqq_flag(cfqq, CFQF_ON_RR) ? cfqq->service_tree
                                                  : st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
    st->ttime.last_end_request = now();
    if (!time_after(rq->start_time + cfqd->tun[T_FIFO_EXPIRE_SYNC], now())) cfqd->last_delayed_sync = now();
  }
  if (cfqd->active_queue == cfqq) {
    bool fresh = RB_EMPTY_ROOT(&cfqq->sort_list);
    if (cfqq_flag(cfqq, CFQF_SLICE_NEW)) {
      cfqq->slice_start = now();
      cfqq->allocated_slice = cfq_scaled_cfqq_slice(cfqd, cfqq);
      cfqq->slice_end = now() + cfqq->allocated_slice;
      cfqq_clear(cfqq, CFQF_SLICE_NEW);
    }
    if (cfq_should_wait_busy(cfqd, cfqq)) {
      u32 extend = cfqd->tun[T_SLICE_IDLE] ? cfqd->tun[T_SLICE_IDLE] : cfqd->tun[T_GROUP_IDLE];
      cfqq->slice_end = now() + extend;
      cfqq_set(cfqq, CFQF_WAIT_BUSY);
    }
    if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq)) {
      cfq_slice_expired(cfqd, true);
    } else if (sync && fresh && !cfq_close_cooperator(cfqd, cfqq)) {
      cfq_arm_slice_timer(cfqd);
    }
  }
  if (!cfqd->rq_in_driver) cfq_schedule_dispatch(cfqd);
  (void)q;
}

void cfq_idle_slice_timer(unsigned long data) {
  auto* cfqd = reinterpret_cast<cfq_data*>(data);
  blkdev_queue* q = cfqd->queue;
  u32 flags = spin_lock_irqsave(q->queue_lock);
  bool timed_out = true;
  bool schedule = true;
  cfq_queue* cfqq = cfqd->active_queue;
  if (cfqq) {
    timed_out = false;
    if (cfqq_flag(cfqq, CFQF_MUST_DISPATCH)) goto out_kick;
    if (cfq_slice_used(cfqq)) goto expire;
    if (!cfqd->busy_queues) {
      schedule = false;
      goto out_cont;
    }
    if (!RB_EMPTY_ROOT(&cfqq->sort_list)) goto out_kick;
    cfqq_clear(cfqq, CFQF_DEEP);
  }
expire:
  cfq_slice_expired(cfqd, timed_out);
out_kick:
  if (schedule) cfq_schedule_dispatch(cfqd);
out_cont:
  spin_unlock_irqrestore(q->queue_lock, flags);
}

}  // namespace zelvo::cfq
