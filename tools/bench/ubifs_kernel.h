// Entry points between the two halves of the UBIFS benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory, tasks and the file-system types up,
// attaches a UBI device over a simulated NAND with one empty volume, and
// calls bench_ubifs_host_main on the kernel stack.
void bench_ubifs_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_ubifs_host_main(void);

// Bytes written and read by each round, in chunks of BENCH_UBIFS_CHUNK.
#define BENCH_UBIFS_BYTES (16u << 20)
#define BENCH_UBIFS_CHUNK 4096u

// Fills chunk number index of the benchmark's data: words of a small
// vocabulary in a pseudo-random order, about as compressible as text. Both
// halves write the same bytes.
void bench_ubifs_fill(uint8_t* chunk, uint32_t index);

// Unmounts, unmaps every LEB of the volume and mounts it read-write with
// compressor compr ("none" or "lzo"): a freshly formatted file system. 0 or
// a negative error.
int bench_ubifs_format(const char* compr);
// Writes the data to a new file in 4 KiB writes, then fsyncs it.
int bench_ubifs_write(void);
// Unmounts and mounts again: no page, inode or index node stays cached.
int bench_ubifs_drop_caches(void);
// Reads the file back in 4 KiB reads; the bytes read, or a negative error
// (-EIO when the data differ from what was written).
long bench_ubifs_read(void);
}
