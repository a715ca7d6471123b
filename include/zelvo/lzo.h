// The kernel's binding to the LZO library: LZO1X-1 compression and the
// bounds-checking LZO1X decompressor. Kernel code calls the wrappers below;
// the library's own entry points are declared only in lib/lzo.cpp.
#pragma once

#include <stddef.h>
#include <zelvo/types.h>

namespace zelvo {

// The compressor's work area: the library's dictionary of 16384 entries of
// one pointer each.
inline constexpr size_t LZO1X_1_MEM_COMPRESS = 16384 * sizeof(void*);

// The largest output of compressing n bytes.
inline constexpr size_t lzo1x_worst_compress(size_t n) { return n + n / 16 + 64 + 3; }

enum : int {
  LZO_E_OK = 0,
  LZO_E_ERROR = -1,
  LZO_E_OUT_OF_MEMORY = -2,
  LZO_E_NOT_COMPRESSIBLE = -3,
  LZO_E_INPUT_OVERRUN = -4,
  LZO_E_OUTPUT_OVERRUN = -5,
  LZO_E_LOOKBEHIND_OVERRUN = -6,
  LZO_E_EOF_NOT_FOUND = -7,
  LZO_E_INPUT_NOT_CONSUMED = -8,
};

// Compresses src into dst, which must hold lzo1x_worst_compress(src_len)
// bytes; *dst_len becomes the length produced. LZO_E_OK or an error.
int lzo1x_1_compress(const u8* src, size_t src_len, u8* dst, size_t* dst_len, void* wrkmem);
// Decompresses at most *dst_len bytes without reading or writing outside
// the two buffers; *dst_len becomes the length produced. LZO_E_OK, or an
// error for corrupt input, input overrun or output overrun.
int lzo1x_decompress_safe(const u8* src, size_t src_len, u8* dst, size_t* dst_len);

}  // namespace zelvo
