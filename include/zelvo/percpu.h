// Per-CPU data.
#pragma once

#include <zelvo/config.h>
#include <zelvo/smp.h>
#include <zelvo/types.h>

namespace zelvo {

// Lays out each CPU's copy of the per-CPU data.
void setup_per_cpu_areas();

// Each CPU's offset from a per-CPU pointer to its own copy.
extern unsigned long __per_cpu_offset[NR_CPUS];

// Zero-filled memory with one copy per possible CPU, or null; the result is
// a per-CPU pointer, reached through per_cpu_ptr.
void* __alloc_percpu(size_t size, size_t align);
void free_percpu(void* ptr);

template <typename T> T* per_cpu_ptr(T* ptr, int cpu) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(ptr) + __per_cpu_offset[cpu]);
}
// The calling CPU's copy; the caller stays on this CPU while it uses it.
template <typename T> T* this_cpu_ptr(T* ptr) { return per_cpu_ptr(ptr, smp_processor_id()); }

}  // namespace zelvo
