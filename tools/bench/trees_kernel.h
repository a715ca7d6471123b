// The kernel's ID maps and radix trees as seen from the host benchmark:
// plain C entries with fixed-width types, so that no kernel header meets a
// host one. They must run on the kernel stack that zbench_stack_* describe.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A kernel stack in simulated RAM for the benchmark run.
uint32_t zbench_stack_base(void);
uint32_t zbench_stack_size(void);

void zbench_trees_init(void);
// Runs the callbacks of freed nodes and layers, returning them to their caches.
void zbench_rcu_flush(void);

// Inserts indices 0..n-1; 0 on success.
int zbench_radix_insert_range(uint32_t n);
// Looks up each index; the number found.
uint32_t zbench_radix_lookup(const uint32_t* indices, uint32_t n);
void zbench_radix_delete_range(uint32_t n);

// Allocates n ids from 0 in an empty map; 0 on success.
int zbench_idr_alloc_range(uint32_t n);
uint32_t zbench_idr_lookup(const uint32_t* ids, uint32_t n);
void zbench_idr_clear(void);
// Allocates n numbers from 0 with the simple interface; 0 on success.
int zbench_ida_get_range(uint32_t n);
void zbench_ida_clear(void);

#ifdef __cplusplus
}
#endif
