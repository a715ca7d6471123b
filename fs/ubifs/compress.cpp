// Compressors: the crypto API's "lzo" and "deflate" behind the on-flash
// compression types, and the stored-as-is type 0.
#include <zelvo/crypto.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

mutex lzo_mutex;
mutex deflate_mutex;
mutex inflate_mutex;

ubifs_compressor none_compr = {UBIFS_COMPR_NONE, nullptr, nullptr, nullptr, "none", ""};
ubifs_compressor lzo_compr = {UBIFS_COMPR_LZO, nullptr, &lzo_mutex, nullptr, "lzo", "lzo"};
ubifs_compressor zlib_compr = {UBIFS_COMPR_ZLIB, nullptr, &deflate_mutex, &inflate_mutex, "zlib", "deflate"};

int compr_init(ubifs_compressor* compr) {
  if (compr->capi_name && *compr->capi_name) {
    compr->cc = crypto_alloc_comp(compr->capi_name, 0, 0);
    if (IS_ERR(compr->cc)) {
      long err = PTR_ERR(compr->cc);
      ubifs_err("cannot initialize compressor %s, error %ld", compr->name, err);
      compr->cc = nullptr;
      return static_cast<int>(err);
    }
  }
  ubifs_compressors[compr->compr_type] = compr;
  return 0;
}

void compr_exit(ubifs_compressor* compr) {
  if (compr->cc) crypto_free_comp(compr->cc);
  compr->cc = nullptr;
}

}  // namespace

ubifs_compressor* ubifs_compressors[UBIFS_COMPR_TYPES_CNT];

const char* ubifs_compr_name(int compr_type) {
  static const char* const names[UBIFS_COMPR_TYPES_CNT] = {"none", "lzo", "zlib"};
  if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT) return "unknown";
  return names[compr_type];
}

int ubifs_compressors_init() {
  int err = compr_init(&lzo_compr);
  if (err) return err;
  err = compr_init(&zlib_compr);
  if (err) {
    compr_exit(&lzo_compr);
    ubifs_compressors[UBIFS_COMPR_LZO] = nullptr;
    return err;
  }
  ubifs_compressors[UBIFS_COMPR_NONE] = &none_compr;
  return 0;
}

void ubifs_compressors_exit() {
  compr_exit(&lzo_compr);
  compr_exit(&zlib_compr);
}

void ubifs_compress(const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type) {
  ubifs_compressor* compr = ubifs_compr_present(*compr_type) ? ubifs_compressors[*compr_type] : nullptr;
  if (*compr_type != UBIFS_COMPR_NONE && compr && compr->cc && in_len >= UBIFS_MIN_COMPR_LEN) {
    unsigned int len = static_cast<unsigned int>(*out_len);
    if (compr->comp_mutex) mutex_lock(compr->comp_mutex);
    int err = crypto_comp_compress(compr->cc, static_cast<const u8*>(in_buf), static_cast<unsigned int>(in_len),
                                   static_cast<u8*>(out_buf), &len);
    if (compr->comp_mutex) mutex_unlock(compr->comp_mutex);
    if (err) {
      ubifs_warn("cannot compress %d bytes, compressor %s, error %d, leave data uncompressed", in_len, compr->name,
                 err);
    } else if (in_len - static_cast<int>(len) >= UBIFS_MIN_COMPRESS_DIFF) {
      *out_len = static_cast<int>(len);
      return;
    }
  }
  memcpy(out_buf, in_buf, static_cast<size_t>(in_len));
  *out_len = in_len;
  *compr_type = UBIFS_COMPR_NONE;
}

int ubifs_decompress(const void* in_buf, int in_len, void* out_buf, int* out_len, int compr_type) {
  if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT) {
    ubifs_err("invalid compression type %d", compr_type);
    return -EINVAL;
  }
  ubifs_compressor* compr = ubifs_compressors[compr_type];
  if (!compr || !compr->capi_name) {
    ubifs_err("%s compression is not compiled in", ubifs_compr_name(compr_type));
    return -EINVAL;
  }
  if (compr_type == UBIFS_COMPR_NONE) {
    if (in_len > *out_len) return -EINVAL;
    memcpy(out_buf, in_buf, static_cast<size_t>(in_len));
    *out_len = in_len;
    return 0;
  }
  unsigned int len = static_cast<unsigned int>(*out_len);
  if (compr->decomp_mutex) mutex_lock(compr->decomp_mutex);
  int err = crypto_comp_decompress(compr->cc, static_cast<const u8*>(in_buf), static_cast<unsigned int>(in_len),
                                   static_cast<u8*>(out_buf), &len);
  if (compr->decomp_mutex) mutex_unlock(compr->decomp_mutex);
  if (err) {
    ubifs_err("cannot decompress %d bytes, compressor %s, error %d", in_len, compr->name, err);
    return err;
  }
  *out_len = static_cast<int>(len);
  return 0;
}

}  // namespace zelvo
