// The block-I/O identity of a task: its I/O priority and, per request
// queue it used, the scheduler's per-context record.
#pragma once
#include <zelvo/list.h>
#include <zelvo/radix_tree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>
#include <asm/atomic.h>

namespace zelvo {

struct blkdev_queue;
struct kmem_cache;
struct io_context;
struct task_struct;

// Common head of each scheduler's per-context record.
struct io_cq {
  blkdev_queue* q;
  io_context* ioc;
  list_head q_node;
  hlist_node ioc_node;
  u32 flags;
  // Set when the record is destroyed: it goes back to this slab after a
  // grace period, as lockless readers of the hint may still hold it.
  kmem_cache* free_cache;
  rcu_head rcu;
};

inline constexpr u32 ICQ_EXITED = 1u << 2;

struct io_context {
  atomic_t refcount;       // plain references; freed at 0
  atomic_t active_ref;     // users that may still issue I/O
  atomic_t nr_tasks;       // tasks sharing the context
  spinlock lock;           // guards the fields below
  u16 ioprio;
  int nr_batch_requests;
  unsigned long last_waited;
  radix_tree icq_tree;     // io_cq records by request-queue id
  io_cq* icq_hint;         // the record found last
  hlist_head icq_list;
  work_struct release_work;
};

// Creates the context slab (start-up; tests call it themselves).
int blk_ioc_init();
io_context* get_task_io_context(task_struct* task, u32 gfp_flags, int node);
int create_task_io_context(task_struct* task, u32 gfp_flags, int node);
void get_io_context(io_context* ioc);
void put_io_context(io_context* ioc);
void put_io_context_active(io_context* ioc);
void exit_io_context(task_struct* task);
// Gives a child its I/O context at fork: shared with CLONE_IO, otherwise a
// fresh one carrying the parent's priority when the parent set one.
int copy_io(unsigned long clone_flags, task_struct* child);

// Per-queue records of a scheduler that keeps per-context state. Lookup and
// clearing run under the queue lock.
io_cq* ioc_lookup_icq(io_context* ioc, blkdev_queue* q);
io_cq* ioc_create_icq(io_context* ioc, blkdev_queue* q, u32 gfp_mask);
void ioc_clear_queue(blkdev_queue* q);

}  // namespace zelvo
