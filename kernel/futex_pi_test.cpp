#include "futex_test_util.h"

namespace zelvo {
namespace {

using namespace futex_test;

constexpr int PRIV = FUTEX_PRIVATE_FLAG;

long futex(u32 uaddr, int op, u32 val = 0, u32 uaddr2 = 0, u32 val3 = 0) {
  return sys_futex(uaddr, op, val, 0, uaddr2, val3);
}

u32 my_tid() { return static_cast<u32>(thread_tid(get_current())); }

KTEST(futex_pi, uncontended_lock_lives_in_the_word) {
  fixture f;
  const u32 pw = AREA + 0x300;
  long r[10];
  u32 w[5], tid = 0;
  bool listed = true;
  KEXPECT(ktest::run_in_thread([&] {
    tid = my_tid();
    f.set_word(pw, 0);
    r[0] = futex(pw, FUTEX_LOCK_PI | PRIV);
    w[0] = f.word(pw);
    listed = !list_empty(&get_current()->pi_state_list);
    r[1] = futex(pw, FUTEX_LOCK_PI | PRIV);     // already the owner
    r[2] = futex(pw, FUTEX_TRYLOCK_PI | PRIV);
    r[3] = futex(pw, FUTEX_UNLOCK_PI | PRIV);
    w[1] = f.word(pw);
    f.set_word(pw, 0x3ffffff0);  // a thread that does not exist
    r[4] = futex(pw, FUTEX_LOCK_PI | PRIV);
    r[5] = futex(pw, FUTEX_UNLOCK_PI | PRIV);    // not the owner
    // An owner that died, or a stale waiters bit: taken over, bits kept.
    f.set_word(pw, FW_OWNER_DIED);
    r[6] = futex(pw, FUTEX_LOCK_PI | PRIV);
    w[2] = f.word(pw);
    r[7] = futex(pw, FUTEX_UNLOCK_PI | PRIV);    // owner died: the word stays
    w[3] = f.word(pw);
    f.set_word(pw, FW_WAITERS);
    r[8] = futex(pw, FUTEX_TRYLOCK_PI | PRIV);
    w[4] = f.word(pw);
    r[9] = futex(pw, FUTEX_WAKE | PRIV, 1);
  }));
  long expected[] = {0, -EDEADLK, -EDEADLK, 0, -ESRCH, -EPERM, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) KEXPECT_EQ(r[i], expected[i]);
  KEXPECT_EQ(w[0], tid);
  KEXPECT(!listed);  // no kernel state without contention
  KEXPECT_EQ(w[1], 0u);
  // The attempt marks waiters before it finds the owner gone.
  KEXPECT_EQ(w[2], FW_OWNER_DIED | FW_WAITERS | tid);
  KEXPECT_EQ(w[3], FW_OWNER_DIED | FW_WAITERS | tid);
  KEXPECT_EQ(w[4], FW_WAITERS | tid);
}

struct holder {
  u32 pw, gate;
  long lock = 1, unlock = 1;
  int prio_after = -1;
  bool done = false;
};

int hold_until_gate(void* arg) {
  auto* h = static_cast<holder*>(arg);
  h->lock = futex(h->pw, FUTEX_LOCK_PI | PRIV);
  futex(h->gate, FUTEX_WAIT | PRIV, 0);
  h->unlock = futex(h->pw, FUTEX_UNLOCK_PI | PRIV);
  h->prio_after = get_current()->prio;
  __atomic_store_n(&h->done, true, __ATOMIC_RELEASE);
  do_exit(0);
}

struct contender {
  u32 pw;
  long lock = 1, unlock = 1;
  u32 word_when_taken = 0;
  bool done = false;
};

int lock_pi_rt(void* arg) {
  auto* c = static_cast<contender*>(arg);
  make_rt(get_current(), 30);
  c->lock = futex(c->pw, FUTEX_LOCK_PI | PRIV);
  c->word_when_taken = fixture::word(c->pw);
  c->unlock = futex(c->pw, FUTEX_UNLOCK_PI | PRIV);
  __atomic_store_n(&c->done, true, __ATOMIC_RELEASE);
  do_exit(0);
}

// A real-time locker blocks in the kernel, boosts the owner, and receives
// the lock from the owner's unlock.
KTEST(futex_pi, contended_lock_boosts_the_owner_and_is_handed_over) {
  fixture f;
  holder h{AREA + 0x400, AREA + 0x404};
  contender c{h.pw};
  f.set_word(h.pw, 0);
  f.set_word(h.gate, 0);
  long t1 = kernel_thread(hold_until_gate, &h, SIGCHLD);
  task_struct* owner = find_task_by_vpid(static_cast<s32>(t1));
  KEXPECT(settle([&] { return task_state(owner) == TASK_INTERRUPTIBLE; }));
  KEXPECT_EQ(f.word(h.pw), static_cast<u32>(t1));
  long t2 = kernel_thread(lock_pi_rt, &c, SIGCHLD);
  task_struct* waiter = find_task_by_vpid(static_cast<s32>(t2));
  KEXPECT(settle([&] { return task_state(waiter) == TASK_INTERRUPTIBLE; }));
  KEXPECT_EQ(f.word(h.pw), FW_WAITERS | static_cast<u32>(t1));
  KEXPECT_EQ(owner->prio, 30);
  KEXPECT(!list_empty(&owner->pi_state_list));
  KEXPECT_EQ(futex(h.pw, FUTEX_WAKE | PRIV, 1), -EINVAL);  // a plain wake meets the PI waiter

  f.set_word(h.gate, 1);
  KEXPECT_EQ(futex(h.gate, FUTEX_WAKE | PRIV, 1), 1);
  KEXPECT(settle([&] { return h.done && c.done; }));
  KEXPECT_EQ(h.lock, 0);
  KEXPECT_EQ(h.unlock, 0);
  KEXPECT_EQ(h.prio_after, DEFAULT_PRIO);
  KEXPECT_EQ(c.lock, 0);
  KEXPECT_EQ(c.word_when_taken, FW_WAITERS | static_cast<u32>(t2));
  KEXPECT_EQ(c.unlock, 0);
  KEXPECT_EQ(f.word(h.pw), 0u);
}

struct pi_cond_waiter {
  u32 cond, pw;
  long wait = 1, unlock = 1;
  u32 word_when_woken = 0;
  bool done = false;
};

int wait_requeue_pi(void* arg) {
  auto* w = static_cast<pi_cond_waiter*>(arg);
  w->wait = sys_futex(w->cond, FUTEX_WAIT_REQUEUE_PI | PRIV, 0, 0, w->pw, 0);
  w->word_when_woken = fixture::word(w->pw);
  w->unlock = sys_futex(w->pw, FUTEX_UNLOCK_PI | PRIV, 0, 0, 0, 0);
  __atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
  do_exit(0);
}

// A condition waiter moved onto a PI futex: taken for it at once when the
// futex is free, else queued on the futex's PI state behind the owner,
// which then hands the futex over at unlock.
KTEST(futex_pi, requeue_onto_a_pi_futex_takes_it_or_queues_on_its_state) {
  fixture f;
  const u32 cond = AREA + 0x500, pw = AREA + 0x504, gate = AREA + 0x508;
  for (int held = 0; held < 2; ++held) {
    f.set_word(cond, 0);
    f.set_word(pw, 0);
    f.set_word(gate, 0);
    holder h{pw, gate};
    long owner = 0;
    if (held) {
      owner = kernel_thread(hold_until_gate, &h, SIGCHLD);
      task_struct* t = find_task_by_vpid(static_cast<s32>(owner));
      KEXPECT(settle([&] { return task_state(t) == TASK_INTERRUPTIBLE; }));
    }
    pi_cond_waiter w{cond, pw};
    long wt = kernel_thread(wait_requeue_pi, &w, SIGCHLD);
    task_struct* waiter = find_task_by_vpid(static_cast<s32>(wt));
    KEXPECT(settle([&] { return task_state(waiter) == TASK_INTERRUPTIBLE; }));
    KEXPECT_EQ(sys_futex(cond, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 1, pw, 1), -EAGAIN);
    KEXPECT_EQ(sys_futex(cond, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 1, pw, 0), 1);
    if (held) {
      KEXPECT(settle([&] { return task_state(waiter) == TASK_INTERRUPTIBLE; }));
      KEXPECT(waiter->pi_blocked_on != nullptr);
      KEXPECT_EQ(f.word(pw), FW_WAITERS | static_cast<u32>(owner));
      f.set_word(gate, 1);
      KEXPECT_EQ(sys_futex(gate, FUTEX_WAKE | PRIV, 1, 0, 0, 0), 1);
      KEXPECT(settle([&] { return h.done; }));
      KEXPECT_EQ(h.unlock, 0);
    }
    KEXPECT(settle([&] { return w.done; }));
    KEXPECT_EQ(w.wait, 0);
    KEXPECT_EQ(w.word_when_woken, FW_WAITERS | static_cast<u32>(wt));
    KEXPECT_EQ(w.unlock, 0);
    KEXPECT_EQ(f.word(pw), 0u);
  }
  kfree(get_current()->pi_state_cache);
  get_current()->pi_state_cache = nullptr;
}

}  // namespace
}  // namespace zelvo
