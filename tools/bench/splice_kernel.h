// Entry points between the two halves of the splice benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory and ramfs up, writes the 1 MiB source
// file and calls bench_splice_host_main on the kernel stack.
void bench_splice_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_splice_host_main(void);

// Copies the source file to the destination file from offset 0: through
// the splice pipe (file to pipe to file), or through read and write of a
// 64 KiB kernel buffer. The bytes copied.
long bench_splice_copy(void);
long bench_splice_read_write(void);
}
