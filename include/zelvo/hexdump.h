// Hex-dump lines of binary data for the kernel log.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

enum dump_prefix : int {
  DUMP_PREFIX_NONE = 0,
  DUMP_PREFIX_ADDRESS = 1,
  DUMP_PREFIX_OFFSET = 2,
};

// Renders at most one row (16 or 32 bytes) of buf into linebuf, in groups of
// 1, 2, 4 or 8 bytes, with an ASCII column when ascii is set. The line is
// always terminated within linebuflen.
void hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                        size_t linebuflen, bool ascii);

// Prints the whole buffer, one log line per row.
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void* buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len);

}  // namespace zelvo
