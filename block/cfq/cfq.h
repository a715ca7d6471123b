// The completely fair queueing scheduler's records, shared by its queue
// handling (cfq_iosched.cpp) and its dispatch and completion side
// (cfq_dispatch.cpp). Every process context gets its own synchronous
// queue; asynchronous queues are shared per priority; one queue at a time
// owns the disk for a slice that depends on its priority.
#pragma once

#include <zelvo/blkdev.h>
#include <zelvo/elevator.h>
#include <zelvo/iocontext.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/rbtree.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

namespace zelvo::cfq {

// Service class indexes, in the reverse of their serving order.
enum { BE_WORKLOAD = 0, RT_WORKLOAD = 1, IDLE_WORKLOAD = 2 };
// Workload types.
enum { ASYNC_WORKLOAD = 0, SYNC_NOIDLE_WORKLOAD = 1, SYNC_WORKLOAD = 2 };

struct cfq_ttime {
  u32 last_end_request;
  u32 ttime_total;    // fixed point, 8 fractional bits
  u32 ttime_samples;  // fixed point, 8 fractional bits
  u32 ttime_mean;
};

struct cfq_rb_root {
  rb_root rb;
  rb_node* left;
  u32 count;
  u64 min_vdisktime;
  cfq_ttime ttime;
};

struct cfq_group {
  rb_node st_node;  // in the group tree
  u64 vdisktime;
  int on_st;
  u32 children_weight;
  u32 vfraction;  // share of the device, 12 fractional bits
  u32 leaf_weight, new_leaf_weight;
  int nr_cfqq;
  u32 busy_queues_avg[3];
  cfq_rb_root service_trees[2][3];
  cfq_rb_root service_tree_idle;
  u32 saved_wl_slice;
  int saved_wl_type, saved_wl_class;
  int dispatched;
  cfq_ttime ttime;
};

struct cfq_data;

// Queue flags (bit numbers).
enum : u32 {
  CFQF_ON_RR = 0,
  CFQF_WAIT_REQUEST,
  CFQF_MUST_DISPATCH,
  CFQF_MUST_ALLOC_SLICE,
  CFQF_FIFO_EXPIRE,
  CFQF_IDLE_WINDOW,
  CFQF_PRIO_CHANGED,
  CFQF_SLICE_NEW,
  CFQF_SYNC,
  CFQF_COOP,
  CFQF_SPLIT_COOP,
  CFQF_DEEP,
  CFQF_WAIT_BUSY,
};

struct cfq_queue {
  int ref;
  u32 flags;
  cfq_data* cfqd;
  rb_node st_node;  // in its service tree
  u32 rb_key;
  rb_node p_node;
  rb_root* p_root;
  rb_root sort_list;
  request* next_rq;
  int queued[2];
  int allocated[2];
  list_head fifo;
  u32 dispatch_start;
  u32 allocated_slice;
  u32 slice_dispatch;
  u32 slice_start, slice_end;
  s32 slice_resid;
  int prio_pending;
  int dispatched;
  u16 ioprio, org_ioprio;
  u16 ioprio_class;
  int pid;
  u32 seek_history;
  u64 last_request_pos;
  cfq_rb_root* service_tree;
  cfq_queue* new_cfqq;
  cfq_group* cfqg;
};

inline bool cfqq_flag(const cfq_queue* q, u32 bit) { return (q->flags >> bit) & 1; }
inline void cfqq_set(cfq_queue* q, u32 bit) { q->flags |= 1u << bit; }
inline void cfqq_clear(cfq_queue* q, u32 bit) { q->flags &= ~(1u << bit); }

struct cfq_io_cq {
  io_cq icq;
  cfq_queue* cfqq[2];  // [asynchronous, synchronous]
  cfq_ttime ttime;
  int ioprio;  // the context's priority as last seen
};

// Tunables, in the order of the "iosched" files.
enum {
  T_QUANTUM,
  T_FIFO_EXPIRE_SYNC,
  T_FIFO_EXPIRE_ASYNC,
  T_BACK_SEEK_MAX,
  T_BACK_SEEK_PENALTY,
  T_SLICE_SYNC,
  T_SLICE_ASYNC,
  T_SLICE_ASYNC_RQ,
  T_SLICE_IDLE,
  T_GROUP_IDLE,
  T_LOW_LATENCY,
  T_TARGET_LATENCY,
  NR_TUNABLES,
};

struct cfq_data {
  blkdev_queue* queue;
  cfq_rb_root grp_service_tree;
  cfq_group* root_group;
  int serving_wl_class;
  int serving_wl_type;
  u32 workload_expires;
  cfq_group* serving_group;
  rb_root prio_trees[8];
  u32 busy_queues;
  u32 busy_sync_queues;
  int rq_in_driver;
  int rq_in_flight[2];
  int rq_queued;
  int hw_tag;
  int hw_tag_est_depth;
  int hw_tag_samples;
  timer_list idle_slice_timer;
  work_struct unplug_work;
  cfq_queue* active_queue;
  cfq_io_cq* active_cic;
  cfq_queue* async_cfqq[2][8];
  cfq_queue* async_idle_cfqq;
  u64 last_position;
  u32 tun[NR_TUNABLES];
  cfq_queue oom_cfqq;
  u32 last_delayed_sync;
};

// Requests carry their queue and group in the scheduler's private words
// and their context record in the first.
inline cfq_io_cq* rq_cic(request* rq) { return static_cast<cfq_io_cq*>(rq->elv_priv[0]); }
inline cfq_queue* rq_cfqq(request* rq) { return static_cast<cfq_queue*>(rq->elv_priv[1]); }
inline cfq_group* rq_cfqg(request* rq) { return static_cast<cfq_group*>(rq->elv_priv[2]); }
// The FIFO deadline lives in the timeout deadline word, which the timeout
// machinery only sets once the driver starts the request.
inline u32& rq_fifo_time(request* rq) { return rq->deadline; }

inline cfq_data* queue_cfqd(blkdev_queue* q) { return static_cast<cfq_data*>(q->elevator->elevator_data); }

// The workload type of a queue and its service class index.
int cfqq_type(const cfq_queue* cfqq);
int cfqq_class(const cfq_queue* cfqq);
bool cfq_class_idle(const cfq_queue* cfqq);
bool cfq_class_rt(const cfq_queue* cfqq);
bool cfqq_seeky(const cfq_queue* cfqq);
bool cfq_slice_used(const cfq_queue* cfqq);
u32 cfq_prio_slice(cfq_data* cfqd, bool sync, u16 prio);
u32 cfq_scaled_cfqq_slice(cfq_data* cfqd, cfq_queue* cfqq);
bool cfq_io_thinktime_big(cfq_data* cfqd, const cfq_ttime* ttime, bool group_idle);
bool sample_valid(u32 samples);
cfq_rb_root* st_for(cfq_group* cfqg, int wl_class, int wl_type);
int cfq_group_busy_queues_wl(int wl_class, cfq_data* cfqd, cfq_group* cfqg);
cfq_queue* cfq_rb_first(cfq_rb_root* root);
cfq_group* cfq_get_next_cfqg(cfq_data* cfqd);
int cfqq_process_refs(const cfq_queue* cfqq);

void cfq_schedule_dispatch(cfq_data* cfqd);
void cfq_service_tree_add(cfq_data* cfqd, cfq_queue* cfqq, bool add_front);
void cfq_prio_tree_add(cfq_data* cfqd, cfq_queue* cfqq);
void cfq_del_cfqq_rr(cfq_data* cfqd, cfq_queue* cfqq);
void cfq_remove_request(request* rq);
request* cfq_find_next_rq(cfq_data* cfqd, cfq_queue* cfqq, request* last);
void __cfq_set_active_queue(cfq_data* cfqd, cfq_queue* cfqq);
void __cfq_slice_expired(cfq_data* cfqd, cfq_queue* cfqq, bool timed_out);
void cfq_slice_expired(cfq_data* cfqd, bool timed_out);

// Dispatch side.
int cfq_dispatch_requests(blkdev_queue* q, int force);
void cfq_activate_request(blkdev_queue* q, request* rq);
void cfq_deactivate_request(blkdev_queue* q, request* rq);
void cfq_completed_request(blkdev_queue* q, request* rq);
void cfq_idle_slice_timer(unsigned long data);
bool cfq_should_idle(cfq_data* cfqd, cfq_queue* cfqq);
// The arrival rules at the end of an insertion.
void cfq_rq_enqueued(cfq_data* cfqd, cfq_queue* cfqq, request* rq);

}  // namespace zelvo::cfq
