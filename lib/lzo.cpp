// LZO1X over the LZO library: the system's in the hosted build, the one
// built for the board with the image's flags in the target build.
#include <zelvo/lzo.h>

extern "C" {
int __lzo_init_v2(unsigned version, int s_short, int s_int, int s_long, int s_u32, int s_uint,
                             int s_dict, int s_charp, int s_voidp, int s_callback);
int lzo1x_1_compress(const unsigned char* src, unsigned long src_len, unsigned char* dst,
                                unsigned long* dst_len, void* wrkmem);
int lzo1x_decompress_safe(const unsigned char* src, unsigned long src_len, unsigned char* dst,
                                     unsigned long* dst_len, void* wrkmem);
}

namespace zelvo {

namespace {

// The interface version this binding follows; the library checks it and
// the sizes of the types it shares with its callers.
constexpr unsigned int LZO_BINDING_VERSION = 0x20a0;

bool lzo_ready() {
  static bool checked, ok;
  if (!checked) {
    int ptr = static_cast<int>(sizeof(void*));
    ok = ::__lzo_init_v2(LZO_BINDING_VERSION, static_cast<int>(sizeof(short)), static_cast<int>(sizeof(int)),
                         static_cast<int>(sizeof(long)), 4, static_cast<int>(sizeof(unsigned long)), ptr, ptr, ptr,
                         6 * ptr) == LZO_E_OK;
    checked = true;
  }
  return ok;
}

}  // namespace

int lzo1x_1_compress(const u8* src, size_t src_len, u8* dst, size_t* dst_len, void* wrkmem) {
  if (!lzo_ready()) return LZO_E_ERROR;
  unsigned long out = 0;
  int ret = ::lzo1x_1_compress(src, src_len, dst, &out, wrkmem);
  *dst_len = out;
  return ret;
}

int lzo1x_decompress_safe(const u8* src, size_t src_len, u8* dst, size_t* dst_len) {
  if (!lzo_ready()) return LZO_E_ERROR;
  unsigned long out = *dst_len;
  int ret = ::lzo1x_decompress_safe(src, src_len, dst, &out, nullptr);
  *dst_len = out;
  return ret;
}

}  // namespace zelvo
