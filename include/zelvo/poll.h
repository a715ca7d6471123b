// Readiness of files: the event bits, the poll_table a file's poll
// operation receives, poll_wait with which it names the queues that will
// announce a change, and the select and poll calls built on them.
//
// A poll operation returns the file's current event mask and calls
// poll_wait(file, queue, table) for each wait queue it wakes when that mask
// may change. Wake-ups of such queues pass the new mask as the key
// (wake_up_poll and friends below), so that pollers waiting for other
// events stay asleep.
#pragma once

#include <zelvo/ktime.h>
#include <zelvo/restart_block.h>
#include <zelvo/time.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct file;
struct task_struct;

// ---- Event bits (the user interface's values) ----------------------------------------

inline constexpr u32 POLLIN = 0x0001;
inline constexpr u32 POLLPRI = 0x0002;
inline constexpr u32 POLLOUT = 0x0004;
inline constexpr u32 POLLERR = 0x0008;
inline constexpr u32 POLLHUP = 0x0010;
inline constexpr u32 POLLNVAL = 0x0020;
inline constexpr u32 POLLRDNORM = 0x0040;
inline constexpr u32 POLLRDBAND = 0x0080;
inline constexpr u32 POLLWRNORM = POLLOUT;
inline constexpr u32 POLLWRBAND = 0x0100;
// In a wake-up key only: the queue is going away, every hook unlinks itself.
inline constexpr u32 POLLFREE = 0x4000;

// What select counts as readable, writable and exceptional.
inline constexpr u32 POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
inline constexpr u32 POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
inline constexpr u32 POLLEX_SET = POLLPRI;
// The mask of a file that has no poll operation.
inline constexpr u32 DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// ---- The queueing record --------------------------------------------------------------

struct poll_table;
using poll_queue_proc = void (*)(file* f, waitqueue_head* q, poll_table* p);

struct poll_table {
  poll_queue_proc _qproc;  // null: the caller only wants the mask
  u32 _key;                // events the caller waits for; all ones when unsaid
};

inline void poll_wait(file* f, waitqueue_head* q, poll_table* p) {
  if (p && p->_qproc && q) p->_qproc(f, q, p);
}
inline bool poll_does_not_wait(const poll_table* p) { return !p || !p->_qproc; }
inline u32 poll_requested_events(const poll_table* p) { return p ? p->_key : ~0u; }
inline void init_poll_funcptr(poll_table* pt, poll_queue_proc qproc) {
  pt->_qproc = qproc;
  pt->_key = ~0u;
}

// Event masks travel as the key argument of the wake-up calls.
inline void* poll_to_key(u32 mask) { return reinterpret_cast<void*>(static_cast<uintptr_t>(mask)); }
inline u32 key_to_poll(const void* key) { return static_cast<u32>(reinterpret_cast<uintptr_t>(key)); }

inline void wake_up_poll(waitqueue_head* q, u32 mask) { __wake_up(q, TASK_NORMAL, 1, poll_to_key(mask)); }
inline void wake_up_locked_poll(waitqueue_head* q, u32 mask) { __wake_up_locked_key(q, TASK_NORMAL, poll_to_key(mask)); }
inline void wake_up_interruptible_poll(waitqueue_head* q, u32 mask) {
  __wake_up(q, TASK_INTERRUPTIBLE, 1, poll_to_key(mask));
}
inline void wake_up_interruptible_sync_poll(waitqueue_head* q, u32 mask) {
  __wake_up_sync_key(q, TASK_INTERRUPTIBLE, 1, poll_to_key(mask));
}

// ---- The waiting side of select and poll ----------------------------------------------

// One wait queue a polled file named.
struct poll_wait_entry {
  file* filp;  // counted until poll_freewait
  u32 key;
  waitqueue_entry wait;
  waitqueue_head* wait_address;
};

struct poll_wait_page;

inline constexpr int N_INLINE_POLL_ENTRIES = 18;

// Lives on the caller's stack for one call.
struct poll_waiters {
  poll_table pt;
  poll_wait_page* table;  // the newest extra page, or null
  task_struct* polling_task;
  int triggered;
  int error;
  int inline_index;
  poll_wait_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

void poll_initwait(poll_waiters* pwq);
void poll_freewait(poll_waiters* pwq);
// Sleeps interruptibly until a queued entry fires or the absolute monotonic
// expiry passes (null: no expiry): 0 on time-out, -EINTR otherwise.
int poll_schedule_timeout(poll_waiters* pwq, long state, ktime_t* expires, u32 slack);

// ---- Time-outs, shared with epoll and the socket layer ----------------------------------

// The slack in nanoseconds of a sleep ending at the monotonic time end.
u32 select_estimate_accuracy(const timespec* end);
// to = now + sec:nsec (0:0 stays 0:0, meaning "do not wait"); -EINVAL if invalid.
int poll_select_set_timeout(timespec* to, s32 sec, s32 nsec);
// Writes the time left until end back to the caller's timeval (timeval
// non-zero) or timespec at p; returns ret, changed as the restart rules say.
int poll_select_copy_remaining(const timespec* end, u32 p, int timeval, int ret);

// ---- The calls ----------------------------------------------------------------------

// The six bit arrays of select: three requested, three results.
struct fd_set_bits {
  u32 *in, *out, *ex;
  u32 *res_in, *res_out, *res_ex;
};

int do_select(int n, fd_set_bits* fds, timespec* end);
int core_sys_select(int n, u32 inp, u32 outp, u32 exp, timespec* end);
int do_sys_poll(u32 ufds, u32 nfds, timespec* end);
long do_restart_poll(restart_block* restart);

s32 sys_select(s32 n, u32 inp, u32 outp, u32 exp, u32 tvp);
s32 sys_pselect6(s32 n, u32 inp, u32 outp, u32 exp, u32 tsp, u32 sig);
s32 sys_poll(u32 ufds, u32 nfds, s32 timeout_msecs);
s32 sys_ppoll(u32 ufds, u32 nfds, u32 tsp, u32 sigmask, u32 sigsetsize);

}  // namespace zelvo
