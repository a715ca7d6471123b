// Per-CPU memory: one copy of an object for every possible CPU at the same
// offset, CPU n's copy at the handle plus __per_cpu_offset[n].
#pragma once

#include <zelvo/config.h>
#include <zelvo/smp.h>
#include <zelvo/types.h>

namespace zelvo {

extern unsigned long __per_cpu_offset[NR_CPUS];

template <typename T> inline T* per_cpu_ptr(T* handle, int cpu) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(handle) + __per_cpu_offset[cpu]);
}

// The calling CPU's copy; the caller keeps the CPU from changing under it.
template <typename T> inline T* this_cpu_ptr(T* handle) { return per_cpu_ptr(handle, smp_processor_id()); }

// Zeroed per-CPU memory of size bytes (at most 32 KB) aligned to align (at
// most 4096), or NULL.
void* __alloc_percpu(size_t size, size_t align);
void* __alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void* handle);
bool is_kernel_percpu_address(const void* addr);
// The physical address of a CPU's copy.
u32 per_cpu_ptr_to_phys(void* addr);

// Start-up: the first chunk (before the heap), then its maps moved onto the
// heap once that exists.
void setup_per_cpu_areas();
void percpu_init_late();
int percpu_alloc_setup(const char* str);

}  // namespace zelvo
