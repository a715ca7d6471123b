// Wait queues: the rendezvous of sleeping tasks with the code that wakes
// them, and bit waits on hashed queues.
//
//   waitqueue_entry wait;
//   init_waitqueue_entry_autoremove(&wait);
//   for (;;) {
//     prepare_to_wait(&q, &wait, TASK_UNINTERRUPTIBLE);
//     if (condition) break;
//     schedule();
//   }
//   finish_wait(&q, &wait);
#pragma once

#include <zelvo/list.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct waitqueue_entry;

// Returns non-zero when it woke a task.
using wait_queue_func_t = int (*)(waitqueue_entry* wait, u32 mode, int wake_flags, void* key);

inline constexpr u32 WQ_EXCLUSIVE = 1;

struct waitqueue_entry {
  u32 flags;
  void* private_;  // the waiting task
  wait_queue_func_t func;
  list_head task_list;
};

struct waitqueue_head {
  spinlock lock;
  list_head task_list;  // non-exclusive entries at the head, exclusive at the tail
};

struct wait_bit_key {
  u32* flags;  // the word
  int bit_nr;
};

struct wait_bit_queue {
  wait_bit_key key;
  waitqueue_entry wait;
};

int default_wake_function(waitqueue_entry* wait, u32 mode, int wake_flags, void* key);
int autoremove_wake_function(waitqueue_entry* wait, u32 mode, int wake_flags, void* key);
int wake_bit_function(waitqueue_entry* wait, u32 mode, int wake_flags, void* key);

void __init_waitqueue_head(waitqueue_head* q, const char* name, void* key);
inline void init_waitqueue_head(waitqueue_head* q) { __init_waitqueue_head(q, nullptr, nullptr); }

// An entry for the current task, woken by default_wake_function.
inline void init_waitqueue_entry(waitqueue_entry* wait, task_struct* p) {
  wait->flags = 0;
  wait->private_ = p;
  wait->func = default_wake_function;
  INIT_LIST_HEAD(&wait->task_list);
}
// An entry for the current task that leaves the queue when woken.
inline void init_waitqueue_entry_autoremove(waitqueue_entry* wait) {
  init_waitqueue_entry(wait, get_current());
  wait->func = autoremove_wake_function;
}

inline bool waitqueue_active(const waitqueue_head* q) { return !list_empty(&q->task_list); }

void add_wait_queue(waitqueue_head* q, waitqueue_entry* wait);
void add_wait_queue_exclusive(waitqueue_head* q, waitqueue_entry* wait);
void remove_wait_queue(waitqueue_head* q, waitqueue_entry* wait);

void prepare_to_wait(waitqueue_head* q, waitqueue_entry* wait, long state);
void prepare_to_wait_exclusive(waitqueue_head* q, waitqueue_entry* wait, long state);
void finish_wait(waitqueue_head* q, waitqueue_entry* wait);
void abort_exclusive_wait(waitqueue_head* q, waitqueue_entry* wait, u32 mode, void* key);

// Wakes the entries up to the nr_exclusive-th exclusive one that woke a task
// (0: all). mode is the state mask of the sleepers to wake.
void __wake_up(waitqueue_head* q, u32 mode, int nr_exclusive, void* key);
void __wake_up_locked(waitqueue_head* q, u32 mode, int nr);
void __wake_up_locked_key(waitqueue_head* q, u32 mode, void* key);
void __wake_up_sync_key(waitqueue_head* q, u32 mode, int nr_exclusive, void* key);
void __wake_up_sync(waitqueue_head* q, u32 mode, int nr_exclusive);

inline void wake_up(waitqueue_head* q) { __wake_up(q, TASK_NORMAL, 1, nullptr); }
inline void wake_up_nr(waitqueue_head* q, int nr) { __wake_up(q, TASK_NORMAL, nr, nullptr); }
inline void wake_up_all(waitqueue_head* q) { __wake_up(q, TASK_NORMAL, 0, nullptr); }
inline void wake_up_interruptible(waitqueue_head* q) { __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr); }
inline void wake_up_interruptible_all(waitqueue_head* q) { __wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr); }

// Sleeps until cond() holds: 0, or -ERESTARTSYS (-512) when a signal ends an
// interruptible wait first.
template <typename Cond> void wait_event(waitqueue_head* q, Cond cond) {
  if (cond()) return;
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  for (;;) {
    prepare_to_wait(q, &wait, TASK_UNINTERRUPTIBLE);
    if (cond()) break;
    schedule();
  }
  finish_wait(q, &wait);
}

template <typename Cond> int wait_event_interruptible(waitqueue_head* q, Cond cond) {
  if (cond()) return 0;
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  int ret = 0;
  for (;;) {
    prepare_to_wait(q, &wait, TASK_INTERRUPTIBLE);
    if (cond()) break;
    if (signal_pending(get_current())) {
      ret = -512;
      break;
    }
    schedule();
  }
  finish_wait(q, &wait);
  return ret;
}

// ---- Bit waits ----

// The hashed queue of (word, bit).
waitqueue_head* bit_waitqueue(u32* word, int bit);
void __wake_up_bit(waitqueue_head* q, u32* word, int bit);
// Wakes the waiters of (word, bit); the caller cleared the bit and issued a
// barrier first.
void wake_up_bit(u32* word, int bit);
// action(word) returns 0 to keep waiting, non-zero to give up (its result).
using wait_bit_action_t = int (*)(u32* word);
int __wait_on_bit(waitqueue_head* q, wait_bit_queue* wb, wait_bit_action_t action, u32 mode);
int out_of_line_wait_on_bit(u32* word, int bit, wait_bit_action_t action, u32 mode);
int __wait_on_bit_lock(waitqueue_head* q, wait_bit_queue* wb, wait_bit_action_t action, u32 mode);
int out_of_line_wait_on_bit_lock(u32* word, int bit, wait_bit_action_t action, u32 mode);

// ---- Old sleep-on calls ----
void interruptible_sleep_on(waitqueue_head* q);
s32 interruptible_sleep_on_timeout(waitqueue_head* q, s32 timeout);
void sleep_on(waitqueue_head* q);
s32 sleep_on_timeout(waitqueue_head* q, s32 timeout);

}  // namespace zelvo
