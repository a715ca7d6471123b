// Per-CPU memory.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/printk.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "../kernel/ktest_tasks.h"
#include "percpu_internal.h"

namespace zelvo {
namespace {

KTEST(percpu, every_cpu_gets_a_zeroed_copy) {
  auto* h = static_cast<u32*>(__alloc_percpu(64, 8));
  KASSERT(h != nullptr);
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    KEXPECT_EQ(*per_cpu_ptr(h, cpu), 0u);
    *per_cpu_ptr(h, cpu) = 100u + static_cast<u32>(cpu);
  }
  KEXPECT(per_cpu_ptr(h, 0) != per_cpu_ptr(h, 1));
  KEXPECT_EQ(*per_cpu_ptr(h, 1), 101u);
  free_percpu(h);
  // The area comes back zeroed for its next owner.
  auto* again = static_cast<u32*>(__alloc_percpu(64, 8));
  KASSERT(again != nullptr);
  KEXPECT_EQ(*per_cpu_ptr(again, 1), 0u);
  free_percpu(again);
  free_percpu(nullptr);
}

KTEST(percpu, illegal_requests_fail) {
  KEXPECT(__alloc_percpu(0, 4) == nullptr);
  KEXPECT(__alloc_percpu(32769, 4) == nullptr);
  KEXPECT(__alloc_percpu(8, 8192) == nullptr);
}

KTEST(percpu, large_requests_get_chunks_in_mapped_space) {
  void* handles[3];
  for (auto& h : handles) {
    h = __alloc_percpu(32768, 4096);  // a whole unit: a new chunk each
    KASSERT(h != nullptr);
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) memset(per_cpu_ptr(static_cast<u8*>(h), cpu), cpu + 1, 32768);
  }
  KEXPECT(handles[0] != handles[1]);
  KEXPECT_EQ(per_cpu_ptr(static_cast<u8*>(handles[2]), 1)[32767], 2);
  for (auto& h : handles) free_percpu(h);
  // Small allocations and alignment inside the first chunk.
  void* a = __alloc_reserved_percpu(4, 4);
  void* b = __alloc_reserved_percpu(8, 8);
  KASSERT(a && b);
  KEXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
  free_percpu(a);
  free_percpu(b);
}

// The second chunk that becomes completely free is given back with its
// pages and areas; the first of the free list stays for the next request.
KTEST(percpu, completely_free_chunks_beyond_one_are_reclaimed) {
  void* a = __alloc_percpu(32768, 4096);
  void* b = __alloc_percpu(32768, 4096);
  KASSERT(a && b);
  KASSERT(find_vm_area(a) != nullptr);  // a whole unit: the handle is its chunk's base
  free_percpu(a);
  free_percpu(b);
  // The flush sleeps: not in the test itself, which is the idle task.
  if (keventd_up()) KEXPECT(ktest::run_in_thread([] { flush_scheduled_work(); }));
  else pcpu_reclaim_work.func(&pcpu_reclaim_work);
  KEXPECT(find_vm_area(a) == nullptr);
  KEXPECT(find_vm_area(b) != nullptr);
  // The chunk that stayed serves the next whole-unit request, still mapped.
  void* c = __alloc_percpu(32768, 4096);
  KEXPECT_EQ(c, b);
  KEXPECT_EQ(per_cpu_ptr_to_phys(per_cpu_ptr(static_cast<u8*>(c), 1)) & (PAGE_SIZE - 1), 0u);
  free_percpu(c);
}

KTEST(percpu, copies_in_the_first_chunk_convert_directly_to_physical) {
  auto* h = static_cast<u32*>(__alloc_reserved_percpu(4, 4));
  KASSERT(h != nullptr);
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) KEXPECT_EQ(per_cpu_ptr_to_phys(per_cpu_ptr(h, cpu)), __pa(per_cpu_ptr(h, cpu)));
  free_percpu(h);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// The layout dump: one allocation per bracket, empty units as dashes, a new
// line every few allocations.
KTEST(percpu, layout_dump_lists_units_by_allocation) {
  u32 one_group[] = {0, 1};
  u32 split[] = {0, NR_CPUS, 1, NR_CPUS};
  struct {
    size_t unit_size, alloc_size;
    int nr_groups;
    pcpu_group_info groups[2];
    const char* expected;
  } cases[] = {
      {32768, 32768, 1, {{2, 0, one_group}, {}},
       "pcpu-alloc: s0 r8192 d12288 u32768 alloc=8*4096\npcpu-alloc: [0] 0 [0] 1 \n"},
      {32768, 65536, 2, {{2, 0, split}, {2, 65536, split + 2}},
       "pcpu-alloc: s0 r8192 d12288 u32768 alloc=16*4096\npcpu-alloc: [0] 0 - [1] 1 - \n"},
  };
  for (auto& c : cases) {
    pcpu_alloc_info ai{};
    ai.reserved_size = 8192;
    ai.dyn_size = 12288;
    ai.unit_size = c.unit_size;
    ai.atom_size = 4096;
    ai.alloc_size = c.alloc_size;
    ai.nr_groups = c.nr_groups;
    ai.groups = c.groups;
    u64 mark = ktest::log_mark();
    pcpu_dump_alloc_info(KERN_INFO, &ai);
    KEXPECT_STREQ(ktest::log_since(mark), c.expected);
  }
}

}  // namespace
}  // namespace zelvo
