// The kernel's deflate streams over the zlib library. As for inflate, each
// stream brings its own work area, sized for its window and memory level,
// from which the library's allocation callbacks hand out the compressor's
// state, window, hash chains and output buffer.
#include <zelvo/zlib.h>

namespace zelvo {

namespace {

constexpr char ZLIB_BINDING_VERSION[] = "1.2.13";

constexpr unsigned int ALIGN = 16;
constexpr unsigned int STATE_BYTES = 16 * 1024;  // the compressor's state, with room to spare

struct deflate_workspace {
  unsigned int size;  // bytes that follow the header
  unsigned int used;
};
constexpr unsigned int HEADER_BYTES = (sizeof(deflate_workspace) + ALIGN - 1) & ~(ALIGN - 1);

constexpr unsigned int align_up(unsigned int n) { return (n + ALIGN - 1) & ~(ALIGN - 1); }

// The library's allocations for a window of 2^bits bytes and a memory
// level: window (2 bytes per position), previous-match chain and hash
// heads (2 bytes per entry), and the pending and symbol buffer (4 bytes
// per literal, 2^(level + 6) literals).
unsigned int library_bytes(int window_bits, int mem_level) {
  if (window_bits < 0) window_bits = -window_bits;
  if (window_bits > 15) window_bits -= 16;  // gzip wrapper
  if (window_bits < 9) window_bits = 9;     // the library widens 8 to 9
  unsigned int w_size = 1u << window_bits;
  unsigned int hash_size = 1u << (mem_level + 7);
  unsigned int lit_bufsize = 1u << (mem_level + 6);
  return align_up(STATE_BYTES) + align_up(2 * w_size) + align_up(2 * w_size) + align_up(2 * hash_size) +
         align_up(4 * lit_bufsize);
}

void* workspace_alloc(void* opaque, unsigned int items, unsigned int size) {
  auto* ws = static_cast<deflate_workspace*>(opaque);
  u64 bytes = (u64{items} * size + ALIGN - 1) & ~u64{ALIGN - 1};
  if (bytes > ws->size - ws->used) return nullptr;
  void* p = reinterpret_cast<u8*>(ws) + HEADER_BYTES + ws->used;
  ws->used += static_cast<unsigned int>(bytes);
  return p;
}

void workspace_free(void* opaque, void* address) {}

bool ready(const z_stream* strm) { return strm && strm->workspace && strm->state; }

}  // namespace

int zlib_deflate_workspacesize(int window_bits, int mem_level) {
  if (mem_level < 1 || mem_level > MAX_MEM_LEVEL) return -1;
  return static_cast<int>(HEADER_BYTES + library_bytes(window_bits, mem_level));
}

int zlib_deflateInit2(z_stream* strm, int level, int method, int window_bits, int mem_level, int strategy) {
  if (!strm || !strm->workspace) return Z_STREAM_ERROR;
  strm->state = nullptr;
  if (mem_level < 1 || mem_level > MAX_MEM_LEVEL) return Z_STREAM_ERROR;
  auto* ws = static_cast<deflate_workspace*>(strm->workspace);
  ws->size = library_bytes(window_bits, mem_level);
  ws->used = 0;
  strm->zalloc = workspace_alloc;
  strm->zfree = workspace_free;
  return deflateInit2_(strm, level, method, window_bits, mem_level, strategy, ZLIB_BINDING_VERSION,
                       static_cast<int>(sizeof(z_stream)));
}

int zlib_deflate(z_stream* strm, int flush) { return ready(strm) ? deflate(strm, flush) : Z_STREAM_ERROR; }

int zlib_deflateEnd(z_stream* strm) { return ready(strm) ? deflateEnd(strm) : Z_STREAM_ERROR; }

int zlib_deflateReset(z_stream* strm) { return ready(strm) ? deflateReset(strm) : Z_STREAM_ERROR; }

}  // namespace zelvo
