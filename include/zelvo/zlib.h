// The kernel's binding to the zlib library (RFC 1950/1951 streams, Adler-32).
//
// The kernel world cannot include the library's own header, so the stream
// record is declared here with the library's public layout on each build
// (unsigned long and pointers are 64-bit in the hosted build, 32-bit on the
// board) and the few library calls are declared extern "C". Kernel code
// uses the zlib_ wrappers: each stream carries a caller-supplied work area
// (`workspace`, sized by the *_workspacesize calls), which the library's
// allocation callbacks hand out instead of allocating.
#pragma once

#include <stddef.h>
#include <zelvo/types.h>

namespace zelvo {

struct z_stream {
  const u8* next_in;
  unsigned int avail_in;
  unsigned long total_in;
  u8* next_out;
  unsigned int avail_out;
  unsigned long total_out;
  const char* msg;
  void* state;
  void* (*zalloc)(void* opaque, unsigned int items, unsigned int size);
  void (*zfree)(void* opaque, void* address);
  // The library passes this word to the callbacks: it is the work area.
  union {
    void* opaque;
    void* workspace;
  };
  int data_type;
  unsigned long adler;
  unsigned long reserved;
};
using z_streamp = z_stream*;

// The library's layout: 14 fields, naturally aligned.
static_assert(offsetof(z_stream, avail_in) == sizeof(void*));
static_assert(offsetof(z_stream, total_in) == 2 * sizeof(void*));
static_assert(offsetof(z_stream, next_out) == 3 * sizeof(void*));
static_assert(offsetof(z_stream, msg) == 6 * sizeof(void*));
static_assert(offsetof(z_stream, opaque) == 10 * sizeof(void*));
static_assert(offsetof(z_stream, data_type) == 11 * sizeof(void*));
static_assert(offsetof(z_stream, adler) == 12 * sizeof(void*));
static_assert(sizeof(z_stream) == 14 * sizeof(void*));

enum : int {
  Z_NO_FLUSH = 0,
  Z_PARTIAL_FLUSH = 1,
  Z_SYNC_FLUSH = 2,
  Z_FULL_FLUSH = 3,
  Z_FINISH = 4,
  Z_BLOCK = 5,
};

enum : int {
  Z_OK = 0,
  Z_STREAM_END = 1,
  Z_NEED_DICT = 2,
  Z_ERRNO = -1,
  Z_STREAM_ERROR = -2,
  Z_DATA_ERROR = -3,
  Z_MEM_ERROR = -4,
  Z_BUF_ERROR = -5,
  Z_VERSION_ERROR = -6,
};

inline constexpr int MAX_WBITS = 15;
inline constexpr int DEF_WBITS = MAX_WBITS;
inline constexpr int MAX_MEM_LEVEL = 9;
inline constexpr int DEF_MEM_LEVEL = 8;
inline constexpr int Z_DEFLATED = 8;
inline constexpr int Z_DEFAULT_COMPRESSION = -1;
inline constexpr int Z_DEFAULT_STRATEGY = 0;

// ---- The library -------------------------------------------------------------
// The system's zlib in the hosted build; in the target image, zlib built
// for the board with the image's flags.
extern "C" {
int inflateInit2_(z_stream* strm, int window_bits, const char* version, int stream_size);
int inflate(z_stream* strm, int flush);
int inflateEnd(z_stream* strm);
int inflateReset(z_stream* strm);
int inflateSetDictionary(z_stream* strm, const u8* dictionary, unsigned int length);
unsigned long adler32(unsigned long adler, const u8* buf, unsigned int len);
int deflateInit2_(z_stream* strm, int level, int method, int window_bits, int mem_level, int strategy,
                  const char* version, int stream_size);
int deflate(z_stream* strm, int flush);
int deflateEnd(z_stream* strm);
int deflateReset(z_stream* strm);
}

// ---- Kernel wrappers -------------------------------------------------------

// Bytes of work area an inflate stream needs: the decoder's state and a
// 32 KB window.
int zlib_inflate_workspacesize();
// window_bits 8..15 for a zlib stream, -8..-15 for raw deflate, +16 gzip.
// strm->workspace must point to a work area of zlib_inflate_workspacesize().
int zlib_inflateInit2(z_stream* strm, int window_bits);
inline int zlib_inflateInit(z_stream* strm) { return zlib_inflateInit2(strm, DEF_WBITS); }
int zlib_inflate(z_stream* strm, int flush);
int zlib_inflateEnd(z_stream* strm);
int zlib_inflateReset(z_stream* strm);

// Adds the avail_in bytes at next_in to the history of a raw stream waiting
// at a block boundary (or for its first block), as if inflate had produced
// them: later blocks may refer back into them. Z_OK, or Z_DATA_ERROR.
int zlib_inflateIncomp(z_stream* strm);

// Bytes of work area a deflate stream with these parameters needs.
int zlib_deflate_workspacesize(int window_bits, int mem_level);
// window_bits as for inflate; strm->workspace must point to a work area of
// zlib_deflate_workspacesize(window_bits, mem_level).
int zlib_deflateInit2(z_stream* strm, int level, int method, int window_bits, int mem_level, int strategy);
int zlib_deflate(z_stream* strm, int flush);
int zlib_deflateEnd(z_stream* strm);
int zlib_deflateReset(z_stream* strm);

// Inflates a whole raw-deflate buffer: the bytes produced, -ENOMEM, or
// -EINVAL when the data are corrupt, truncated or do not fit in out.
int zlib_inflate_blob(void* out, unsigned int out_size, const void* in, unsigned int in_len);

}  // namespace zelvo
