// Thread 1's way from its reset code into the kernel on the board: the stack
// and thread-information pointers CPU 0 handed over, then start_secondary.
#include <asm/smp.h>
#include <asm/vodedav_smp.h>

namespace zelvo {

void vodedav_tp1_reentry() {
  void (*entry)() = start_secondary;
  __asm__ __volatile__(
      "move $sp, %0\n"
      "move $gp, %1\n"
      "jr %2\n" ::"r"(vodedav_smp_boot_sp),
      "r"(vodedav_smp_boot_gp), "r"(entry)
      : "memory");
  __builtin_unreachable();
}

}  // namespace zelvo
