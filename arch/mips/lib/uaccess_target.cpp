// The single user-memory accesses of the target build: real loads and
// stores, each listed in the exception table with one shared fix-up that
// makes the access report -EFAULT. All six sit in one asm block, in address
// order, so that the table entries this file adds are sorted as the image's
// table must be.
#include <asm/uaccess.h>

namespace zelvo {

namespace {

enum access_op : u32 { LOAD_BYTE, LOAD_HALF, LOAD_WORD, STORE_BYTE, STORE_HALF, STORE_WORD };

[[gnu::noinline]] int user_access(u32 op, u32 addr, u32* value) {
  int err;
  u32 v = *value, t;
  __asm__ __volatile__(
      ".set push\n.set noreorder\n.set noat\n"
      "   move  %[err], $0\n"
      "   bal   1f\n"
      "   sll   %[t], %[op], 4\n"
      "1: addu  %[t], %[t], $31\n"
      "   addiu %[t], %[t], 16\n"
      "   jr    %[t]\n"
      "   nop\n"
      "10: lbu  %[v], 0(%[a])\n   b 9f\n   nop\n   nop\n"
      "11: lhu  %[v], 0(%[a])\n   b 9f\n   nop\n   nop\n"
      "12: lw   %[v], 0(%[a])\n   b 9f\n   nop\n   nop\n"
      "13: sb   %[v], 0(%[a])\n   b 9f\n   nop\n   nop\n"
      "14: sh   %[v], 0(%[a])\n   b 9f\n   nop\n   nop\n"
      "15: sw   %[v], 0(%[a])\n   b 9f\n   nop\n   nop\n"
      "8: li    %[err], -14\n"
      "9:\n"
      ".set pop\n"
      ".section __ex_table, \"a\"\n"
      "   .word 10b, 8b, 11b, 8b, 12b, 8b, 13b, 8b, 14b, 8b, 15b, 8b\n"
      ".previous\n"
      : [err] "=&r"(err), [v] "+r"(v), [t] "=&r"(t)
      : [op] "r"(op), [a] "r"(addr)
      : "$31", "memory");
  *value = v;
  return err;
}

u32 width_index(u32 width) { return width == 1 ? 0 : width == 2 ? 1 : 2; }

}  // namespace

int __load_user(u32 addr, u32 width, u32* value) {
  *value = 0;
  int err = user_access(LOAD_BYTE + width_index(width), addr, value);
  if (err) *value = 0;
  return err;
}

int __store_user(u32 addr, u32 width, u32 value) { return user_access(STORE_BYTE + width_index(width), addr, &value); }

// Whole words while both ends are word aligned, single bytes elsewhere. An
// aligned word lies within one page, so when it faults its first byte
// faults too and the count stops exactly at the faulting byte.
u32 __user_block_copy(u32 dst, u32 src, u32 n, bool* store_fault) {
  *store_fault = false;
  for (u32 done = 0; done < n;) {
    u32 width = n - done >= 4 && !((dst + done) & 3) && !((src + done) & 3) ? 4 : 1;
    u32 v;
    if (__load_user(src + done, width, &v)) return n - done;
    if (__store_user(dst + done, width, v)) {
      *store_fault = true;
      return n - done;
    }
    done += width;
  }
  return 0;
}

u32 __user_block_fill(u32 dst, u32 pattern, u32 n) {
  u32 word = (pattern & 0xff) * 0x01010101u;
  for (u32 done = 0; done < n;) {
    bool whole = n - done >= 4 && !((dst + done) & 3);
    if (whole ? __store_user(dst + done, 4, word) : __store_user(dst + done, 1, pattern & 0xff)) return n - done;
    done += whole ? 4 : 1;
  }
  return 0;
}

u32 __user_copy_kaddr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace zelvo
