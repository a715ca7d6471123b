/* zlib and LZO on the board's processor, built from the sources and with
 * the flags of the kernel image's copies: decompresses what the host's
 * library compressed and compresses the same data again, with the settings
 * the kernel's "deflate" and "lzo" algorithms use.
 *   compr_codec lzo|zlib PACKED PLAIN
 * Prints "decompressed: same" (or where the result differs from PLAIN),
 * then "compressed N" and the N bytes of its own compression in hex.
 * The exit status is 0 when both directions ran. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "minilzo.h"
#include "zlib.h"

#define MAX_DATA 16384
#define WINDOW_BITS 11 /* raw deflate with a 2 KiB window, as the kernel's */

static unsigned char plain[MAX_DATA], packed[MAX_DATA + MAX_DATA / 16 + 64];
static unsigned char out[MAX_DATA + MAX_DATA / 16 + 64];

/* zlib's allocations come from a fixed arena: the program has no heap. */
static unsigned char arena[256 * 1024];
static unsigned arena_used;

static voidpf arena_alloc(voidpf opaque, uInt items, uInt size) {
  unsigned n = (items * size + 7u) & ~7u;
  (void)opaque;
  if (n > sizeof(arena) - arena_used) return Z_NULL;
  arena_used += n;
  return arena + arena_used - n;
}

static void arena_free(voidpf opaque, voidpf p) {
  (void)opaque;
  (void)p;
}

static long read_file(const char* path, unsigned char* buf, long max) {
  long fd = rt_sys3(SYS_open, (long)path, 0, 0), len = 0;
  if (fd < 0) return fd;
  for (;;) {
    long n = rt_sys3(SYS_read, fd, (long)(buf + len), max - len);
    if (n <= 0) break;
    len += n;
  }
  rt_sys3(SYS_close, fd, 0, 0);
  return len;
}

static long zlib_inflate_all(const unsigned char* in, long in_len, unsigned char* dst, long max) {
  z_stream s;
  memset(&s, 0, sizeof(s));
  s.zalloc = arena_alloc;
  s.zfree = arena_free;
  if (inflateInit2(&s, -WINDOW_BITS) != Z_OK) return -1;
  s.next_in = (Bytef*)in;
  s.avail_in = (uInt)in_len;
  s.next_out = dst;
  s.avail_out = (uInt)max;
  int ret = inflate(&s, Z_FINISH);
  inflateEnd(&s);
  return ret == Z_STREAM_END ? (long)s.total_out : -1;
}

static long zlib_deflate_all(const unsigned char* in, long in_len, unsigned char* dst, long max) {
  z_stream s;
  memset(&s, 0, sizeof(s));
  s.zalloc = arena_alloc;
  s.zfree = arena_free;
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -WINDOW_BITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  s.next_in = (Bytef*)in;
  s.avail_in = (uInt)in_len;
  s.next_out = dst;
  s.avail_out = (uInt)max;
  int ret = deflate(&s, Z_FINISH);
  deflateEnd(&s);
  return ret == Z_STREAM_END ? (long)s.total_out : -1;
}

static lzo_align_t lzo_work[(LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t)];

static long lzo_decompress_all(const unsigned char* in, long in_len, unsigned char* dst, long max) {
  lzo_uint n = (lzo_uint)max;
  if (lzo1x_decompress_safe(in, (lzo_uint)in_len, dst, &n, NULL) != LZO_E_OK) return -1;
  return (long)n;
}

static long lzo_compress_all(const unsigned char* in, long in_len, unsigned char* dst, long max) {
  lzo_uint n = (lzo_uint)max;
  if (lzo1x_1_compress(in, (lzo_uint)in_len, dst, &n, lzo_work) != LZO_E_OK) return -1;
  return (long)n;
}

static void put_hex(const unsigned char* p, long len) {
  static const char digits[] = "0123456789abcdef";
  char line[129];
  while (len > 0) {
    int n = len > 64 ? 64 : (int)len;
    for (int i = 0; i < n; i++) {
      line[2 * i] = digits[p[i] >> 4];
      line[2 * i + 1] = digits[p[i] & 15];
    }
    line[2 * n] = '\n';
    rt_write(line, (unsigned)(2 * n + 1));
    p += n;
    len -= n;
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    rt_puts("usage: compr_codec lzo|zlib PACKED PLAIN\n");
    return 2;
  }
  int lzo = argv[1][0] == 'l';
  if (lzo && lzo_init() != LZO_E_OK) {
    rt_puts("lzo_init failed\n");
    return 1;
  }
  long packed_len = read_file(argv[2], packed, sizeof(packed));
  long plain_len = read_file(argv[3], plain, sizeof(plain));
  if (packed_len < 0 || plain_len < 0) {
    rt_puts("cannot read the input files\n");
    return 1;
  }
  long n = lzo ? lzo_decompress_all(packed, packed_len, out, sizeof(out))
               : zlib_inflate_all(packed, packed_len, out, sizeof(out));
  if (n != plain_len) {
    rt_puts("decompressed length ");
    rt_puti(n);
    rt_nl();
  } else if (memcmp(out, plain, (size_t)n)) {
    long i = 0;
    while (out[i] == plain[i]) i++;
    rt_puts("decompressed: differs at ");
    rt_puti(i);
    rt_nl();
  } else {
    rt_puts("decompressed: same\n");
  }
  n = lzo ? lzo_compress_all(plain, plain_len, out, sizeof(out))
          : zlib_deflate_all(plain, plain_len, out, sizeof(out));
  if (n < 0) {
    rt_puts("compression failed\n");
    return 1;
  }
  rt_puts("compressed ");
  rt_puti(n);
  rt_nl();
  put_hex(out, n);
  return 0;
}
