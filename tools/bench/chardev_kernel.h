// Entry points between the two halves of the character-device benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory and the memory devices up and calls
// bench_chardev_host_main on the kernel stack.
void bench_chardev_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_chardev_host_main(void);

// Reads len bytes of minor 5 (zero) or 9 (urandom) of major 1 into a kernel
// buffer through the file's read path; the count read.
long bench_chardev_read(int minor, uint32_t len);
}
