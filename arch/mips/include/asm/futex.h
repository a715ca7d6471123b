// Atomic operations on user futex words: an LL/SC loop whose load and
// store are listed in the exception table, so that a fault the page-fault
// path cannot serve (page faults are disabled by the caller) ends the
// operation with -EFAULT. The hosted build does the same compare-and-exchange
// through the CPU's translation, as its other user accesses do.
#pragma once

#include <asm/cpu-info.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/types.h>

#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

// Stores newval at uaddr if the word holds oldval; the word found goes to
// *found either way. 0 or -EFAULT; no range check.
inline int __futex_cmpxchg_user(u32 uaddr, u32 oldval, u32 newval, u32* found) {
#ifdef ZELVO_HOSTED
  *found = 0;
  return zs_mapped_cmpxchg(uaddr, oldval, newval, ZS_UACCESS_EPC, found) ? -EFAULT : 0;
#else
  int err;
  u32 prev, t;
  __asm__ __volatile__(
      ".set push\n.set noreorder\n"
      "   move  %[err], $0\n"
      "1: ll    %[prev], 0(%[a])\n"
      "   bne   %[prev], %[old], 3f\n"
      "   move  %[t], %[nw]\n"
      "2: sc    %[t], 0(%[a])\n"
      "   beqz  %[t], 1b\n"
      "   nop\n"
      "3: b     5f\n"
      "   nop\n"
      "4: li    %[err], -14\n"
      "5:\n"
      ".set pop\n"
      ".section __ex_table, \"a\"\n"
      "   .word 1b, 4b, 2b, 4b\n"
      ".previous\n"
      : [err] "=&r"(err), [prev] "=&r"(prev), [t] "=&r"(t)
      : [a] "r"(uaddr), [old] "r"(oldval), [nw] "r"(newval)
      : "memory");
  *found = prev;
  return err;
#endif
}

// The compare-and-exchange of a futex word: -EFAULT outside the user range,
// -ENOSYS on a processor without LL/SC, else as above.
inline int futex_atomic_cmpxchg_inatomic(u32* found, u32 uaddr, u32 oldval, u32 newval) {
  if (!access_ok(uaddr, 4)) return -EFAULT;
  if (!cpu_has_llsc()) return -ENOSYS;
  return __futex_cmpxchg_user(uaddr, oldval, newval, found);
}

// Applies the operation of a wake-op word to the futex at uaddr atomically
// and compares the old value as the word asks: 1 true, 0 false, -EFAULT,
// or -ENOSYS for an unknown operation or comparison (or no LL/SC).
inline int futex_atomic_op_inuser(u32 encoded_op, u32 uaddr) {
  u32 op = (encoded_op >> 28) & 7;
  u32 cmp = (encoded_op >> 24) & 15;
  s32 oparg = static_cast<s32>(encoded_op << 8) >> 20;
  s32 cmparg = static_cast<s32>(encoded_op << 20) >> 20;
  if (encoded_op & 0x80000000u) oparg = static_cast<s32>(1u << (oparg & 31));
  if (!access_ok(uaddr, 4)) return -EFAULT;
  if (!cpu_has_llsc() || op > 4) return -ENOSYS;
  u32 arg = static_cast<u32>(oparg), oldval = 0, found = 0;
  int err = __load_user(uaddr, 4, &oldval);
  while (!err) {
    u32 nw = op == 0 ? arg : op == 1 ? oldval + arg : op == 2 ? (oldval | arg) : op == 3 ? (oldval & ~arg) : (oldval ^ arg);
    err = __futex_cmpxchg_user(uaddr, oldval, nw, &found);
    if (err || found == oldval) break;
    oldval = found;
  }
  if (err) return err;
  s32 old = static_cast<s32>(oldval);
  switch (cmp) {
    case 0: return old == cmparg;
    case 1: return old != cmparg;
    case 2: return old < cmparg;
    case 3: return old <= cmparg;
    case 4: return old > cmparg;
    case 5: return old >= cmparg;
    default: return -ENOSYS;
  }
}

}  // namespace zelvo
