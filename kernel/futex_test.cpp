#include "futex_test_util.h"
#include "../fs/ktest_vfs.h"

#include <zelvo/time.h>

namespace zelvo {
namespace {

using namespace futex_test;

constexpr int PRIV = FUTEX_PRIVATE_FLAG;

KTEST(futex, bad_arguments_fail_before_anything_sleeps) {
  fixture f;
  const u32 word = AREA, ts = AREA + 0x100;
  f.set_word(word, 7);
  struct {
    int op;
    u32 uaddr, val, utime, uaddr2, val3;
    s32 sec, nsec;  // the timespec at ts
    long expected;
  } cases[] = {
      {FUTEX_WAIT | PRIV, word + 2, 7, 0, 0, 0, 0, 0, -EINVAL},  // unaligned
      {FUTEX_WAIT | PRIV, word, 8, 0, 0, 0, 0, 0, -EAGAIN},      // the word changed
      {FUTEX_WAIT, word, 8, 0, 0, 0, 0, 0, -EAGAIN},             // the same, shared
      {FUTEX_WAIT_BITSET | PRIV, word, 7, 0, 0, 0, 0, 0, -EINVAL},
      {FUTEX_WAKE_BITSET | PRIV, word, 1, 0, 0, 0, 0, 0, -EINVAL},
      {2, word, 1, 0, 0, 0, 0, 0, -ENOSYS},
      {13 | PRIV, word, 1, 0, 0, 0, 0, 0, -ENOSYS},
      {FUTEX_WAIT | FUTEX_CLOCK_REALTIME, word, 7, 0, 0, 0, 0, 0, -ENOSYS},
      {FUTEX_WAIT | PRIV, HOLE, 7, 0, 0, 0, 0, 0, -EFAULT},
      {FUTEX_WAIT, HOLE, 7, 0, 0, 0, 0, 0, -EFAULT},
      {FUTEX_WAKE, READ_ONLY, 1, 0, 0, 0, 0, 0, -EFAULT},  // a read-only anonymous page has no shared key
      {FUTEX_WAIT | PRIV, word, 7, ts, 0, 0, 0, 1000000000, -EINVAL},
      {FUTEX_WAIT | PRIV, word, 7, ts, 0, 0, -1, 0, -EINVAL},
      {FUTEX_WAIT | PRIV, word, 7, HOLE, 0, 0, 0, 0, -EFAULT},
      {FUTEX_WAKE | PRIV, word, 1, 0, 0, 0, 0, 0, 0},
      {FUTEX_WAIT_REQUEUE_PI | PRIV, word, 7, 0, word, 0, 0, 0, -EINVAL},
      {FUTEX_CMP_REQUEUE_PI | PRIV, word, 2, 1, word + 4, 7, 0, 0, -EINVAL},  // wakes must be 1
      {FUTEX_WAKE_OP | PRIV, word, 1, 1, word + 4, FUTEX_OP(5, 0, 0, 0), 0, 0, -ENOSYS},
      {FUTEX_WAKE_OP | PRIV, word, 1, 1, word + 4, FUTEX_OP(0, 0, 6, 0), 0, 0, -ENOSYS},
      {FUTEX_WAKE_OP | PRIV, word, 1, 1, HOLE, FUTEX_OP(0, 0, 0, 0), 0, 0, -EFAULT},
  };
  for (auto& c : cases) {
    f.set_word(ts, static_cast<u32>(c.sec));
    f.set_word(ts + 4, static_cast<u32>(c.nsec));
    KEXPECT_EQ(sys_futex(c.uaddr, c.op, c.val, c.utime, c.uaddr2, c.val3), c.expected);
  }
  KEXPECT_EQ(sys_set_robust_list(AREA + 0x200, 16), -EINVAL);
}

KTEST(futex, shared_keys_name_the_address_space_and_hold_a_reference) {
  fixture f;
  futex_key k1{}, k2{}, kp{};
  int count = atomic_read(&f.mm->mm_count);
  KEXPECT_EQ(get_futex_key(AREA + 0x104, FUTEX_F_SHARED, &k1, false), 0);
  KEXPECT_EQ(k1.word, AREA);
  KEXPECT(k1.space == reinterpret_cast<uintptr_t>(f.mm));
  KEXPECT_EQ(k1.offset, 0x104u | KEY_MM_SHARED);
  KEXPECT_EQ(atomic_read(&f.mm->mm_count), count + 1);
  KEXPECT_EQ(get_futex_key(AREA + 0x104, FUTEX_F_SHARED, &k2, true), 0);
  KEXPECT(match_futex(&k1, &k2));
  KEXPECT_EQ(get_futex_key(AREA + 0x104, 0, &kp, false), 0);  // private: no reference, another kind
  KEXPECT(!match_futex(&k1, &kp));
  drop_futex_key_refs(&k1);
  drop_futex_key_refs(&k2);
  drop_futex_key_refs(&kp);
  KEXPECT_EQ(atomic_read(&f.mm->mm_count), count);
  KEXPECT_EQ(get_futex_key(READ_ONLY, FUTEX_F_SHARED, &k1, false), -EFAULT);
  KEXPECT_EQ(atomic_read(&f.mm->mm_count), count);
}

// A key of a file's page holds the file's inode while it lives.
KTEST(futex, file_keys_hold_the_inode) {
  ktest::test_mount m(ktest::ramfs_type());
  KASSERT(m.mnt != nullptr);
  inode* ino = m.mnt->mnt_root->d_inode;
  futex_key key{};
  key.space = reinterpret_cast<uintptr_t>(ino->i_mapping);
  key.offset = 0x10 | KEY_INODE;
  int count = atomic_read(&ino->i_count);
  get_futex_key_refs(&key);
  KEXPECT_EQ(atomic_read(&ino->i_count), count + 1);
  drop_futex_key_refs(&key);
  KEXPECT_EQ(atomic_read(&ino->i_count), count);
}

// Real-time waiters go first, the others in arrival order; a bitset wake
// passes over waiters that share no bit with it.
KTEST(futex, wake_order_follows_priority_then_arrival_and_bitsets_filter) {
  fixture f;
  const u32 word = AREA + 0x40;
  f.set_word(word, 1);
  int counter = 0, order[4] = {-1, -1, -1, -1};
  call c[4] = {
      {word, FUTEX_WAIT_BITSET | PRIV, 1, 0, 0, 0x2},  // A: only bit 1
      {word, FUTEX_WAIT | PRIV, 1},                    // B
      {word, FUTEX_WAIT | PRIV, 1},                    // C
      {word, FUTEX_WAIT | PRIV, 1},                    // D: real-time, last to arrive
  };
  c[3].rt_prio = 40;
  for (int i = 0; i < 4; ++i) {
    c[i].order = &order[i];
    c[i].counter = &counter;
    start(&c[i]);
    KEXPECT(settle([&] { return sleeping(c[i]); }));
  }
  KEXPECT_EQ(sys_futex(word, FUTEX_WAKE_BITSET | PRIV, 1, 0, 0, 0x1), 1);  // D
  KEXPECT(settle([&] { return c[3].done; }));
  KEXPECT_EQ(sys_futex(word, FUTEX_WAKE_BITSET | PRIV, 1, 0, 0, 0x1), 1);  // B, passing A
  KEXPECT(settle([&] { return c[1].done; }));
  KEXPECT_EQ(sys_futex(word, FUTEX_WAKE | PRIV, 0, 0, 0, 0), 1);  // a count of 0 wakes one: A
  KEXPECT(settle([&] { return c[0].done; }));
  KEXPECT_EQ(sys_futex(word, FUTEX_WAKE | PRIV, 5, 0, 0, 0), 1);  // C
  KEXPECT(settle([&] { return c[2].done; }));
  KEXPECT_EQ(order[3], 0);
  KEXPECT_EQ(order[1], 1);
  KEXPECT_EQ(order[0], 2);
  KEXPECT_EQ(order[2], 3);
  for (call& x : c) KEXPECT_EQ(x.result, 0);
}

KTEST(futex, wake_op_changes_the_second_word_and_wakes_both_on_a_true_comparison) {
  fixture f;
  const u32 w1 = AREA + 0x80, w2 = AREA + 0x84;
  f.set_word(w1, 0);
  f.set_word(w2, 5);
  call a{w1, FUTEX_WAIT | PRIV, 0}, b{w2, FUTEX_WAIT | PRIV, 5};
  start(&a);
  start(&b);
  KEXPECT(settle([&] { return sleeping(a) && sleeping(b); }));
  // XOR with 1, then 5 >= 5 on the old value.
  KEXPECT_EQ(sys_futex(w1, FUTEX_WAKE_OP | PRIV, 1, 1, w2, FUTEX_OP(FUTEX_OP_XOR, 1, FUTEX_OP_CMP_GE, 5)), 2);
  KEXPECT_EQ(f.word(w2), 4u);
  KEXPECT(settle([&] { return a.done && b.done; }));
  // A false comparison still changes the word, and wakes only at uaddr.
  KEXPECT_EQ(sys_futex(w1, FUTEX_WAKE_OP | PRIV, 1, 1, w2, FUTEX_OP(FUTEX_OP_ADD, 3, FUTEX_OP_CMP_LT, 0)), 0);
  KEXPECT_EQ(f.word(w2), 7u);
  // The shifted operand: OR with 1 << 4.
  KEXPECT_EQ(sys_futex(w1, FUTEX_WAKE_OP | PRIV, 1, 1, w2, 0x80000000u | FUTEX_OP(FUTEX_OP_OR, 4, 0, 0)), 0);
  KEXPECT_EQ(f.word(w2), 0x17u);
}

// Compare-and-requeue wakes one and moves one, to a futex in another
// bucket and to one that hashes to the same bucket (only the key changes).
KTEST(futex, requeue_moves_waiters_to_the_target_key) {
  fixture f;
  const u32 src = AREA + 0x100;
  futex_key ks{};
  get_futex_key(src, 0, &ks, false);
  u32 same_bucket = 0, other_bucket = 0;
  // The whole area: within one page no word may share the bucket.
  for (u32 off = 0x200; off < AREA_PAGES * PAGE_SIZE && !(same_bucket && other_bucket); off += 4) {
    futex_key k{};
    get_futex_key(AREA + off, 0, &k, false);
    u32& slot = hash_futex(&k) == hash_futex(&ks) ? same_bucket : other_bucket;
    if (!slot) slot = AREA + off;
  }
  KASSERT(same_bucket && other_bucket);
  u32 targets[] = {other_bucket, same_bucket};
  for (u32 target : targets) {
    f.set_word(src, 3);
    f.set_word(target, 0);
    call w[3] = {{src, FUTEX_WAIT | PRIV, 3}, {src, FUTEX_WAIT | PRIV, 3}, {src, FUTEX_WAIT | PRIV, 3}};
    for (call& x : w) {
      start(&x);
      KEXPECT(settle([&] { return sleeping(x); }));
    }
    KEXPECT_EQ(sys_futex(src, FUTEX_CMP_REQUEUE | PRIV, 1, 1, target, 4), -EAGAIN);
    KEXPECT_EQ(sys_futex(src, FUTEX_CMP_REQUEUE | PRIV, 1, 1, target, 3), 2);
    KEXPECT(settle([&] { return w[0].done; }));
    KEXPECT(!w[1].done && !w[2].done);
    KEXPECT_EQ(sys_futex(target, FUTEX_WAKE | PRIV, 5, 0, 0, 0), 1);  // the moved one
    KEXPECT(settle([&] { return w[1].done; }));
    KEXPECT_EQ(sys_futex(src, FUTEX_REQUEUE | PRIV, 1, 0, target, 0), 1);  // wakes one, moves none
    KEXPECT(settle([&] { return w[2].done; }));
    for (call& x : w) KEXPECT_EQ(x.result, 0);
  }
}

}  // namespace
}  // namespace zelvo
