// Synchronous block ciphers (blkcipher): a keyed cipher mode that runs a
// whole message held in scatter lists, with an IV, to completion in the
// caller; and the walk that hands an algorithm its data in aligned,
// page-bounded chunks.
#pragma once

#include <zelvo/crypto_algapi.h>

namespace zelvo {

struct crypto_blkcipher {
  crypto_tfm base;
};

// Caller-owned description of one call.
struct blkcipher_desc {
  crypto_blkcipher* tfm;
  void* info;  // the IV; holds the chaining value when the call ends
  u32 flags;   // request bits; REQ_MAY_SLEEP allows rescheduling between chunks
};

extern const crypto_type crypto_blkcipher_type;

inline crypto_tfm* crypto_blkcipher_tfm(crypto_blkcipher* tfm) { return &tfm->base; }
inline crypto_blkcipher* __crypto_blkcipher_cast(crypto_tfm* tfm) { return reinterpret_cast<crypto_blkcipher*>(tfm); }
inline blkcipher_tfm* crypto_blkcipher_crt(crypto_blkcipher* tfm) { return &tfm->base.crt.blkcipher; }
inline blkcipher_alg* crypto_blkcipher_alg(crypto_blkcipher* tfm) { return &tfm->base.alg->blkcipher; }
inline unsigned int crypto_blkcipher_ivsize(crypto_blkcipher* tfm) { return crypto_blkcipher_alg(tfm)->ivsize; }
inline unsigned int crypto_blkcipher_blocksize(crypto_blkcipher* tfm) { return tfm->base.alg->blocksize; }
inline unsigned int crypto_blkcipher_alignmask(crypto_blkcipher* tfm) { return tfm->base.alg->alignmask; }
inline u32 crypto_blkcipher_get_flags(crypto_blkcipher* tfm) { return tfm->base.flags; }
inline void crypto_blkcipher_set_flags(crypto_blkcipher* tfm, u32 flags) { tfm->base.flags |= flags; }
inline void crypto_blkcipher_clear_flags(crypto_blkcipher* tfm, u32 flags) { tfm->base.flags &= ~flags; }
inline void* crypto_blkcipher_ctx(crypto_blkcipher* tfm) { return crypto_tfm_ctx(&tfm->base); }

// A synchronous block cipher: the kind must be exactly blkcipher and the
// algorithm must not be asynchronous.
inline crypto_blkcipher* crypto_alloc_blkcipher(const char* name, u32 type, u32 mask) {
  type &= ~(CRYPTO_ALG_TYPE_MASK | F_ASYNC);
  type |= CRYPTO_ALG_TYPE_BLKCIPHER;
  mask |= CRYPTO_ALG_TYPE_MASK | F_ASYNC;
  return reinterpret_cast<crypto_blkcipher*>(crypto_alloc_base(name, type, mask));
}
inline void crypto_free_blkcipher(crypto_blkcipher* tfm) {
  if (tfm) crypto_free_tfm(crypto_blkcipher_tfm(tfm));
}
inline int crypto_blkcipher_setkey(crypto_blkcipher* tfm, const u8* key, unsigned int keylen) {
  return crypto_blkcipher_crt(tfm)->setkey(&tfm->base, key, keylen);
}
// With the transform's own IV slot.
inline int crypto_blkcipher_encrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
  return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
inline int crypto_blkcipher_decrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
  return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
// With the IV in desc->info.
inline int crypto_blkcipher_encrypt_iv(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
inline int crypto_blkcipher_decrypt_iv(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
void crypto_blkcipher_set_iv(crypto_blkcipher* tfm, const u8* src, unsigned int len);
void crypto_blkcipher_get_iv(crypto_blkcipher* tfm, u8* dst, unsigned int len);

// ---- The walk ---------------------------------------------------------------------

inline constexpr u32 BLKCIPHER_WALK_PHYS = 0x1;
inline constexpr u32 BLKCIPHER_WALK_SLOW = 0x2;
inline constexpr u32 BLKCIPHER_WALK_COPY = 0x4;
inline constexpr u32 BLKCIPHER_WALK_DIFF = 0x8;

struct blkcipher_walk {
  // A virtual walk hands out addresses; a physical one pages and offsets.
  struct {
    u8* addr;
    struct {
      struct page* page;
      unsigned int offset;
    } phys;
  } src, dst;
  scatter_walk in;
  unsigned int nbytes;  // bytes in the current chunk
  scatter_walk out;
  unsigned int total;  // bytes still to process, the current chunk included
  u8* page;            // one-page bounce buffer for misaligned data, or none
  u8* buffer;          // bounce buffer of split blocks and a misaligned IV, or none
  u8* iv;
  u32 flags;
  u32 block_size;
};

inline void blkcipher_walk_init(blkcipher_walk* walk, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  walk->in.sg = src;
  walk->out.sg = dst;
  walk->total = nbytes;
}

// Each returns the bytes of the next chunk at walk->src.addr, to be
// written to walk->dst.addr (0 at the end), or a negative error. The
// algorithm ends each chunk with blkcipher_walk_done and the count of bytes
// it left unprocessed.
int blkcipher_walk_virt(blkcipher_desc* desc, blkcipher_walk* walk);
int blkcipher_walk_virt_block(blkcipher_desc* desc, blkcipher_walk* walk, unsigned int blocksize);
// The same with the chunk at walk->src.phys, to be written to walk->dst.phys.
int blkcipher_walk_phys(blkcipher_desc* desc, blkcipher_walk* walk);
int blkcipher_walk_done(blkcipher_desc* desc, blkcipher_walk* walk, int err);

}  // namespace zelvo
