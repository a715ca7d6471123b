// Single-block cipher transforms: key checks and copies of misaligned keys
// and blocks for algorithms that need aligned memory.
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

bool misaligned(const void* p, u32 alignmask) { return reinterpret_cast<uintptr_t>(p) & alignmask; }

template <typename T> T* align_up(T* p, u32 alignmask) {
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + alignmask) & ~uintptr_t{alignmask});
}

int setkey_unaligned(crypto_tfm* tfm, const u8* key, unsigned int keylen) {
  cipher_alg* cia = &tfm->alg->cipher;
  u32 alignmask = crypto_tfm_alg_alignmask(tfm);
  unsigned int absize = keylen + alignmask;
  // Without sleeping, so that keys can be set from any context.
  auto* buffer = static_cast<u8*>(kmalloc(absize, GFP_ATOMIC));
  if (!buffer) return -ENOMEM;
  u8* aligned = align_up(buffer, alignmask);
  memcpy(aligned, key, keylen);
  int ret = cia->setkey(tfm, aligned, keylen);
  memzero_explicit(buffer, absize);
  kfree(buffer);
  return ret;
}

int setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen) {
  cipher_alg* cia = &tfm->alg->cipher;
  tfm->flags &= ~CRYPTO_TFM_RES_MASK;
  if (keylen < cia->min_keysize || keylen > cia->max_keysize) {
    tfm->flags |= RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  if (misaligned(key, crypto_tfm_alg_alignmask(tfm))) return setkey_unaligned(tfm, key, keylen);
  return cia->setkey(tfm, key, keylen);
}

// Runs one block through an aligned buffer on the stack when either end is
// misaligned.
void cipher_crypt_unaligned(void (*fn)(crypto_tfm*, u8*, const u8*), crypto_tfm* tfm, u8* dst, const u8* src) {
  u32 alignmask = crypto_tfm_alg_alignmask(tfm);
  unsigned int size = crypto_tfm_alg_blocksize(tfm);
  if (!misaligned(dst, alignmask) && !misaligned(src, alignmask)) {
    fn(tfm, dst, src);
    return;
  }
  u8 buffer[MAX_CIPHER_BLOCKSIZE + 64];
  u8* tmp = align_up(buffer, alignmask);
  memcpy(tmp, src, size);
  fn(tfm, tmp, tmp);
  memcpy(dst, tmp, size);
}

void encrypt_unaligned(crypto_tfm* tfm, u8* dst, const u8* src) {
  cipher_crypt_unaligned(tfm->alg->cipher.encrypt, tfm, dst, src);
}

void decrypt_unaligned(crypto_tfm* tfm, u8* dst, const u8* src) {
  cipher_crypt_unaligned(tfm->alg->cipher.decrypt, tfm, dst, src);
}

}  // namespace

int crypto_init_cipher_ops(crypto_tfm* tfm) {
  cipher_tfm* ops = &tfm->crt.cipher;
  cipher_alg* cipher = &tfm->alg->cipher;
  // The stack buffer of the unaligned path covers alignments up to 64 bytes.
  if (crypto_tfm_alg_alignmask(tfm) >= 64) return -EINVAL;
  ops->setkey = setkey;
  bool direct = !crypto_tfm_alg_alignmask(tfm);
  ops->encrypt_one = direct ? cipher->encrypt : encrypt_unaligned;
  ops->decrypt_one = direct ? cipher->decrypt : decrypt_unaligned;
  return 0;
}

void crypto_exit_cipher_ops(crypto_tfm* tfm) {}

}  // namespace zelvo
