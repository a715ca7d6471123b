// Kernel-world half of the allocator benchmark: the board enters here, the
// memory manager comes up over test RAM, and the host half runs the
// benchmarks on the kernel stack, where the allocators find their per-CPU
// data. The host half calls the allocators through these entry points.
#include <asm/hosted_entry.h>
#include <zelvo/mm.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/utility.h>

#include "ktest_memory.h"
#include "ktest_mmap.h"
#include "mm_kernel.h"

namespace {

void run_on_kernel_stack() {
  zelvo::ktest::bring_up_test_memory();
  // Without RCU every call_rcu is dropped: the swap cache's radix-tree
  // nodes and the finished quiesce threads were never freed, and the swap
  // rows ran out of memory after some twenty thousand rounds.
  zelvo::rcu_init();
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

namespace {
// The fixture lives in static storage, placed when the benchmark starts.
zelvo::ktest::mm_fixture* bench_fixture;
alignas(zelvo::ktest::mm_fixture) unsigned char bench_fixture_store[sizeof(zelvo::ktest::mm_fixture)];
constexpr uint32_t BENCH_ANON_ADDR = 0x00400000;
constexpr uint32_t MADV_DONTNEED_ADVICE = 4;
}  // namespace

extern "C" uint32_t bench_anon_setup() {
  bench_fixture = new (bench_fixture_store) zelvo::ktest::mm_fixture();
  return bench_fixture->map(BENCH_ANON_ADDR, zelvo::PAGE_SIZE, zelvo::PROT_READ | zelvo::PROT_WRITE,
                            zelvo::MAP_PRIVATE | zelvo::MAP_FIXED);
}

extern "C" void bench_anon_first_touch(uint32_t addr) {
  zelvo::mm_populate(addr, zelvo::PAGE_SIZE);
  zelvo::sys_madvise(addr, zelvo::PAGE_SIZE, MADV_DONTNEED_ADVICE);
}

extern "C" void bench_anon_teardown() { bench_fixture->~mm_fixture(); }
