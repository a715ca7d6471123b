// Entry points between the two halves of the IEEE 754 benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: moves onto a kernel stack and calls the host half.
void bench_ieee754_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_ieee754_host_main(void);
}
