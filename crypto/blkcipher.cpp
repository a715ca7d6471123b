// Synchronous block-cipher transforms: the kind table, key setting, and
// the walk over source and destination scatter lists.
#include "internal.h"

#include <zelvo/bug.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// IVs above this are refused: the walk copies them onto bounce buffers.
constexpr unsigned int MAX_IVSIZE = PAGE_SIZE / 8;

template <typename T> T* align_ptr(T* p, uintptr_t alignmask) {
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + alignmask) & ~alignmask);
}
inline unsigned int align_up(unsigned int n, unsigned int alignmask) { return (n + alignmask) & ~alignmask; }
inline bool misaligned(const void* p, u32 alignmask) { return reinterpret_cast<uintptr_t>(p) & alignmask; }

// ---- Keys ---------------------------------------------------------------------------

int setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen) {
  blkcipher_alg* cipher = &tfm->alg->blkcipher;
  if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
    tfm->flags |= RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  return crypto_setkey_aligned(key, keylen, crypto_tfm_alg_alignmask(tfm), GFP_ATOMIC,
                               [&](const u8* k) { return cipher->setkey(tfm, k, keylen); });
}

// ---- Kind table -----------------------------------------------------------------------

bool exact_kind(u32 mask) { return (mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK; }

unsigned int crypto_blkcipher_ctxsize(crypto_alg* alg, u32 type, u32 mask) {
  unsigned int len = alg->ctxsize;
  if (exact_kind(mask) && alg->blkcipher.ivsize) {
    len = align_up(len, alg->alignmask);
    len += alg->blkcipher.ivsize;
  }
  return len;
}

// Internal: the fast chunk's pages are mapped.
constexpr u32 BLKCIPHER_WALK_MAPPED = 0x10;

int crypto_init_blkcipher_ops(crypto_tfm* tfm, u32 type, u32 mask) {
  blkcipher_tfm* crt = &tfm->crt.blkcipher;
  blkcipher_alg* alg = &tfm->alg->blkcipher;
  if (alg->ivsize > MAX_IVSIZE) return -EINVAL;
  // Under a looser mask than the exact kind: the asynchronous view.
  if (!exact_kind(mask)) {
    crypto_ablkcipher_view(tfm, async_setkey, async_encrypt, async_decrypt, alg->ivsize);
    return 0;
  }
  u32 alignmask = tfm->alg->alignmask;
  crt->setkey = setkey;
  crt->encrypt = alg->encrypt;
  crt->decrypt = alg->decrypt;
  auto* ctx = align_ptr(static_cast<u8*>(crypto_tfm_ctx(tfm)), alignmask);
  crt->iv = ctx + align_up(tfm->alg->ctxsize, alignmask);
  return 0;
}

void crypto_blkcipher_show(seq_file* m, crypto_alg* alg) {
  seq_printf(m, "type         : blkcipher\n");
  seq_printf(m, "blocksize    : %u\n", alg->blocksize);
  seq_printf(m, "min keysize  : %u\n", alg->blkcipher.min_keysize);
  seq_printf(m, "max keysize  : %u\n", alg->blkcipher.max_keysize);
  seq_printf(m, "ivsize       : %u\n", alg->blkcipher.ivsize);
  seq_printf(m, "geniv        : %s\n", alg->blkcipher.geniv ? alg->blkcipher.geniv : "<default>");
}

// ---- Walk -----------------------------------------------------------------------------

int blkcipher_walk_next(blkcipher_desc* desc, blkcipher_walk* walk);

unsigned int clamp_to_page(const scatter_walk* w, unsigned int n) {
  unsigned int len = scatterwalk_pagelen(w);
  return n < len ? n : len;
}

// The IV goes to an aligned copy after room for the bounced unit.
int blkcipher_copy_iv(blkcipher_walk* walk, crypto_blkcipher* tfm, u32 alignmask) {
  u8* iv = crypto_walk_copy_iv(&walk->buffer, walk->iv, walk->block_size, crypto_blkcipher_ivsize(tfm), alignmask);
  if (!iv) return -ENOMEM;
  walk->iv = iv;
  return 0;
}

bool walk_phys(const blkcipher_walk* walk) { return walk->flags & BLKCIPHER_WALK_PHYS; }

// A physical walk describes a bounced chunk by its page and offset.
void blkcipher_phys_of_addr(blkcipher_walk* walk) {
  if (!walk_phys(walk)) return;
  walk->src.phys = {virt_to_page(walk->src.addr), offset_in_page(walk->src.addr)};
  walk->dst.phys = {virt_to_page(walk->dst.addr), offset_in_page(walk->dst.addr)};
}

int blkcipher_walk_first(blkcipher_desc* desc, blkcipher_walk* walk) {
  if (in_irq()) {
    WARN_ON_ONCE(true);
    return -EDEADLK;
  }
  walk->nbytes = walk->total;
  walk->buffer = nullptr;
  walk->page = nullptr;
  walk->iv = static_cast<u8*>(desc->info);
  if (!walk->total) return 0;
  u32 alignmask = crypto_blkcipher_alignmask(desc->tfm);
  if (misaligned(walk->iv, alignmask)) {
    int err = blkcipher_copy_iv(walk, desc->tfm, alignmask);
    if (err) return err;
  }
  scatterwalk_start(&walk->in, walk->in.sg);
  scatterwalk_start(&walk->out, walk->out.sg);
  return blkcipher_walk_next(desc, walk);
}

// One unit split between pages or entries: bounced through two aligned
// spots of the small buffer (or the page).
int blkcipher_next_slow(blkcipher_desc* desc, blkcipher_walk* walk, unsigned int bsize, u32 alignmask) {
  unsigned int aligned_bsize = align_up(bsize, alignmask);
  if (!walk->buffer) walk->buffer = walk->page;
  if (!walk->buffer) {
    walk->buffer = static_cast<u8*>(kmalloc(aligned_bsize * 3 + alignmask, GFP_ATOMIC));
    if (!walk->buffer) return blkcipher_walk_done(desc, walk, -ENOMEM);
  }
  // Neither spot straddles a page (three aligned units leave room for that).
  walk->dst.addr = crypto_walk_spot(align_ptr(walk->buffer, alignmask), bsize);
  walk->src.addr = crypto_walk_spot(walk->dst.addr + aligned_bsize, bsize);
  scatterwalk_copychunks(walk->src.addr, &walk->in, bsize, 0);
  walk->nbytes = bsize;
  walk->flags |= BLKCIPHER_WALK_SLOW;
  blkcipher_phys_of_addr(walk);
  return 0;
}

// Misaligned data: the chunk is processed in the bounce page.
int blkcipher_next_copy(blkcipher_walk* walk) {
  void* src = scatterwalk_map(&walk->in);
  memcpy(walk->page, src, walk->nbytes);
  scatterwalk_unmap(src);
  walk->src.addr = walk->page;
  walk->dst.addr = walk->page;
  blkcipher_phys_of_addr(walk);
  return 0;
}

void phys_of_walk(page** pg, unsigned int* offset, const scatter_walk* w) {
  *pg = sg_page(w->sg) + (w->offset >> PAGE_SHIFT);
  *offset = w->offset & (PAGE_SIZE - 1);
}

int blkcipher_next_fast(blkcipher_walk* walk) {
  if (walk_phys(walk)) {
    // Nothing is mapped: the algorithm gets the pages themselves.
    phys_of_walk(&walk->src.phys.page, &walk->src.phys.offset, &walk->in);
    phys_of_walk(&walk->dst.phys.page, &walk->dst.phys.offset, &walk->out);
    walk->src.addr = walk->dst.addr = nullptr;
    return 0;
  }
  walk->src.addr = static_cast<u8*>(scatterwalk_map(&walk->in));
  u8* dst = static_cast<u8*>(scatterwalk_map(&walk->out));
  if (dst == walk->src.addr) {
    scatterwalk_unmap(dst);
  } else {
    walk->flags |= BLKCIPHER_WALK_DIFF;
  }
  walk->dst.addr = dst;
  walk->flags |= BLKCIPHER_WALK_MAPPED;
  return 0;
}

int blkcipher_walk_next(blkcipher_desc* desc, blkcipher_walk* walk) {
  u32 alignmask = crypto_blkcipher_alignmask(desc->tfm);
  unsigned int n = walk->total;
  if (n < crypto_blkcipher_blocksize(desc->tfm)) {
    desc->flags |= RES_BAD_BLOCK_LEN;
    return blkcipher_walk_done(desc, walk, -EINVAL);
  }
  walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
  if ((walk->in.offset & alignmask) || (walk->out.offset & alignmask)) {
    walk->flags |= BLKCIPHER_WALK_COPY;
    if (!walk->page) {
      walk->page = reinterpret_cast<u8*>(__get_free_page(GFP_ATOMIC));
      // Without a page the walk goes on unit by unit through the small buffer.
      if (!walk->page) n = 0;
    }
  }
  // The unit is taken from what is left, not from n, so that a walk
  // without its bounce page still moves on a unit at a time.
  unsigned int bsize = walk->block_size < walk->total ? walk->block_size : walk->total;
  n = clamp_to_page(&walk->in, n);
  n = clamp_to_page(&walk->out, n);
  if (n < bsize) return blkcipher_next_slow(desc, walk, bsize, alignmask);
  walk->nbytes = n;
  if (walk->flags & BLKCIPHER_WALK_COPY) return blkcipher_next_copy(walk);
  return blkcipher_next_fast(walk);
}

void blkcipher_unmap(blkcipher_walk* walk) {
  if (!(walk->flags & BLKCIPHER_WALK_MAPPED)) return;
  if (walk->flags & BLKCIPHER_WALK_DIFF) scatterwalk_unmap(walk->dst.addr);
  scatterwalk_unmap(walk->src.addr);
  walk->flags &= ~BLKCIPHER_WALK_MAPPED;
}

unsigned int blkcipher_done_slow(blkcipher_walk* walk, unsigned int bsize) {
  scatterwalk_copychunks(walk->dst.addr, &walk->out, bsize, 1);
  return bsize;
}

unsigned int blkcipher_done_fast(blkcipher_walk* walk, unsigned int n) {
  if (walk->flags & BLKCIPHER_WALK_COPY) {
    void* dst = scatterwalk_map(&walk->out);
    memcpy(dst, walk->page, n);
    scatterwalk_unmap(dst);
  } else {
    blkcipher_unmap(walk);
  }
  walk->in.offset += n;
  walk->out.offset += n;
  return n;
}

int blkcipher_walk_first_with(blkcipher_desc* desc, blkcipher_walk* walk, unsigned int block_size) {
  walk->flags &= ~BLKCIPHER_WALK_PHYS;
  walk->block_size = block_size;
  return blkcipher_walk_first(desc, walk);
}

}  // namespace

u8* crypto_walk_copy_iv(u8** buffer, const void* iv, unsigned int bsize, unsigned int ivsize, u32 alignmask) {
  unsigned int aligned_bs = align_up(bsize, alignmask);
  *buffer = static_cast<u8*>(kmalloc(aligned_bs * 3 + align_up(ivsize, alignmask) + alignmask, GFP_ATOMIC));
  if (!*buffer) return nullptr;
  u8* copy = align_ptr(*buffer, alignmask) + 3 * aligned_bs;
  memcpy(copy, iv, ivsize);
  return copy;
}

int async_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen) {
  return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

namespace {

int async_crypt(ablkcipher_request* req, bool enc) {
  crypto_tfm* tfm = req->base.tfm;
  blkcipher_desc desc = {.tfm = __crypto_blkcipher_cast(tfm), .info = req->info, .flags = req->base.flags};
  blkcipher_alg* alg = &tfm->alg->blkcipher;
  return (enc ? alg->encrypt : alg->decrypt)(&desc, req->dst, req->src, req->nbytes);
}

}  // namespace

int async_encrypt(ablkcipher_request* req) { return async_crypt(req, true); }
int async_decrypt(ablkcipher_request* req) { return async_crypt(req, false); }

const crypto_type crypto_blkcipher_type = {
    .ctxsize = crypto_blkcipher_ctxsize,
    .extsize = nullptr,
    .init = crypto_init_blkcipher_ops,
    .init_tfm = nullptr,
    .show = crypto_blkcipher_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_BLKCIPHER,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

void crypto_blkcipher_set_iv(crypto_blkcipher* tfm, const u8* src, unsigned int len) {
  memcpy(crypto_blkcipher_crt(tfm)->iv, src, len);
}

void crypto_blkcipher_get_iv(crypto_blkcipher* tfm, u8* dst, unsigned int len) {
  memcpy(dst, crypto_blkcipher_crt(tfm)->iv, len);
}

int blkcipher_walk_virt(blkcipher_desc* desc, blkcipher_walk* walk) {
  return blkcipher_walk_first_with(desc, walk, crypto_blkcipher_blocksize(desc->tfm));
}

int blkcipher_walk_virt_block(blkcipher_desc* desc, blkcipher_walk* walk, unsigned int blocksize) {
  return blkcipher_walk_first_with(desc, walk, blocksize);
}

int blkcipher_walk_phys(blkcipher_desc* desc, blkcipher_walk* walk) {
  walk->flags |= BLKCIPHER_WALK_PHYS;
  walk->block_size = crypto_blkcipher_blocksize(desc->tfm);
  return blkcipher_walk_first(desc, walk);
}

int blkcipher_walk_done(blkcipher_desc* desc, blkcipher_walk* walk, int err) {
  unsigned int nbytes = 0;
  // An algorithm that fails a chunk leaves its pages mapped.
  if (err < 0) blkcipher_unmap(walk);
  if (err >= 0) {
    unsigned int n = walk->nbytes - static_cast<unsigned int>(err);
    bool ok = true;
    if (!(walk->flags & BLKCIPHER_WALK_SLOW)) {
      n = blkcipher_done_fast(walk, n);
    } else if (err) {
      WARN_ON(true);  // a bounced unit must be processed whole
      err = -EINVAL;
      ok = false;
    } else {
      n = blkcipher_done_slow(walk, n);
    }
    if (ok) {
      nbytes = walk->total - n;
      err = 0;
    }
  }
  if (err >= 0 || !(walk->flags & BLKCIPHER_WALK_SLOW)) {
    scatterwalk_done(&walk->in, 0, static_cast<int>(nbytes));
    scatterwalk_done(&walk->out, 1, static_cast<int>(nbytes));
  }
  walk->total = nbytes;
  walk->nbytes = nbytes;
  if (nbytes) {
    if (desc->flags & REQ_MAY_SLEEP) cond_resched();
    return blkcipher_walk_next(desc, walk);
  }
  if (walk->iv && walk->iv != desc->info) memcpy(desc->info, walk->iv, crypto_blkcipher_ivsize(desc->tfm));
  if (walk->buffer != walk->page) kfree(walk->buffer);
  if (walk->page) free_page(reinterpret_cast<unsigned long>(walk->page));
  walk->buffer = nullptr;
  walk->page = nullptr;
  return err;
}

}  // namespace zelvo
