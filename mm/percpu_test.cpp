// Per-CPU memory.
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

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
  if (keventd_up()) flush_scheduled_work();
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
