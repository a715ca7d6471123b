// The walk of asynchronous block-cipher drivers: source and destination
// handed out as pages and offsets for a device to read and write. Units
// split between pages or entries, and misaligned positions, are bounced
// through buffers of their own that are written out only once the
// driver's hardware is done with them.
#include "internal.h"

#include <zelvo/bug.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// A bounced unit waiting for the hardware: where it goes, and its bytes.
struct ablkcipher_buffer {
  list_head entry;
  scatter_walk dst;
  unsigned int len;
  u8* data;
};

inline unsigned int align_up(unsigned int n, unsigned int alignmask) { return (n + alignmask) & ~alignmask; }
inline bool misaligned(u32 offset, u32 alignmask) { return offset & alignmask; }

unsigned int clamp_to_page(const scatter_walk* w, unsigned int n) {
  unsigned int len = scatterwalk_pagelen(w);
  return n < len ? n : len;
}

void phys_of_walk(page** pg, unsigned int* offset, const scatter_walk* w) {
  *pg = sg_page(w->sg) + (w->offset >> PAGE_SHIFT);
  *offset = w->offset & (PAGE_SIZE - 1);
}

int ablkcipher_walk_next(ablkcipher_request* req, ablkcipher_walk* walk);

// One unit in a buffer of its own, queued with the current destination.
int ablkcipher_next_slow(ablkcipher_request* req, ablkcipher_walk* walk, unsigned int bsize, u32 alignmask) {
  unsigned int aligned_bsize = align_up(bsize, alignmask);
  unsigned int n = aligned_bsize * 3 + alignmask;
  auto* p = static_cast<ablkcipher_buffer*>(kmalloc(sizeof(ablkcipher_buffer) + n, GFP_ATOMIC));
  if (!p) return ablkcipher_walk_done(req, walk, -ENOMEM);
  u8* start = crypto_align_ptr(reinterpret_cast<u8*>(p + 1), alignmask);
  p->data = crypto_walk_spot(start, bsize);
  p->len = bsize;
  scatterwalk_copychunks(p->data, &walk->in, bsize, 0);
  p->dst = walk->out;
  list_add_tail(&p->entry, &walk->buffers);
  walk->src.page = walk->dst.page = virt_to_page(p->data);
  walk->src.offset = walk->dst.offset = offset_in_page(p->data);
  walk->nbytes = bsize;
  walk->flags |= ABLKCIPHER_WALK_SLOW;
  return 0;
}

int ablkcipher_walk_next(ablkcipher_request* req, ablkcipher_walk* walk) {
  crypto_ablkcipher* tfm = crypto_ablkcipher_reqtfm(req);
  u32 alignmask = crypto_ablkcipher_alignmask(tfm);
  if (walk->total < crypto_ablkcipher_blocksize(tfm)) {
    req->base.flags |= RES_BAD_BLOCK_LEN;
    return ablkcipher_walk_done(req, walk, -EINVAL);
  }
  walk->flags &= ~ABLKCIPHER_WALK_SLOW;
  unsigned int bsize = walk->block_size < walk->total ? walk->block_size : walk->total;
  unsigned int n = clamp_to_page(&walk->out, clamp_to_page(&walk->in, walk->total));
  if (n < bsize || misaligned(walk->in.offset, alignmask) || misaligned(walk->out.offset, alignmask))
    return ablkcipher_next_slow(req, walk, bsize, alignmask);
  phys_of_walk(&walk->src.page, &walk->src.offset, &walk->in);
  phys_of_walk(&walk->dst.page, &walk->dst.offset, &walk->out);
  walk->nbytes = n;
  return 0;
}

// Moves the destination walk past a bounced unit; its bytes are written
// there later, from the queued buffer.
void ablkcipher_skip_out(ablkcipher_walk* walk, unsigned int n) {
  for (;;) {
    unsigned int len = clamp_to_page(&walk->out, n);
    walk->out.offset += len;
    n -= len;
    if (!n) return;
    scatterwalk_done(&walk->out, 0, 1);
  }
}

}  // namespace

int ablkcipher_walk_phys(ablkcipher_request* req, ablkcipher_walk* walk) {
  crypto_ablkcipher* tfm = crypto_ablkcipher_reqtfm(req);
  if (in_irq()) {
    WARN_ON_ONCE(true);
    return -EDEADLK;
  }
  walk->block_size = crypto_ablkcipher_blocksize(tfm);
  walk->nbytes = walk->total;
  walk->iv = static_cast<u8*>(req->info);
  walk->iv_buffer = nullptr;
  walk->flags = 0;
  if (!walk->total) return 0;
  u32 alignmask = crypto_ablkcipher_alignmask(tfm);
  if (reinterpret_cast<uintptr_t>(walk->iv) & alignmask) {
    u8* iv = crypto_walk_copy_iv(&walk->iv_buffer, walk->iv, walk->block_size, crypto_ablkcipher_ivsize(tfm),
                                 alignmask);
    if (!iv) return -ENOMEM;
    walk->iv = iv;
  }
  scatterwalk_start(&walk->in, walk->in.sg);
  scatterwalk_start(&walk->out, walk->out.sg);
  return ablkcipher_walk_next(req, walk);
}

int ablkcipher_walk_done(ablkcipher_request* req, ablkcipher_walk* walk, int err) {
  unsigned int nbytes = 0;
  if (err >= 0) {
    unsigned int n = walk->nbytes - static_cast<unsigned int>(err);
    if (!(walk->flags & ABLKCIPHER_WALK_SLOW)) {
      walk->in.offset += n;
      walk->out.offset += n;
      nbytes = walk->total - n;
      err = 0;
    } else if (err) {
      WARN_ON(true);  // a bounced unit must be processed whole
      err = -EINVAL;
    } else {
      ablkcipher_skip_out(walk, n);  // the source walk moved when the unit was copied
      nbytes = walk->total - n;
    }
  }
  scatterwalk_done(&walk->in, 0, static_cast<int>(nbytes));
  scatterwalk_done(&walk->out, 1, static_cast<int>(nbytes));
  walk->total = nbytes;
  walk->nbytes = nbytes;
  if (nbytes) {
    if (req->base.flags & REQ_MAY_SLEEP) cond_resched();
    return ablkcipher_walk_next(req, walk);
  }
  if (walk->iv != req->info) memcpy(req->info, walk->iv, crypto_ablkcipher_ivsize(crypto_ablkcipher_reqtfm(req)));
  kfree(walk->iv_buffer);
  walk->iv_buffer = nullptr;
  return err;
}

void __ablkcipher_walk_complete(ablkcipher_walk* walk) {
  ablkcipher_buffer *p, *tmp;
  list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
    scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
    scatterwalk_done(&p->dst, 1, 0);
    list_del(&p->entry);
    kfree(p);
  }
}

}  // namespace zelvo
