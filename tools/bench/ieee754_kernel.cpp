// Kernel-world half of the IEEE 754 benchmark: the host half runs on the
// initial task's kernel stack, where the library finds its FCSR image.
#include <asm/hosted_entry.h>

#include "ieee754_kernel.h"

extern "C" void bench_ieee754_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(bench_ieee754_host_main);
}
