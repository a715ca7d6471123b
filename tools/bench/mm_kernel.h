// Entry points between the two halves of the allocator benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory up and calls bench_mm_host_main on the
// kernel stack.
void bench_mm_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_mm_host_main(void);

void* bench_kmalloc(uint32_t size);
void bench_kfree(void* p);
unsigned long bench_get_free_page(void);
void bench_free_page(unsigned long addr);

// An address space of its own with one private anonymous page mapped at
// the returned address, not yet touched.
uint32_t bench_anon_setup(void);
// The first touch of that page (a write fault through the page-table
// walk) and the page given back again (MADV_DONTNEED), so that the next
// touch faults afresh.
void bench_anon_first_touch(uint32_t addr);
void bench_anon_teardown(void);

// The swap test disk switched on with read-ahead off, and one anonymous
// page of an address space of its own written and sent out and faulted
// back in once; 0, or the error of the step that failed.
long bench_swap_setup(void);
// That page sent out to the disk as reclaim sends it: 0, or -EBUSY when
// it stayed in memory.
int bench_swap_out(void);
// Its swap-in: a write fault that reads it back from the disk.
void bench_swap_in(void);
// Lets a grace period pass, so that the swap cache's radix-tree nodes
// freed by the rounds go back to their cache as they do on the box (the
// rounds never sleep, so no grace period ends while they run).
void bench_swap_quiesce(void);
}
