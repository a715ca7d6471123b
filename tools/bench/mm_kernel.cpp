// Kernel-world half of the allocator benchmark: the board enters here, the
// memory manager comes up over test RAM, and the host half runs the
// benchmarks on the kernel stack, where the allocators find their per-CPU
// data. The host half calls the allocators through these entry points.
#include <asm/hosted_entry.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>

#include "ktest_memory.h"
#include "mm_kernel.h"

namespace {

void run_on_kernel_stack() {
  zelvo::ktest::bring_up_test_memory();
  bench_mm_host_main();
}

}  // namespace

extern "C" void bench_mm_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(run_on_kernel_stack);
}

extern "C" void* bench_kmalloc(uint32_t size) { return zelvo::kmalloc(size, zelvo::GFP_KERNEL); }
extern "C" void bench_kfree(void* p) { zelvo::kfree(p); }
extern "C" unsigned long bench_get_free_page() { return zelvo::__get_free_page(zelvo::GFP_KERNEL); }
extern "C" void bench_free_page(unsigned long addr) { zelvo::free_page(addr); }
