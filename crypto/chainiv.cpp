// The "chainiv" IV generator: the IV of each message is the chaining value
// the cipher left after the previous one (the first drawn at random). The
// synchronous form serialises messages under a lock; the asynchronous form
// with an in-use bit and a queue drained from the crypto workqueue, so that
// no lock is held while the cipher works.
#include "internal.h"

#include <asm/bitops.h>
#include <zelvo/bottom_half.h>
#include <zelvo/crypto_rng.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/workqueue.h>

namespace zelvo {

namespace {

constexpr unsigned int CHAINIV_QUEUE_LEN = 100;
constexpr unsigned long CHAINIV_STATE_INUSE = 0;

struct chainiv_ctx {
  spinlock lock;
  alignas(8) u8 iv[];
};

struct async_chainiv_ctx {
  u32 state;  // bit 0: a request is running
  spinlock lock;
  int err;
  bool seeded;  // iv holds random bytes
  crypto_queue queue;
  work_struct postponed;
  alignas(8) u8 iv[];
};

template <typename Ctx> Ctx* ctx_of(crypto_ablkcipher* tfm) { return static_cast<Ctx*>(crypto_ablkcipher_ctx(tfm)); }

ablkcipher_request* subreq_of(skcipher_givcrypt_request* req) {
  return static_cast<ablkcipher_request*>(ablkcipher_request_ctx(&req->creq));
}

// The sub-request for the child, with the caller's IV buffer.
ablkcipher_request* prepare_subreq(skcipher_givcrypt_request* req, u32 flags) {
  ablkcipher_request* subreq = subreq_of(req);
  ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(skcipher_givcrypt_reqtfm(req)));
  ablkcipher_request_set_callback(subreq, flags, req->creq.base.complete, req->creq.base.data);
  ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);
  return subreq;
}

// ---- Synchronous ----------------------------------------------------------------------

int chainiv_givencrypt(skcipher_givcrypt_request* req) {
  crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
  auto* ctx = ctx_of<chainiv_ctx>(geniv);
  ablkcipher_request* subreq = prepare_subreq(req, req->creq.base.flags & ~REQ_MAY_SLEEP);
  unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
  bh_spin_guard guard(&ctx->lock);
  memcpy(req->giv, ctx->iv, ivsize);
  memcpy(subreq->info, ctx->iv, ivsize);
  int err = crypto_ablkcipher_encrypt(subreq);
  if (!err) memcpy(ctx->iv, subreq->info, ivsize);
  return err;
}

// The first IV is drawn before the steady operation is installed, so that a
// failed draw is tried again by the next caller.
int chainiv_givencrypt_first(skcipher_givcrypt_request* req) {
  crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
  auto* ctx = ctx_of<chainiv_ctx>(geniv);
  int err = 0;
  {
    bh_spin_guard guard(&ctx->lock);
    ablkcipher_tfm* crt = crypto_ablkcipher_crt(geniv);
    if (crt->givencrypt == chainiv_givencrypt_first) {
      err = crypto_rng_get_bytes(crypto_default_rng, ctx->iv, crypto_ablkcipher_ivsize(geniv));
      if (!err) crt->givencrypt = chainiv_givencrypt;
    }
  }
  return err ? err : chainiv_givencrypt(req);
}

int chainiv_init(crypto_tfm* tfm) {
  spin_lock_init(&ctx_of<chainiv_ctx>(__crypto_ablkcipher_cast(tfm))->lock);
  tfm->crt.ablkcipher.reqsize = sizeof(ablkcipher_request);
  return skcipher_geniv_init(tfm);
}

// ---- Asynchronous ---------------------------------------------------------------------

int async_chainiv_schedule_work(async_chainiv_ctx* ctx) {
  int err = ctx->err;
  if (!ctx->queue.qlen) {
    smp_mb();
    clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
    if (!ctx->queue.qlen || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) return err;
  }
  bool queued = queue_work(kcrypto_wq, &ctx->postponed);
  BUG_ON(!queued);
  return err;
}

int async_chainiv_postpone_request(skcipher_givcrypt_request* req) {
  auto* ctx = ctx_of<async_chainiv_ctx>(skcipher_givcrypt_reqtfm(req));
  int err;
  {
    bh_spin_guard guard(&ctx->lock);
    err = crypto_enqueue_request(&ctx->queue, &req->creq.base);
  }
  if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) return err;
  ctx->err = err;
  return async_chainiv_schedule_work(ctx);
}

// Runs one request with the in-use bit held. A request postponed while the
// first IV could not be drawn draws it here, and fails rather than chain
// from bytes that were never filled.
int async_chainiv_givencrypt_tail(skcipher_givcrypt_request* req) {
  crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
  auto* ctx = ctx_of<async_chainiv_ctx>(geniv);
  ablkcipher_request* subreq = subreq_of(req);
  unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
  if (!ctx->seeded) {
    ctx->err = crypto_rng_get_bytes(crypto_default_rng, ctx->iv, ivsize);
    ctx->seeded = !ctx->err;
    if (ctx->err) return async_chainiv_schedule_work(ctx);
  }
  memcpy(req->giv, ctx->iv, ivsize);
  memcpy(subreq->info, ctx->iv, ivsize);
  ctx->err = crypto_ablkcipher_encrypt(subreq);
  if (!ctx->err) memcpy(ctx->iv, subreq->info, ivsize);
  return async_chainiv_schedule_work(ctx);
}

int async_chainiv_givencrypt(skcipher_givcrypt_request* req) {
  auto* ctx = ctx_of<async_chainiv_ctx>(skcipher_givcrypt_reqtfm(req));
  prepare_subreq(req, req->creq.base.flags);
  if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) return async_chainiv_postpone_request(req);
  if (ctx->queue.qlen) {
    clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
    return async_chainiv_postpone_request(req);
  }
  return async_chainiv_givencrypt_tail(req);
}

int async_chainiv_givencrypt_first(skcipher_givcrypt_request* req) {
  crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
  auto* ctx = ctx_of<async_chainiv_ctx>(geniv);
  if (!test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) {
    int err = 0;
    ablkcipher_tfm* crt = crypto_ablkcipher_crt(geniv);
    if (crt->givencrypt == async_chainiv_givencrypt_first) {
      err = crypto_rng_get_bytes(crypto_default_rng, ctx->iv, crypto_ablkcipher_ivsize(geniv));
      ctx->seeded = !err;
      if (!err) crt->givencrypt = async_chainiv_givencrypt;
    }
    if (err) {
      // Requests postponed meanwhile are run (and draw the IV) from the queue.
      ctx->err = err;
      return async_chainiv_schedule_work(ctx);
    }
    clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
  }
  return async_chainiv_givencrypt(req);
}

// One postponed request per run, so as not to hog the worker.
void async_chainiv_do_postponed(work_struct* work) {
  auto* ctx = container_of(work, async_chainiv_ctx, postponed);
  crypto_async_request* base;
  {
    bh_spin_guard guard(&ctx->lock);
    base = crypto_dequeue_request(&ctx->queue);
  }
  if (!base) {
    async_chainiv_schedule_work(ctx);
    return;
  }
  auto* req = container_of(base, skcipher_givcrypt_request, creq.base);
  subreq_of(req)->base.flags |= REQ_MAY_SLEEP;
  int err = async_chainiv_givencrypt_tail(req);
  local_bh_disable();
  base->complete(base, err);
  local_bh_enable();
}

int async_chainiv_init(crypto_tfm* tfm) {
  auto* ctx = ctx_of<async_chainiv_ctx>(__crypto_ablkcipher_cast(tfm));
  spin_lock_init(&ctx->lock);
  ctx->state = 0;
  ctx->seeded = false;
  crypto_init_queue(&ctx->queue, CHAINIV_QUEUE_LEN);
  INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
  tfm->crt.ablkcipher.reqsize = sizeof(ablkcipher_request);
  return skcipher_geniv_init(tfm);
}

// Callers free a transform only once its requests have completed.
void async_chainiv_exit(crypto_tfm* tfm) {
  auto* ctx = ctx_of<async_chainiv_ctx>(__crypto_ablkcipher_cast(tfm));
  BUG_ON((ctx->state & 1) || ctx->queue.qlen);
  skcipher_geniv_exit(tfm);
}

// ---- Template -------------------------------------------------------------------------

crypto_instance* chainiv_alloc(rtattr** tb);
void chainiv_free(crypto_instance* inst);

crypto_template chainiv_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = chainiv_alloc, .free = chainiv_free,
    .create = nullptr, .name = "chainiv"};

crypto_instance* chainiv_alloc(rtattr** tb) {
  crypto_attr_type* algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return reinterpret_cast<crypto_instance*>(algt);
  int err = crypto_get_default_rng();
  if (err) return static_cast<crypto_instance*>(ERR_PTR(err));
  crypto_instance* inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
  if (IS_ERR(inst)) {
    crypto_put_default_rng();
    return inst;
  }
  bool sync_required = (algt->type ^ F_ASYNC) & algt->mask & F_ASYNC;
  if (sync_required) {
    inst->alg.ablkcipher.givencrypt = chainiv_givencrypt_first;
    inst->alg.init = chainiv_init;
    inst->alg.exit = skcipher_geniv_exit;
    inst->alg.ctxsize = sizeof(chainiv_ctx);
  } else {
    inst->alg.flags |= F_ASYNC;
    inst->alg.ablkcipher.givencrypt = async_chainiv_givencrypt_first;
    inst->alg.init = async_chainiv_init;
    inst->alg.exit = async_chainiv_exit;
    inst->alg.ctxsize = sizeof(async_chainiv_ctx);
  }
  inst->alg.ctxsize += inst->alg.ablkcipher.ivsize;
  return inst;
}

void chainiv_free(crypto_instance* inst) {
  skcipher_geniv_free(inst);
  crypto_put_default_rng();
}


}  // namespace

int chainiv_module_init() { return crypto_register_template(&chainiv_tmpl); }
void chainiv_module_exit() { crypto_unregister_template(&chainiv_tmpl); }

device_initcall(chainiv_module_init);

}  // namespace zelvo
