// Entry points between the two halves of the block benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory, tasks, tmpfs and the loop devices up,
// writes the backing file and binds it to loop0, then calls
// bench_block_host_main on the kernel stack.
void bench_block_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_block_host_main(void);

// Bytes moved by each round, in chunks of BENCH_BLOCK_CHUNK.
#define BENCH_BLOCK_BYTES (64u << 20)
#define BENCH_BLOCK_CHUNK (64u << 10)

// 0 when the set-up worked, else its error.
long bench_block_setup_error(void);
// Writes the device from start to end through its page cache, then
// fsyncs it: 0 or a negative error.
long bench_block_write(void);
// Drops the device's cached pages, then reads it whole through the page
// cache (direct false) or with O_DIRECT: the bytes read or an error.
long bench_block_read(int direct);
}
