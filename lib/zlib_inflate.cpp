// The kernel's inflate streams over the zlib library. Every stream brings
// its own work area: the library's allocation callbacks carve the decoder's
// state and window out of it, front to back, and never free anything (the
// whole area is the caller's to release).
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/zlib.h>

namespace zelvo {

namespace {

// The version of the library's interface this binding follows; the library
// checks its major number and the stream record's size.
constexpr char ZLIB_BINDING_VERSION[] = "1.2.13";

constexpr unsigned int ALIGN = 16;
constexpr unsigned int STATE_BYTES = 16 * 1024;  // the decoder's state, with room to spare
constexpr unsigned int WINDOW_BYTES = 1u << MAX_WBITS;

// Kept at the start of the work area.
struct inflate_workspace {
  unsigned int size;  // bytes that follow the header
  unsigned int used;
  bool raw;           // no zlib or gzip wrapper
  bool at_start;      // nothing decoded since initialisation or reset
};
constexpr unsigned int HEADER_BYTES = (sizeof(inflate_workspace) + ALIGN - 1) & ~(ALIGN - 1);

inflate_workspace* workspace_of(z_stream* strm) { return static_cast<inflate_workspace*>(strm->workspace); }

void* workspace_alloc(void* opaque, unsigned int items, unsigned int size) {
  auto* ws = static_cast<inflate_workspace*>(opaque);
  u64 bytes = (u64{items} * size + ALIGN - 1) & ~u64{ALIGN - 1};
  if (bytes > ws->size - ws->used) return nullptr;
  void* p = reinterpret_cast<u8*>(ws) + HEADER_BYTES + ws->used;
  ws->used += static_cast<unsigned int>(bytes);
  return p;
}

void workspace_free(void* opaque, void* address) {}

// With data_type's bit 128 the library says that it stopped just after the
// end of a block (or after the stream header).
// With bit 64, that the block was the stream's last.
constexpr int DATA_TYPE_BLOCK_BOUNDARY = 128;
constexpr int DATA_TYPE_LAST_BLOCK = 64;

bool progressed(const z_stream* strm, unsigned int in, unsigned int out) {
  return strm->avail_in != in || strm->avail_out != out;
}

// A stream that the library has set up (never one whose initialisation
// failed).
bool ready(const z_stream* strm) { return strm && strm->workspace && strm->state; }

}  // namespace

int zlib_inflate_workspacesize() { return static_cast<int>(HEADER_BYTES + STATE_BYTES + WINDOW_BYTES); }

int zlib_inflateInit2(z_stream* strm, int window_bits) {
  if (!strm || !strm->workspace) return Z_STREAM_ERROR;
  strm->state = nullptr;  // until the library has set the stream up
  auto* ws = workspace_of(strm);
  ws->size = STATE_BYTES + WINDOW_BYTES;
  ws->used = 0;
  ws->raw = window_bits < 0;
  ws->at_start = true;
  strm->zalloc = workspace_alloc;
  strm->zfree = workspace_free;
  return inflateInit2_(strm, window_bits, ZLIB_BINDING_VERSION, static_cast<int>(sizeof(z_stream)));
}

// Decodes block by block (Z_BLOCK) for the flushing modes, so that the
// library's data_type tells after every call whether the decoder stopped at
// a block boundary; the output is the same as in one call. Z_FINISH, Z_BLOCK
// and Z_TREES go to the library as they are.
int zlib_inflate(z_stream* strm, int flush) {
  if (!ready(strm)) return Z_STREAM_ERROR;
  workspace_of(strm)->at_start = false;
  if (flush == Z_FINISH || flush == Z_BLOCK || flush > Z_BLOCK) return inflate(strm, flush);

  bool any = false;
  for (;;) {
    unsigned int in = strm->avail_in, out = strm->avail_out;
    int ret = inflate(strm, Z_BLOCK);
    bool moved = progressed(strm, in, out);
    any = any || moved;
    if (ret != Z_OK || !moved) return (ret == Z_BUF_ERROR && any) ? Z_OK : ret;
    if (!(strm->data_type & DATA_TYPE_BLOCK_BOUNDARY)) return Z_OK;
    // After the last block one more call ends the stream; after another
    // block the decoder goes on only while it has input and room.
    if (!(strm->data_type & DATA_TYPE_LAST_BLOCK) && (!strm->avail_in || !strm->avail_out)) return Z_OK;
  }
}

int zlib_inflateEnd(z_stream* strm) { return ready(strm) ? inflateEnd(strm) : Z_STREAM_ERROR; }

int zlib_inflateReset(z_stream* strm) {
  if (!ready(strm)) return Z_STREAM_ERROR;
  workspace_of(strm)->at_start = true;
  return inflateReset(strm);
}

// For a raw stream the library's inflateSetDictionary appends to the
// decoder's window exactly as decoded output would be appended, at any
// point of the stream; so the bytes go into the history through it, and the
// totals, the Adler-32 and the input position are moved on here.
int zlib_inflateIncomp(z_stream* strm) {
  if (!ready(strm)) return Z_STREAM_ERROR;
  inflate_workspace* ws = workspace_of(strm);
  if (!ws->raw) return Z_DATA_ERROR;
  if (!ws->at_start && !(strm->data_type & DATA_TYPE_BLOCK_BOUNDARY)) return Z_DATA_ERROR;

  unsigned int n = strm->avail_in;
  if (n) {
    int ret = inflateSetDictionary(strm, strm->next_in, n);
    if (ret != Z_OK) return ret;
  }
  strm->adler = adler32(strm->adler, strm->next_in, n);
  strm->total_in += n;
  strm->total_out += n;
  if (strm->next_in) strm->next_in += n;
  strm->avail_in = 0;
  return Z_OK;
}

int zlib_inflate_blob(void* out, unsigned int out_size, const void* in, unsigned int in_len) {
  auto* strm = static_cast<z_stream*>(kzalloc(sizeof(z_stream), GFP_KERNEL));
  void* work = strm ? kmalloc(static_cast<size_t>(zlib_inflate_workspacesize()), GFP_KERNEL) : nullptr;
  if (!work) {
    kfree(strm);
    return -ENOMEM;
  }
  strm->workspace = work;
  strm->next_in = static_cast<const u8*>(in);
  strm->avail_in = in_len;
  strm->next_out = static_cast<u8*>(out);
  strm->avail_out = out_size;

  int result = -EINVAL;
  if (zlib_inflateInit2(strm, -MAX_WBITS) == Z_OK) {
    if (zlib_inflate(strm, Z_FINISH) == Z_STREAM_END) result = static_cast<int>(out_size - strm->avail_out);
    zlib_inflateEnd(strm);
  }
  kfree(work);
  kfree(strm);
  return result;
}

}  // namespace zelvo
