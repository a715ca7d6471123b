// The single user-memory accesses of the hosted build: the calling CPU
// translates each one as its kernel-mode load or store would, through the
// seam. All of them stand for one instruction word, ZS_UACCESS_EPC, whose
// exception-table entry sends a fault that the page-fault path cannot
// serve to the next word, its fix-up; the board then reports the failure.
// Copies and fills are the same accesses in a loop, done by the board.
#include <asm/uaccess.h>
#include <zelvo/extable.h>
#include <zelvo/kaddr.h>
#include <zelvo/seam.h>

namespace zelvo {

namespace {

// The hosted image's exception table: a section named like a C identifier,
// so the linker provides its start and stop symbols (and the sanitizer
// leaves it unpadded).
[[gnu::used, gnu::section("__ex_table")]] const exception_table_entry uaccess_fixup = {ZS_UACCESS_EPC,
                                                                                      ZS_UACCESS_EPC + 4};

}  // namespace

int __load_user(u32 addr, u32 width, u32* value) {
  *value = 0;
  if (zs_mapped_load(addr, width, ZS_UACCESS_EPC, value)) {
    *value = 0;
    return -EFAULT;
  }
  return 0;
}

int __store_user(u32 addr, u32 width, u32 value) {
  return zs_mapped_store(addr, width, value, ZS_UACCESS_EPC) ? -EFAULT : 0;
}

// The block moves are one seam call each: the board translates once per
// page and moves each page's run at once, faulting as the single accesses.
u32 __user_block_copy(u32 dst, u32 src, u32 n, bool* store_fault) {
  u32 fault = 0;
  u32 left = n ? zs_mapped_copy(dst, src, n, ZS_UACCESS_EPC, &fault) : 0;
  *store_fault = fault != 0;
  return left;
}

u32 __user_block_fill(u32 dst, u32 pattern, u32 n) { return n ? zs_mapped_fill(dst, pattern, n, ZS_UACCESS_EPC) : 0; }

u32 __user_copy_kaddr(const void* p) { return to_kaddr(p); }

}  // namespace zelvo
