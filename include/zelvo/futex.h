// Futexes: aligned 32-bit words in user memory on which user programs build
// their own locks. The kernel names a futex by a key, queues its sleepers
// in a hash table of buckets, and wakes, requeues or hands over ownership
// (priority-inheriting futexes) on request. Robust lists let the kernel
// release the futexes a thread still holds when it ends.
#pragma once

#include <zelvo/ktime.h>
#include <zelvo/list.h>
#include <zelvo/plist.h>
#include <zelvo/rtmutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;
struct hrtimer_sleeper;
struct timespec;

// Commands (the op word with the private and realtime bits cleared).
inline constexpr int FUTEX_WAIT = 0;
inline constexpr int FUTEX_WAKE = 1;
inline constexpr int FUTEX_REQUEUE = 3;
inline constexpr int FUTEX_CMP_REQUEUE = 4;
inline constexpr int FUTEX_WAKE_OP = 5;
inline constexpr int FUTEX_LOCK_PI = 6;
inline constexpr int FUTEX_UNLOCK_PI = 7;
inline constexpr int FUTEX_TRYLOCK_PI = 8;
inline constexpr int FUTEX_WAIT_BITSET = 9;
inline constexpr int FUTEX_WAKE_BITSET = 10;
inline constexpr int FUTEX_WAIT_REQUEUE_PI = 11;
inline constexpr int FUTEX_CMP_REQUEUE_PI = 12;
inline constexpr int FUTEX_PRIVATE_FLAG = 128;
inline constexpr int FUTEX_CLOCK_REALTIME = 256;
inline constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// Flags passed between the operations.
inline constexpr u32 FUTEX_F_SHARED = 1;
inline constexpr u32 FUTEX_F_CLOCKRT = 2;
inline constexpr u32 FUTEX_F_HAS_TIMEOUT = 4;

// Wake-op encoding fields.
inline constexpr int FUTEX_OP_SET = 0, FUTEX_OP_ADD = 1, FUTEX_OP_OR = 2, FUTEX_OP_ANDN = 3, FUTEX_OP_XOR = 4;
inline constexpr int FUTEX_OP_OPARG_SHIFT = 8;
inline constexpr int FUTEX_OP_CMP_EQ = 0, FUTEX_OP_CMP_NE = 1, FUTEX_OP_CMP_LT = 2, FUTEX_OP_CMP_LE = 3,
                     FUTEX_OP_CMP_GT = 4, FUTEX_OP_CMP_GE = 5;
inline constexpr u32 FUTEX_OP(u32 op, u32 oparg, u32 cmp, u32 cmparg) {
  return ((op & 0xf) << 28) | ((cmp & 0xf) << 24) | ((oparg & 0xfff) << 12) | (cmparg & 0xfff);
}

// The futex word of a priority-inheriting or robust futex.
inline constexpr u32 FW_WAITERS = 0x80000000u;
inline constexpr u32 FW_OWNER_DIED = 0x40000000u;
inline constexpr u32 FW_TID_MASK = 0x3fffffffu;

// Kinds of key in the offset word's low bits.
inline constexpr u32 KEY_INODE = 1;
inline constexpr u32 KEY_MM_SHARED = 2;

// Names a futex: equal keys are the same futex. word is the page's address
// (private or anonymous) or its index in the file; space the address space
// or the file's mapping; offset the word's offset in its page with the kind.
struct futex_key {
  uintptr_t word;
  uintptr_t space;
  u32 offset;
};

inline bool match_futex(const futex_key* a, const futex_key* b) {
  return a && b && a->word == b->word && a->space == b->space && a->offset == b->offset;
}

struct futex_pi_state;

// A waiting task's entry in a bucket, on its stack.
struct futex_q {
  plist_node list;
  task_struct* task;
  spinlock* lock_ptr;  // the bucket's lock while queued; null once woken
  futex_key key;
  futex_pi_state* pi_state;
  rt_mutex_waiter* rt_waiter;
  futex_key* requeue_pi_key;
  u32 bitset;
};

struct futex_hash_bucket {
  spinlock lock;
  plist_head chain;
};

inline constexpr u32 FUTEX_HASHBITS = 8;
extern futex_hash_bucket futex_queues[1u << FUTEX_HASHBITS];
extern u32 futex_cmpxchg_enabled;

// A contended priority-inheriting futex's kernel side.
struct futex_pi_state {
  list_head list;  // in the owner's pi_state_list
  rt_mutex pi_mutex;
  task_struct* owner;
  int refcount;
  futex_key key;
};

// The robust list a thread registers (user memory, 32-bit words).
inline constexpr u32 ROBUST_LIST_HEAD_SIZE = 12;
inline constexpr u32 ROBUST_LIST_LIMIT = 2048;

// ---- Building blocks ---------------------------------------------------------------------

int get_futex_key(u32 uaddr, u32 fshared, futex_key* key, bool write);
void get_futex_key_refs(futex_key* key);
void drop_futex_key_refs(futex_key* key);
futex_hash_bucket* hash_futex(const futex_key* key);
void wake_futex(futex_q* q);
void __unqueue_futex(futex_q* q);
void futex_wait_queue_me(futex_hash_bucket* hb, futex_q* q, hrtimer_sleeper* timeout);
int futex_wait_setup(u32 uaddr, u32 val, u32 flags, futex_q* q, futex_hash_bucket** hb);
int get_futex_value_locked(u32* dest, u32 uaddr);
int cmpxchg_futex_value_locked(u32* curval, u32 uaddr, u32 uval, u32 newval);
int fault_in_user_writeable(u32 uaddr);
void queue_me(futex_q* q, futex_hash_bucket* hb);
int unqueue_me(futex_q* q);
void double_lock_hb(futex_hash_bucket* a, futex_hash_bucket* b);
void double_unlock_hb(futex_hash_bucket* a, futex_hash_bucket* b);
inline constexpr futex_q futex_q_init() {
  return futex_q{{}, nullptr, nullptr, {0, 0, 0}, nullptr, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY};
}

// ---- Operations --------------------------------------------------------------------------

long do_futex(u32 uaddr, int op, u32 val, const ktime_t* timeout, u32 uaddr2, u32 val2, u32 val3);
long sys_futex(u32 uaddr, int op, u32 val, u32 utime, u32 uaddr2, u32 val3);
int futex_init();

int futex_wait(u32 uaddr, u32 flags, u32 val, const ktime_t* abs_time, u32 bitset);
int futex_wake(u32 uaddr, u32 flags, int nr_wake, u32 bitset);
int futex_wake_op(u32 uaddr1, u32 flags, u32 uaddr2, int nr_wake, int nr_wake2, u32 op);
int futex_requeue(u32 uaddr1, u32 flags, u32 uaddr2, int nr_wake, int nr_requeue, const u32* cmpval,
                  int requeue_pi);

// Priority-inheriting futexes.
int futex_lock_pi(u32 uaddr, u32 flags, const ktime_t* abs_time, int trylock);
int futex_unlock_pi(u32 uaddr, u32 flags);
int futex_wait_requeue_pi(u32 uaddr, u32 flags, u32 val, const ktime_t* abs_time, u32 uaddr2);
int refill_pi_state_cache();
void free_pi_state(futex_pi_state* pi_state);
int futex_lock_pi_atomic(u32 uaddr, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps,
                         task_struct* task, int set_waiters);
int lookup_pi_state(u32 uval, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps);
int fixup_owner(u32 uaddr, futex_q* q, int locked);
int fixup_pi_state_owner(u32 uaddr, futex_q* q, task_struct* newowner);

// Robust lists and exit clean-up.
long sys_set_robust_list(u32 head, u32 len);
long sys_get_robust_list(int pid, u32 head_ptr, u32 len_ptr);
int handle_futex_death(u32 uaddr, task_struct* curr, int pi);
void exit_robust_list(task_struct* curr);
void exit_pi_state_list(task_struct* curr);

}  // namespace zelvo
