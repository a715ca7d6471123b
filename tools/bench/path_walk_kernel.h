// Entry points between the two halves of the path-walk benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory and ramfs up, makes the directories
// of the walked name and calls bench_path_host_main on the kernel stack.
void bench_path_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_path_host_main(void);

// n stats of the six-component name on the boot CPU, with walks that
// start lockless or walks that hold references throughout; and the same
// on both CPUs at once (n each). The number of stats that succeeded.
long bench_path_stat(int lockless, long n);
long bench_path_stat_both(int lockless, long n);
}
