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

u32 __user_copy_kaddr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace zelvo
