#include "futex_test_util.h"

namespace zelvo {
namespace {

using namespace futex_test;

constexpr int PRIV = FUTEX_PRIVATE_FLAG;

struct robust_owner {
  u32 head, gate;
  long set = 1, get = 1;
  u32 head_seen = 0, len_seen = 0;
};

// Registers its robust list, checks it reads back, and ends when let go.
int register_and_wait(void* arg) {
  auto* o = static_cast<robust_owner*>(arg);
  o->set = sys_set_robust_list(o->head, ROBUST_LIST_HEAD_SIZE);
  o->get = sys_get_robust_list(0, o->head + 0x20, o->head + 0x24);
  o->head_seen = fixture::word(o->head + 0x20);
  o->len_seen = fixture::word(o->head + 0x24);
  sys_futex(o->gate, FUTEX_WAIT | PRIV, 0, 0, 0, 0);
  do_exit(0);
}

// Writes a list of n entries after the head (each entry: next, then its
// futex word at offset 4), the words naming tid; pending as given.
void write_list(u32 head, u32 n, u32 tid, u32 pending, u32 word_flags) {
  fixture::set_word(head + 4, 4);
  fixture::set_word(head + 8, pending);
  u32 prev = head;
  for (u32 i = 1; i <= n; ++i) {
    u32 entry = head + 0x40 + 8 * (i - 1);
    fixture::set_word(prev, entry);
    fixture::set_word(entry + 4, tid | word_flags);
    prev = entry;
  }
  fixture::set_word(prev, head);
}

long start_owner(robust_owner* o) {
  long pid = kernel_thread(register_and_wait, o, SIGCHLD);
  task_struct* t = find_task_by_vpid(static_cast<s32>(pid));
  settle([&] { return task_state(t) == TASK_INTERRUPTIBLE; });
  return pid;
}

void let_go(robust_owner* o, long pid) {
  fixture::set_word(o->gate, 1);
  sys_futex(o->gate, FUTEX_WAKE | PRIV, 1, 0, 0, 0);
  settle([&] { return !find_task_by_vpid(static_cast<s32>(pid)); });
}

// The owner of a contended robust futex ends: the word gets the owner-died
// bit (keeping the waiters bit) and exactly one waiter is woken.
KTEST(futex_robust, exit_marks_a_held_futex_and_wakes_one_waiter) {
  fixture f;
  robust_owner o{AREA + 0x1000, AREA + 0x10};
  f.set_word(o.gate, 0);
  long pid = start_owner(&o);
  KEXPECT_EQ(o.set, 0);
  KEXPECT_EQ(o.get, 0);
  KEXPECT_EQ(o.head_seen, o.head);
  KEXPECT_EQ(o.len_seen, ROBUST_LIST_HEAD_SIZE);
  u32 head_out = 0;
  KEXPECT_EQ(sys_get_robust_list(static_cast<int>(pid), AREA + 0x20, AREA + 0x24), 0);
  KEXPECT_EQ(f.word(AREA + 0x20), o.head);
  KEXPECT_EQ(sys_get_robust_list(0x3ffffff, AREA + 0x20, AREA + 0x24), -ESRCH);
  KEXPECT_EQ(sys_get_robust_list(static_cast<int>(pid), HOLE, AREA + 0x24), -EFAULT);
  (void)head_out;

  u32 tid = static_cast<u32>(pid);
  write_list(o.head, 1, tid, 0, FW_WAITERS);
  u32 word = o.head + 0x40 + 4;
  call w[2] = {{word, FUTEX_WAIT, tid | FW_WAITERS}, {word, FUTEX_WAIT, tid | FW_WAITERS}};
  for (call& c : w) {
    start(&c);
    KEXPECT(settle([&] { return sleeping(c); }));
  }
  let_go(&o, pid);
  KEXPECT_EQ(f.word(word), FW_OWNER_DIED | FW_WAITERS);
  KEXPECT(settle([&] { return w[0].done; }));
  KEXPECT(!w[1].done);
  KEXPECT_EQ(sys_futex(word, FUTEX_WAKE, 1, 0, 0, 0), 1);
  KEXPECT(settle([&] { return w[1].done; }));
}

// A list longer than the limit is walked for its first 2048 entries only;
// the pending entry is handled after the walk, even beyond the limit.
KTEST(futex_robust, the_walk_stops_at_the_limit_and_handles_pending) {
  fixture f;
  robust_owner o{AREA, AREA + 0x10};
  f.set_word(o.gate, 0);
  long pid = start_owner(&o);
  u32 tid = static_cast<u32>(pid);
  const u32 n = 3000, pending_index = 2500;
  u32 pending = o.head + 0x40 + 8 * (pending_index - 1);
  write_list(o.head, n, tid, pending, 0);
  let_go(&o, pid);
  u32 died = 0;
  for (u32 i = 1; i <= n; ++i) died += (f.word(o.head + 0x40 + 8 * (i - 1) + 4) & FW_OWNER_DIED) != 0;
  KEXPECT_EQ(died, ROBUST_LIST_LIMIT + 1);
  KEXPECT_EQ(f.word(pending + 4), FW_OWNER_DIED);
  KEXPECT_EQ(f.word(o.head + 0x40 + 8 * (ROBUST_LIST_LIMIT) + 4), tid);  // entry 2049 untouched
}

struct pi_holder {
  u32 pw, gate;
};

int hold_pi_and_exit(void* arg) {
  auto* h = static_cast<pi_holder*>(arg);
  sys_futex(h->pw, FUTEX_LOCK_PI | PRIV, 0, 0, 0, 0);
  sys_futex(h->gate, FUTEX_WAIT | PRIV, 0, 0, 0, 0);
  do_exit(0);
}

// An owner that ends with a contended PI futex gives its state up: the
// blocked locker takes the futex over with the owner-died bit.
KTEST(futex_robust, exit_releases_pi_states_to_their_waiters) {
  fixture f;
  pi_holder h{AREA + 0x800, AREA + 0x804};
  f.set_word(h.pw, 0);
  f.set_word(h.gate, 0);
  long pid = kernel_thread(hold_pi_and_exit, &h, SIGCHLD);
  task_struct* owner = find_task_by_vpid(static_cast<s32>(pid));
  KEXPECT(settle([&] { return task_state(owner) == TASK_INTERRUPTIBLE; }));
  call locker{h.pw, FUTEX_LOCK_PI | PRIV, 0};
  start(&locker);
  KEXPECT(settle([&] { return sleeping(locker); }));
  KEXPECT_EQ(f.word(h.pw), FW_WAITERS | static_cast<u32>(pid));
  f.set_word(h.gate, 1);
  sys_futex(h.gate, FUTEX_WAKE | PRIV, 1, 0, 0, 0);
  u32 taken = 0;
  KEXPECT(settle([&] {
    taken = f.word(h.pw);
    return (taken & FW_TID_MASK) == static_cast<u32>(locker.tid);
  }));
  KEXPECT_EQ(taken, FW_OWNER_DIED | FW_WAITERS | static_cast<u32>(locker.tid));
  KEXPECT(settle([&] { return locker.done; }));
  KEXPECT_EQ(locker.result, 0);
}

}  // namespace
}  // namespace zelvo
