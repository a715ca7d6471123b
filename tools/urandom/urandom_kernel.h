// Entry points between the two halves of the urandom dump.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory and the memory devices up, opens
// /dev/urandom and calls urandom_host_main on the kernel stack.
void urandom_dump_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: writes what it reads to standard output, then ends the run.
void urandom_host_main(void);
// Reads up to len (at most 65536) bytes of /dev/urandom through the file's
// read path; the count read, and a pointer to the bytes in *out.
long urandom_dump_read(uint32_t len, const uint8_t** out);
}
