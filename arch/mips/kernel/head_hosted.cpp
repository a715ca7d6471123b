// The image's entry in the hosted build: the same steps as head.S, with the
// processor reached through the seam.
#include <asm/bootinfo.h>
#include <asm/mipsregs.h>
#include <asm/stackframe.h>
#include <asm/thread_info.h>
#include <zelvo/init.h>
#include <zelvo/seam.h>

#include <asm/hosted_entry.h>

namespace zelvo {

void mips_entry_prologue(u32 a0, u32 a1, u32 a2, u32 a3) {
  tlx_handle = a0;
  tlx_entry = a2;
  tlx_seal = a3;
  vodedav_enable_xks01();
  // Kernel mode, coprocessor 0 usable, interrupts and exception levels off.
  write_c0_status((read_c0_status() | 0x1000001F) ^ 0x1F);
  irq_enable_hazard();
  // The hosted image's BSS is the host's, zero at start; the arena is fresh RAM.
  fw_arg0 = a0;
  fw_arg1 = a1;
  fw_arg2 = a2;
  fw_arg3 = a3;
  write_c0_context(0);
}

void mips_enter_init_stack(void (*fn)()) {
  kaddr_t base = init_thread_union.kaddr();
  u32 sp = base + INIT_STACK_OFFSET;
  kernelsp->sp[read_c0_context() >> 23 >> 2] = sp;
  zs_stack_jump(base, THREAD_SIZE, sp - 16, fn);
}

}  // namespace zelvo

extern "C" void kernel_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::start_kernel);
}
