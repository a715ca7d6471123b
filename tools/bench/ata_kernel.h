// Entry points between the two halves of the SATA disk benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory, tasks, the SCSI midlayer, the ATA
// library and the SoC's SATA controller up with a drive on port 0 backed by
// the image bench_ata_image names, makes a device node for sda on tmpfs,
// then calls bench_ata_host_main on the kernel stack.
void bench_ata_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_ata_host_main(void);
// The drive's image (a host file of BENCH_ATA_DISK_BYTES bytes).
const char* bench_ata_image(void);

#define BENCH_ATA_DISK_BYTES (64u << 20)
// Sequential rounds move the whole disk in 1 MiB transfers.
#define BENCH_ATA_SEQ_CHUNK (1u << 20)
// Random rounds read this many 4 KiB blocks at offsets bench_ata_random_offset gives.
#define BENCH_ATA_RANDOM_READS 2048u
#define BENCH_ATA_RANDOM_CHUNK 4096u

// 0 when the set-up worked, else its error.
long bench_ata_setup_error(void);
// Writes (write != 0) or reads the disk from start to end with O_DIRECT in
// 1 MiB transfers: the bytes moved or a negative error.
long bench_ata_sequential(int write);
// Reads BENCH_ATA_RANDOM_READS blocks of 4 KiB with O_DIRECT: the bytes
// read or a negative error.
long bench_ata_random(void);

// The byte offset of random read i: a 4 KiB-aligned place on the disk that
// both halves compute alike.
static inline uint32_t bench_ata_random_offset(uint32_t i) {
  uint32_t x = (i + 1) * 2654435761u;
  x ^= x >> 15;
  return (x % (BENCH_ATA_DISK_BYTES / BENCH_ATA_RANDOM_CHUNK)) * BENCH_ATA_RANDOM_CHUNK;
}
}
