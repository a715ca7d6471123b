#include "ktest_crypto.h"

#include <zelvo/completion.h>
#include <zelvo/crypto_aead.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>

namespace zelvo {
namespace {

using ktest::unhex;
using ktest::with_manager;

// ---- A chaining mode whose IV is one block, for eseqiv ------------------------------

struct zt_cbc_ctx {
  crypto_cipher* aes;
};

zt_cbc_ctx* cbc_ctx(crypto_tfm* tfm) { return static_cast<zt_cbc_ctx*>(crypto_tfm_ctx(tfm)); }

int zt_cbc_init(crypto_tfm* tfm) {
  crypto_cipher* aes = crypto_alloc_cipher("aes", 0, 0);
  if (IS_ERR(aes)) return static_cast<int>(PTR_ERR(aes));
  cbc_ctx(tfm)->aes = aes;
  return 0;
}
void zt_cbc_exit(crypto_tfm* tfm) { crypto_free_cipher(cbc_ctx(tfm)->aes); }
int zt_cbc_setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen) {
  return crypto_cipher_setkey(cbc_ctx(tfm)->aes, key, keylen);
}

int zt_cbc_crypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes, bool enc) {
  crypto_cipher* aes = cbc_ctx(crypto_blkcipher_tfm(desc->tfm))->aes;
  blkcipher_walk walk = {};
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  while (err == 0 && (nbytes = walk.nbytes)) {
    ktest::cbc_blocks(aes, walk.src.addr, walk.dst.addr, nbytes, walk.iv, enc);
    err = blkcipher_walk_done(desc, &walk, static_cast<int>(nbytes % 16));
  }
  return err;
}
int zt_cbc_encrypt(blkcipher_desc* d, scatterlist* dst, scatterlist* src, unsigned int n) {
  return zt_cbc_crypt(d, dst, src, n, true);
}
int zt_cbc_decrypt(blkcipher_desc* d, scatterlist* dst, scatterlist* src, unsigned int n) {
  return zt_cbc_crypt(d, dst, src, n, false);
}

crypto_alg zt_cbc_alg() {
  crypto_alg a = {};
  a.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
  a.blocksize = 16;
  a.ctxsize = sizeof(zt_cbc_ctx);
  a.priority = 100;
  strlcpy(a.name, "zt-cbc", CRYPTO_MAX_ALG_NAME);
  a.type = &crypto_blkcipher_type;
  a.blkcipher = {.setkey = zt_cbc_setkey, .encrypt = zt_cbc_encrypt, .decrypt = zt_cbc_decrypt,
                 .geniv = nullptr, .min_keysize = 16, .max_keysize = 32, .ivsize = 16};
  a.init = zt_cbc_init;
  a.exit = zt_cbc_exit;
  return a;
}

struct giv_on_stack {
  alignas(CRYPTO_MINALIGN) u8 bytes[sizeof(skcipher_givcrypt_request) + 1024];
  scatterlist sg;
  skcipher_givcrypt_request* req() { return reinterpret_cast<skcipher_givcrypt_request*>(bytes); }
};

int givencrypt(crypto_ablkcipher* tfm, u8* giv, u64 seq, u8* data, unsigned int len, u8* info) {
  giv_on_stack s;
  skcipher_givcrypt_set_tfm(s.req(), tfm);
  ablkcipher_request_set_callback(&s.req()->creq, 0, nullptr, nullptr);
  sg_init_one(&s.sg, data, len);
  ablkcipher_request_set_crypt(&s.req()->creq, &s.sg, &s.sg, len, info);
  skcipher_givcrypt_set_giv(s.req(), giv, seq);
  return crypto_skcipher_givencrypt(s.req());
}

// The asynchronous form of a synchronous cipher whose IV is one block is
// an eseqiv instance here (two possible CPUs). Its IV is the encryption of
// salt XOR sequence block, and the message is chained from it, whether the
// IV buffer directly precedes the data or lies elsewhere.
KTEST(crypto_geniv, eseqiv_encrypts_the_sequence_block) {
  with_manager([] {
    static crypto_alg cbc = zt_cbc_alg();
    KASSERT_EQ(crypto_register_alg(&cbc), 0);
    crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("zt-cbc", 0, 0);
    KASSERT(!IS_ERR(tfm));
    auto* inst = reinterpret_cast<crypto_instance*>(crypto_ablkcipher_tfm(tfm)->alg);
    KEXPECT_STREQ(inst->tmpl->name, "eseqiv");
    KEXPECT_STREQ(inst->alg.driver, "zt-cbc-generic");
    crypto_cipher* aes = crypto_alloc_cipher("aes", 0, 0);
    KASSERT(!IS_ERR(aes));
    u8 key[16];
    unhex("2b7e151628aed2a6abf7158809cf4f3c", key);
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 16), 0);
    KEXPECT_EQ(crypto_cipher_setkey(aes, key, 16), 0);

    u8 plain[32], salted[2][16];
    for (unsigned int i = 0; i < 32; i++) plain[i] = static_cast<u8>(3 * i);
    for (int adjacent = 0; adjacent < 2; adjacent++) {
      for (u64 seq = 1; seq <= 2; seq++) {
        alignas(16) u8 buf[48], elsewhere[16], info[16];
        u8* giv = adjacent ? buf : elsewhere;
        memcpy(buf + 16, plain, 32);
        KEXPECT_EQ(givencrypt(tfm, giv, seq, buf + 16, 32, info), 0);
        // The data decrypt in CBC from the generated IV.
        u8 iv[16], check[32];
        memcpy(iv, giv, 16);
        for (unsigned int b = 0; b < 32; b += 16) {
          crypto_cipher_decrypt_one(aes, check + b, buf + 16 + b);
          crypto_xor(check + b, iv, 16);
          memcpy(iv, buf + 16 + b, 16);
        }
        KEXPECT(!memcmp(check, plain, 32));
        crypto_cipher_decrypt_one(aes, salted[seq - 1], giv);
      }
      // Both IVs decrypt to the same salt XOR their sequence blocks.
      crypto_xor(salted[0], salted[1], 16);
      u8 expect[16] = {};
      expect[15] = 3;
      KEXPECT(!memcmp(salted[0], expect, 16));
    }
    crypto_free_cipher(aes);
    crypto_free_ablkcipher(tfm);
    // The instance stands for the cipher; unregistering the cipher removes it.
    KEXPECT_EQ(crypto_unregister_alg(&cbc), 0);
  });
}

// ---- An asynchronous CTR that completes from a workqueue --------------------------------

struct zt_async_ctx {
  crypto_blkcipher* ctr;
  spinlock lock;
  crypto_queue queue;
  work_struct work;
};

zt_async_ctx* async_ctx(crypto_ablkcipher* tfm) { return static_cast<zt_async_ctx*>(crypto_ablkcipher_ctx(tfm)); }

void zt_async_work(work_struct* work) {
  zt_async_ctx* ctx = container_of(work, zt_async_ctx, work);
  for (;;) {
    crypto_async_request *req, *backlog = nullptr;
    {
      bh_spin_guard guard(&ctx->lock);
      if (ctx->queue.backlog != &ctx->queue.list)
        backlog = container_of(ctx->queue.backlog, crypto_async_request, list);
      req = crypto_dequeue_request(&ctx->queue);
    }
    if (!req) return;
    if (backlog) backlog->complete(backlog, -EINPROGRESS);
    auto* areq = container_of(req, ablkcipher_request, base);
    blkcipher_desc desc = {.tfm = ctx->ctr, .info = areq->info, .flags = 0};
    int err = crypto_blkcipher_encrypt_iv(&desc, areq->dst, areq->src, areq->nbytes);
    req->complete(req, err);
  }
}

// Holds requests until released, so that the queue can fill.
bool zt_async_held;
zt_async_ctx* zt_async_last;

int zt_async_crypt(ablkcipher_request* req) {
  zt_async_ctx* ctx = async_ctx(crypto_ablkcipher_reqtfm(req));
  int err;
  {
    bh_spin_guard guard(&ctx->lock);
    err = crypto_enqueue_request(&ctx->queue, &req->base);
  }
  if (!zt_async_held) queue_work(system_wq, &ctx->work);
  return err;
}

int zt_async_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen) {
  return crypto_blkcipher_setkey(async_ctx(tfm)->ctr, key, keylen);
}

int zt_async_init(crypto_tfm* tfm) {
  zt_async_ctx* ctx = async_ctx(__crypto_ablkcipher_cast(tfm));
  crypto_blkcipher* ctr = crypto_alloc_blkcipher("ctr(aes)", 0, 0);
  if (IS_ERR(ctr)) return static_cast<int>(PTR_ERR(ctr));
  ctx->ctr = ctr;
  spin_lock_init(&ctx->lock);
  crypto_init_queue(&ctx->queue, 2);
  INIT_WORK(&ctx->work, zt_async_work);
  zt_async_last = ctx;
  return 0;
}

void zt_async_exit(crypto_tfm* tfm) { crypto_free_blkcipher(async_ctx(__crypto_ablkcipher_cast(tfm))->ctr); }

crypto_alg zt_async_alg() {
  crypto_alg a = {};
  a.flags = CRYPTO_ALG_TYPE_ABLKCIPHER | F_ASYNC;
  a.blocksize = 1;
  a.ctxsize = sizeof(zt_async_ctx);
  a.priority = 50;
  strlcpy(a.name, "ctr(aes)", CRYPTO_MAX_ALG_NAME);
  strlcpy(a.driver, "zt-ctr-async", CRYPTO_MAX_ALG_NAME);
  a.type = &crypto_ablkcipher_type;
  a.ablkcipher = {.setkey = zt_async_setkey, .encrypt = zt_async_crypt, .decrypt = zt_async_crypt,
                  .givencrypt = nullptr, .givdecrypt = nullptr, .geniv = nullptr,
                  .min_keysize = 16, .max_keysize = 32, .ivsize = 16};
  a.init = zt_async_init;
  a.exit = zt_async_exit;
  return a;
}

// A caller's request with its completion count.
struct async_call {
  alignas(CRYPTO_MINALIGN) u8 bytes[sizeof(aead_request) + 1024];
  scatterlist src, assoc;
  u8 iv[16], buf[48];
  zelvo::completion done;
  int calls, progress, result;
  aead_request* req() { return reinterpret_cast<aead_request*>(bytes); }
};

void async_call_done(crypto_async_request* base, int err) {
  auto* call = static_cast<async_call*>(base->data);
  if (err == -EINPROGRESS) {  // a backlogged request has entered the queue
    call->progress++;
    return;
  }
  call->calls++;
  call->result = err;
  complete(&call->done);
}

int start_call(crypto_aead* tfm, async_call* c, bool enc, u32 flags, const u8* nonce, u8* assoc, unsigned int alen,
               unsigned int len) {
  init_completion(&c->done);
  aead_request_set_tfm(c->req(), tfm);
  aead_request_set_callback(c->req(), flags, async_call_done, c);
  memset(c->iv, 0, 16);
  c->iv[0] = 1;
  memcpy(c->iv + 1, nonce, 13);
  sg_init_one(&c->src, c->buf, enc ? len + 8 : len);
  sg_init_one(&c->assoc, assoc, alen);
  aead_request_set_crypt(c->req(), &c->src, &c->src, len, c->iv);
  aead_request_set_assoc(c->req(), &c->assoc, alen);
  return enc ? crypto_aead_encrypt(c->req()) : crypto_aead_decrypt(c->req());
}

// CCM over a CTR that completes later: RFC 3610 vector #1 through the
// completion, which arrives once per request; a full queue answers -EBUSY,
// and a backlogged request is told when it enters the queue and completes.
KTEST(crypto_ccm, asynchronous_ctr_completes_once) {
  ktest::crypto_workqueues_up();
  with_manager([] {
    static crypto_alg async_ctr = zt_async_alg();
    KASSERT_EQ(crypto_register_alg(&async_ctr), 0);
    crypto_aead* tfm = crypto_alloc_aead("ccm_base(zt-ctr-async,aes)", 0, 0);
    KASSERT(!IS_ERR(tfm));
    KEXPECT(crypto_aead_tfm(tfm)->alg->flags & F_ASYNC);
    u8 key[16], nonce[13], assoc[8], plain[23], expect[31];
    unhex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", key);
    unhex("00000003020100a0a1a2a3a4a5", nonce);
    unhex("0001020304050607", assoc);
    unhex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e", plain);
    unhex("588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0", expect);
    KEXPECT_EQ(crypto_aead_setkey(tfm, key, 16), 0);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);

    // Scatter lists need kernel memory, not the test's static data.
    auto* calls = static_cast<async_call*>(kzalloc(4 * sizeof(async_call), GFP_KERNEL));
    KASSERT(calls);
    async_call& c = calls[0];
    memcpy(c.buf, plain, 23);
    KEXPECT_EQ(start_call(tfm, &c, true, 0, nonce, assoc, 8, 23), -EINPROGRESS);
    wait_for_completion(&c.done);
    KEXPECT_EQ(c.result, 0);
    KEXPECT(!memcmp(c.buf, expect, 31));
    KEXPECT_EQ(start_call(tfm, &c, false, 0, nonce, assoc, 8, 31), -EINPROGRESS);
    wait_for_completion(&c.done);
    KEXPECT_EQ(c.result, 0);
    KEXPECT(!memcmp(c.buf, plain, 23));
    memcpy(c.buf, expect, 31);
    c.buf[30] ^= 1;
    KEXPECT_EQ(start_call(tfm, &c, false, 0, nonce, assoc, 8, 31), -EINPROGRESS);
    wait_for_completion(&c.done);
    KEXPECT_EQ(c.result, -EBADMSG);
    KEXPECT_EQ(c.calls, 3);

    // Two requests fill the held queue; a third is refused, a fourth that
    // may wait in the backlog is queued behind them.
    zt_async_held = true;
    for (int i = 1; i < 4; i++) {
      calls[i].calls = 0;
      calls[i].progress = 0;
      memcpy(calls[i].buf, plain, 23);
    }
    KEXPECT_EQ(start_call(tfm, &calls[1], true, 0, nonce, assoc, 8, 23), -EINPROGRESS);
    KEXPECT_EQ(start_call(tfm, &calls[2], true, 0, nonce, assoc, 8, 23), -EINPROGRESS);
    KEXPECT_EQ(start_call(tfm, &calls[0], true, 0, nonce, assoc, 8, 23), -EBUSY);
    KEXPECT_EQ(start_call(tfm, &calls[3], true, REQ_MAY_BACKLOG, nonce, assoc, 8, 23), -EBUSY);
    zt_async_held = false;
    queue_work(system_wq, &zt_async_last->work);
    for (int i = 1; i < 4; i++) {
      wait_for_completion(&calls[i].done);
      KEXPECT_EQ(calls[i].calls, 1);
      KEXPECT_EQ(calls[i].result, 0);
      KEXPECT(!memcmp(calls[i].buf, expect, 31));
    }
    KEXPECT_EQ(calls[3].progress, 1);
    KEXPECT_EQ(calls[0].calls, 3);  // the refused request never completes
    kfree(calls);
    crypto_free_aead(tfm);
    KEXPECT_EQ(crypto_unregister_alg(&async_ctr), 0);
  });
}

}  // namespace
}  // namespace zelvo
