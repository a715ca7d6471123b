// Asynchronous hash transforms: the kind table, native ahash algorithms,
// every shash algorithm seen through requests, results written to
// misaligned buffers, and the walk that feeds a scatter list to a hash.
#include "internal.h"

#include <zelvo/crypto_ahash.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

namespace zelvo {

// ---- The hash walk ------------------------------------------------------------------

namespace {

int hash_walk_next(crypto_hash_walk* walk) {
  unsigned int offset = walk->offset;
  unsigned int nbytes = PAGE_SIZE - offset;
  if (nbytes > walk->entrylen) nbytes = walk->entrylen;
  walk->data = static_cast<u8*>(page_address(walk->pg)) + offset;
  // A misaligned start is handed out up to the next aligned offset first.
  if (offset & walk->alignmask) {
    unsigned int unaligned = walk->alignmask + 1 - (offset & walk->alignmask);
    if (nbytes > unaligned) nbytes = unaligned;
  }
  walk->entrylen -= nbytes;
  return static_cast<int>(nbytes);
}

int hash_walk_new_entry(crypto_hash_walk* walk) {
  scatterlist* sg = walk->sg;
  walk->pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
  walk->offset = sg->offset & (PAGE_SIZE - 1);
  walk->entrylen = sg->length < walk->total ? sg->length : walk->total;
  walk->total -= walk->entrylen;
  return hash_walk_next(walk);
}

}  // namespace

int crypto_hash_walk_first(ahash_request* req, crypto_hash_walk* walk) {
  walk->total = req->nbytes;
  if (!walk->total) return 0;
  walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
  walk->sg = req->src;
  walk->flags = req->base.flags;
  return hash_walk_new_entry(walk);
}

int crypto_hash_walk_first_compat(hash_desc* hdesc, crypto_hash_walk* walk, scatterlist* sg, unsigned int len) {
  walk->total = len;
  if (!walk->total) return 0;
  walk->alignmask = crypto_hash_alignmask(hdesc->tfm);
  walk->sg = sg;
  walk->flags = hdesc->flags;
  return hash_walk_new_entry(walk);
}

int crypto_hash_walk_done(crypto_hash_walk* walk, int err) {
  unsigned int nbytes = walk->entrylen;
  if (nbytes && (walk->offset & walk->alignmask) && !err) {
    // The misaligned head is done: the rest of the page, from aligned.
    walk->offset = (walk->offset + walk->alignmask) & ~walk->alignmask;
    walk->data = static_cast<u8*>(page_address(walk->pg)) + walk->offset;
    unsigned int n = PAGE_SIZE - walk->offset;
    if (n > nbytes) n = nbytes;
    walk->entrylen -= n;
    return static_cast<int>(n);
  }
  if (walk->flags & REQ_MAY_SLEEP) cond_resched();
  if (err) return err;
  if (nbytes) {
    walk->offset = 0;
    walk->pg++;
    return hash_walk_next(walk);
  }
  if (!walk->total) return 0;
  walk->sg = sg_next(walk->sg);
  return hash_walk_new_entry(walk);
}

namespace {

bool hash_walk_last(const crypto_hash_walk* walk) { return !(walk->entrylen | walk->total); }

}  // namespace

// ---- shash through requests -----------------------------------------------------------

int shash_ahash_update(ahash_request* req, shash_desc* desc) {
  crypto_hash_walk walk;
  int nbytes;
  for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0; nbytes = crypto_hash_walk_done(&walk, nbytes))
    nbytes = crypto_shash_update(desc, walk.data, static_cast<unsigned int>(nbytes));
  return nbytes;
}

int shash_ahash_finup(ahash_request* req, shash_desc* desc) {
  crypto_hash_walk walk;
  int nbytes = crypto_hash_walk_first(req, &walk);
  if (!nbytes) return crypto_shash_final(desc, req->result);
  do {
    auto n = static_cast<unsigned int>(nbytes);
    nbytes = hash_walk_last(&walk) ? crypto_shash_finup(desc, walk.data, n, req->result)
                                   : crypto_shash_update(desc, walk.data, n);
    nbytes = crypto_hash_walk_done(&walk, nbytes);
  } while (nbytes > 0);
  return nbytes;
}

int shash_digest_first_page(shash_desc* desc, scatterlist* sg, unsigned int nbytes, u8* out) {
  unsigned int offset = sg->offset & (PAGE_SIZE - 1);
  unsigned int first = sg->length < PAGE_SIZE - offset ? sg->length : PAGE_SIZE - offset;
  // Strictly smaller: a request of exactly the first entry takes the walk.
  if (nbytes >= first) return 1;
  u8* data = static_cast<u8*>(page_address(sg_page(sg) + (sg->offset >> PAGE_SHIFT))) + offset;
  int err = crypto_shash_digest(desc, data, nbytes, out);
  if (desc->flags & REQ_MAY_SLEEP) cond_resched();
  return err;
}

// A request inside its first page and entry is hashed in one call.
int shash_ahash_digest(ahash_request* req, shash_desc* desc) {
  int err = shash_digest_first_page(desc, req->src, req->nbytes, req->result);
  if (err <= 0) return err;
  err = crypto_shash_init(desc);
  return err ? err : shash_ahash_finup(req, desc);
}

namespace {

crypto_shash* inner_shash(crypto_ahash* tfm) { return *static_cast<crypto_shash**>(crypto_ahash_ctx(tfm)); }

// The request context is an shash descriptor of the inner transform.
shash_desc* desc_of(ahash_request* req) {
  auto* desc = static_cast<shash_desc*>(ahash_request_ctx(req));
  desc->tfm = inner_shash(crypto_ahash_reqtfm(req));
  desc->flags = req->base.flags;
  return desc;
}

int shash_async_init(ahash_request* req) { return crypto_shash_init(desc_of(req)); }
int shash_async_update(ahash_request* req) {
  return shash_ahash_update(req, static_cast<shash_desc*>(ahash_request_ctx(req)));
}
int shash_async_final(ahash_request* req) {
  return crypto_shash_final(static_cast<shash_desc*>(ahash_request_ctx(req)), req->result);
}
int shash_async_finup(ahash_request* req) { return shash_ahash_finup(req, desc_of(req)); }
int shash_async_digest(ahash_request* req) { return shash_ahash_digest(req, desc_of(req)); }
int shash_async_export(ahash_request* req, void* out) {
  return crypto_shash_export(static_cast<shash_desc*>(ahash_request_ctx(req)), out);
}
int shash_async_import(ahash_request* req, const void* in) { return crypto_shash_import(desc_of(req), in); }
int shash_async_setkey(crypto_ahash* tfm, const u8* key, unsigned int keylen) {
  return crypto_shash_setkey(inner_shash(tfm), key, keylen);
}

void crypto_exit_shash_ops_async(crypto_tfm* tfm) { crypto_free_shash(inner_shash(__crypto_ahash_cast(tfm))); }

int crypto_init_shash_ops_async(crypto_tfm* tfm) {
  crypto_shash* shash = crypto_inner_shash(tfm->alg);
  if (IS_ERR(shash)) return static_cast<int>(PTR_ERR(shash));
  crypto_ahash* crt = __crypto_ahash_cast(tfm);
  *static_cast<crypto_shash**>(crypto_ahash_ctx(crt)) = shash;
  tfm->exit = crypto_exit_shash_ops_async;
  crt->init = shash_async_init;
  crt->update = shash_async_update;
  crt->final = shash_async_final;
  crt->finup = shash_async_finup;
  crt->digest = shash_async_digest;
  crt->setkey = shash_async_setkey;
  crt->export_ = shash_async_export;
  crt->import = shash_async_import;
  crt->reqsize = sizeof(shash_desc) + crypto_shash_descsize(shash);
  return 0;
}

// ---- Results in misaligned buffers ------------------------------------------------------

struct ahash_request_priv {
  crypto_completion_t complete;
  void* data;
  u8* result;
  // The record of an enclosing path: a misaligned finup of a native
  // algorithm without its own goes through both.
  void* outer;
  alignas(CRYPTO_MINALIGN) u8 ubuf[];
};

bool still_running(const ahash_request* req, int err) {
  return err == -EINPROGRESS || (err == -EBUSY && (req->base.flags & REQ_MAY_BACKLOG));
}

// Points the result at an aligned buffer of the private record and routes
// the completion through cplt.
int ahash_save_req(ahash_request* req, crypto_completion_t cplt) {
  crypto_ahash* tfm = crypto_ahash_reqtfm(req);
  unsigned int alignmask = crypto_ahash_alignmask(tfm);
  unsigned int size = sizeof(ahash_request_priv) + crypto_ahash_digestsize(tfm) + alignmask;
  auto* priv = static_cast<ahash_request_priv*>(
      kmalloc(size, (req->base.flags & REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC));
  if (!priv) return -ENOMEM;
  priv->result = req->result;
  priv->complete = req->base.complete;
  priv->data = req->base.data;
  priv->outer = req->priv;
  req->result = crypto_align_ptr(priv->ubuf, alignmask);
  req->base.complete = cplt;
  req->base.data = req;
  req->priv = priv;
  return 0;
}

// Copies the digest out on success and gives the caller its request back.
void ahash_restore_req(ahash_request* req, int err) {
  auto* priv = static_cast<ahash_request_priv*>(req->priv);
  unsigned int ds = crypto_ahash_digestsize(crypto_ahash_reqtfm(req));
  if (!err) memcpy(priv->result, req->result, ds);
  req->result = priv->result;
  req->base.complete = priv->complete;
  req->base.data = priv->data;
  req->priv = priv->outer;
  memzero_explicit(priv, sizeof(*priv) + ds);
  kfree(priv);
}

void ahash_op_unaligned_done(crypto_async_request* areq, int err) {
  auto* req = static_cast<ahash_request*>(areq->data);
  if (err == -EINPROGRESS) return;
  ahash_restore_req(req, err);
  req->base.complete(&req->base, err);
}

int crypto_ahash_op(ahash_request* req, int (*op)(ahash_request*)) {
  if (!(reinterpret_cast<uintptr_t>(req->result) & crypto_ahash_alignmask(crypto_ahash_reqtfm(req)))) return op(req);
  int err = ahash_save_req(req, ahash_op_unaligned_done);
  if (err) return err;
  err = op(req);
  if (!still_running(req, err)) ahash_restore_req(req, err);
  return err;
}

// ---- Default finup of native algorithms: update, then final ------------------------------

void ahash_def_finup_done2(crypto_async_request* areq, int err) {
  auto* req = static_cast<ahash_request*>(areq->data);
  if (err == -EINPROGRESS) return;
  ahash_restore_req(req, err);
  req->base.complete(&req->base, err);
}

int ahash_def_finup_finish1(ahash_request* req, int err) {
  if (!err) {
    req->base.complete = ahash_def_finup_done2;
    req->base.flags &= ~REQ_MAY_SLEEP;
    err = crypto_ahash_reqtfm(req)->final(req);
    if (still_running(req, err)) return err;
  }
  ahash_restore_req(req, err);
  return err;
}

void ahash_def_finup_done1(crypto_async_request* areq, int err) {
  auto* req = static_cast<ahash_request*>(areq->data);
  if (err == -EINPROGRESS) return;
  err = ahash_def_finup_finish1(req, err);
  if (still_running(req, err)) return;
  req->base.complete(&req->base, err);
}

int ahash_def_finup(ahash_request* req) {
  int err = ahash_save_req(req, ahash_def_finup_done1);
  if (err) return err;
  err = crypto_ahash_reqtfm(req)->update(req);
  if (still_running(req, err)) return err;
  return ahash_def_finup_finish1(req, err);
}

int ahash_nosetkey(crypto_ahash*, const u8*, unsigned int) { return -ENOSYS; }
int ahash_no_export(ahash_request*, void*) { return -ENOSYS; }
int ahash_no_import(ahash_request*, const void*) { return -ENOSYS; }

// ---- Kind table -----------------------------------------------------------------------

bool is_native(const crypto_alg* alg) { return alg->type == &crypto_ahash_type; }

int crypto_ahash_init_tfm(crypto_tfm* tfm) {
  crypto_ahash* hash = __crypto_ahash_cast(tfm);
  hash->setkey = ahash_nosetkey;
  hash->export_ = ahash_no_export;
  hash->import = ahash_no_import;
  if (!is_native(tfm->alg)) return crypto_init_shash_ops_async(tfm);
  ahash_alg* alg = __crypto_ahash_alg(tfm->alg);
  hash->init = alg->init;
  hash->update = alg->update;
  hash->final = alg->final;
  hash->finup = alg->finup ? alg->finup : ahash_def_finup;
  hash->digest = alg->digest;
  if (alg->setkey) hash->setkey = alg->setkey;
  if (alg->export_) hash->export_ = alg->export_;
  if (alg->import) hash->import = alg->import;
  return 0;
}

unsigned int crypto_ahash_extsize(crypto_alg* alg) { return is_native(alg) ? alg->ctxsize : sizeof(crypto_shash*); }

void crypto_ahash_show(seq_file* m, crypto_alg* alg) {
  seq_printf(m, "type         : ahash\n");
  seq_printf(m, "async        : %s\n", (alg->flags & F_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->blocksize);
  seq_printf(m, "digestsize   : %u\n", __crypto_ahash_alg(alg)->digestsize);
}

}  // namespace

const crypto_type crypto_ahash_type = {
    .ctxsize = nullptr,
    .extsize = crypto_ahash_extsize,
    .init = nullptr,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
    .tfmsize = offsetof(crypto_ahash, base),
};

unsigned int crypto_ahash_digestsize(crypto_ahash* tfm) { return crypto_hash_alg_digestsize(tfm->base.alg); }

crypto_ahash* crypto_alloc_ahash(const char* name, u32 type, u32 mask) {
  return static_cast<crypto_ahash*>(crypto_alloc_tfm(name, &crypto_ahash_type, type, mask));
}

int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned int keylen) {
  return crypto_setkey_aligned(key, keylen, crypto_ahash_alignmask(tfm), GFP_KERNEL,
                               [&](const u8* k) { return tfm->setkey(tfm, k, keylen); });
}

int crypto_ahash_final(ahash_request* req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final); }
int crypto_ahash_finup(ahash_request* req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup); }
int crypto_ahash_digest(ahash_request* req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest); }

namespace {

int ahash_prepare_alg(ahash_alg* alg) {
  if (alg->digestsize > PAGE_SIZE / 8 || alg->statesize > PAGE_SIZE / 8) return -EINVAL;
  alg->base.type = &crypto_ahash_type;
  alg->base.flags &= ~CRYPTO_ALG_TYPE_MASK;
  alg->base.flags |= CRYPTO_ALG_TYPE_AHASH;
  return 0;
}

}  // namespace

int crypto_register_ahash(ahash_alg* alg) {
  int err = ahash_prepare_alg(alg);
  return err ? err : crypto_register_alg(&alg->base);
}

int crypto_unregister_ahash(ahash_alg* alg) { return crypto_unregister_alg(&alg->base); }

int ahash_register_instance(crypto_template* tmpl, ahash_instance* inst) {
  int err = ahash_prepare_alg(&inst->alg);
  return err ? err : crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}

void ahash_free_instance(crypto_instance* inst) {
  crypto_drop_spawn(crypto_instance_spawn(inst));
  kfree(ahash_instance_of(inst));
}

int crypto_init_ahash_spawn(crypto_ahash_spawn* spawn, crypto_alg* alg, crypto_instance* inst) {
  return crypto_init_spawn2(&spawn->base, alg, inst, &crypto_ahash_type);
}

crypto_alg* ahash_attr_alg(rtattr* rta, u32 type, u32 mask) {
  return crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
}

unsigned int crypto_hash_alg_digestsize(crypto_alg* alg) {
  return is_native(alg) ? __crypto_ahash_alg(alg)->digestsize : __crypto_shash_alg(alg)->digestsize;
}

}  // namespace zelvo
