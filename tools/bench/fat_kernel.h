// Entry points between the two halves of the FAT benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory, tasks, tmpfs and the loop devices up,
// formats a FAT32 volume in a tmpfs file bound to loop0 and mounts it as
// vfat, then calls bench_fat_host_main on the kernel stack.
void bench_fat_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_fat_host_main(void);

// The sequential file, written and read in chunks; the small files.
#define BENCH_FAT_BYTES (16u << 20)
#define BENCH_FAT_CHUNK (64u << 10)
#define BENCH_FAT_FILES 1000u
#define BENCH_FAT_SMALL 100u

// Milliseconds of the host's monotonic clock: the board's tick follows it
// while the small files are made, as the timer interrupt would.
uint64_t bench_fat_host_ms(void);

// 0 when the set-up worked, else its error.
long bench_fat_setup_error(void);
// Writes the sequential file whole and fsyncs it: 0 or an error.
long bench_fat_write(void);
// Drops the file's and the device's cached pages, so the next read comes
// from the disk: 0 or an error. Not timed: it prepares the read.
long bench_fat_drop_cache(void);
// Reads the file whole: the bytes read or an error.
long bench_fat_read(void);
// Creates BENCH_FAT_FILES small files in a directory, then removes them
// and the directory: 0 or an error.
long bench_fat_small_files(void);
}
