#include "ktest_crypto.h"

#include <zelvo/completion.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>

namespace zelvo {
namespace {

using ktest::unhex;

// CBC-AES128 of NIST SP 800-38A, F.2.1 and F.2.2.
constexpr const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* kIv = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kCipher =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

// What the "device" of both test drivers does with one descriptor: CBC
// over whole blocks of a page and offset, chaining through iv.
void device_cbc(crypto_cipher* aes, page* src_pg, unsigned int src_off, page* dst_pg, unsigned int dst_off,
                unsigned int n, u8* iv, bool enc) {
  auto* src = static_cast<u8*>(page_address(src_pg)) + src_off;
  auto* dst = static_cast<u8*>(page_address(dst_pg)) + dst_off;
  KASSERT(src_off + n <= PAGE_SIZE && dst_off + n <= PAGE_SIZE);  // a descriptor never leaves its page
  ktest::cbc_blocks(aes, src, dst, n, iv, enc);
}

struct hw_ctx {
  crypto_cipher* aes;
  work_struct work;
  ablkcipher_request* pending;
  bool enc;
};

hw_ctx* ctx_of(crypto_tfm* tfm) { return static_cast<hw_ctx*>(crypto_tfm_ctx(tfm)); }

int hw_init(crypto_tfm* tfm) {
  crypto_cipher* aes = crypto_alloc_cipher("aes", 0, 0);
  if (IS_ERR(aes)) return static_cast<int>(PTR_ERR(aes));
  ctx_of(tfm)->aes = aes;
  return 0;
}
void hw_exit(crypto_tfm* tfm) { crypto_free_cipher(ctx_of(tfm)->aes); }

// ---- A synchronous driver over the physical walk ------------------------------------------

int phys_setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen) {
  return crypto_cipher_setkey(ctx_of(tfm)->aes, key, keylen);
}

int phys_crypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes, bool enc) {
  crypto_cipher* aes = ctx_of(crypto_blkcipher_tfm(desc->tfm))->aes;
  blkcipher_walk walk = {};
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_phys(desc, &walk);
  while (err == 0 && (nbytes = walk.nbytes)) {
    KEXPECT(!walk.src.addr || (walk.flags & (BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY)));
    device_cbc(aes, walk.src.phys.page, walk.src.phys.offset, walk.dst.phys.page, walk.dst.phys.offset,
               nbytes - nbytes % 16, walk.iv, enc);
    err = blkcipher_walk_done(desc, &walk, static_cast<int>(nbytes % 16));
  }
  return err;
}
int phys_encrypt(blkcipher_desc* d, scatterlist* dst, scatterlist* src, unsigned int n) {
  return phys_crypt(d, dst, src, n, true);
}
int phys_decrypt(blkcipher_desc* d, scatterlist* dst, scatterlist* src, unsigned int n) {
  return phys_crypt(d, dst, src, n, false);
}

crypto_alg phys_alg() {
  crypto_alg a = {};
  a.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
  a.blocksize = 16;
  a.ctxsize = sizeof(hw_ctx);
  a.alignmask = 3;
  a.priority = 0;
  strlcpy(a.name, "zt-phys-cbc", CRYPTO_MAX_ALG_NAME);
  a.type = &crypto_blkcipher_type;
  a.blkcipher = {.setkey = phys_setkey, .encrypt = phys_encrypt, .decrypt = phys_decrypt,
                 .geniv = nullptr, .min_keysize = 16, .max_keysize = 32, .ivsize = 16};
  a.init = hw_init;
  a.exit = hw_exit;
  return a;
}

// ---- An asynchronous driver whose "hardware" runs from a workqueue ----------------------

// The device takes one request at a time: the walk hands it descriptors,
// and when it is done the bounced units are written out and the request
// completes.
void hw_work(work_struct* work) {
  hw_ctx* ctx = container_of(work, hw_ctx, work);
  ablkcipher_request* req = ctx->pending;
  ctx->pending = nullptr;
  ablkcipher_walk walk;
  ablkcipher_walk_init(&walk, req->dst, req->src, req->nbytes);
  int err = ablkcipher_walk_phys(req, &walk);
  while (err == 0 && walk.nbytes) {
    unsigned int n = walk.nbytes;
    device_cbc(ctx->aes, walk.src.page, walk.src.offset, walk.dst.page, walk.dst.offset, n - n % 16, walk.iv,
               ctx->enc);
    err = ablkcipher_walk_done(req, &walk, static_cast<int>(n % 16));
  }
  ablkcipher_walk_complete(&walk);
  KEXPECT(list_empty(&walk.buffers));
  req->base.complete(&req->base, err);
}

int hw_queue(ablkcipher_request* req, bool enc) {
  hw_ctx* ctx = ctx_of(req->base.tfm);
  if (ctx->pending) return -EBUSY;
  ctx->pending = req;
  ctx->enc = enc;
  queue_work(system_wq, &ctx->work);
  return -EINPROGRESS;
}
int hw_encrypt(ablkcipher_request* req) { return hw_queue(req, true); }
int hw_decrypt(ablkcipher_request* req) { return hw_queue(req, false); }
int hw_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen) {
  return crypto_cipher_setkey(ctx_of(crypto_ablkcipher_tfm(tfm))->aes, key, keylen);
}
int hw_tfm_init(crypto_tfm* tfm) {
  INIT_WORK(&ctx_of(tfm)->work, hw_work);
  ctx_of(tfm)->pending = nullptr;
  return hw_init(tfm);
}

crypto_alg hw_alg() {
  crypto_alg a = {};
  a.flags = CRYPTO_ALG_TYPE_ABLKCIPHER | F_ASYNC;
  a.blocksize = 16;
  a.ctxsize = sizeof(hw_ctx);
  a.alignmask = 3;
  strlcpy(a.name, "zt-hw-cbc", CRYPTO_MAX_ALG_NAME);
  a.type = &crypto_ablkcipher_type;
  a.ablkcipher = {.setkey = hw_setkey, .encrypt = hw_encrypt, .decrypt = hw_decrypt, .givencrypt = nullptr,
                  .givdecrypt = nullptr, .geniv = nullptr, .min_keysize = 16, .max_keysize = 32, .ivsize = 16};
  a.init = hw_tfm_init;
  a.exit = hw_exit;
  return a;
}

struct hw_call {
  zelvo::completion done;
  int calls, result;
};
void hw_call_done(crypto_async_request* base, int err) {
  auto* call = static_cast<hw_call*>(base->data);
  call->calls++;
  call->result = err;
  complete(&call->done);
}

// ---- The layouts both drivers are driven with -------------------------------------------

// A message of len bytes in two pages: source at src_off, split into two
// entries at split (0: one entry); the destination is the source (in
// place) or a second area at dst_off.
struct layout {
  unsigned int src_off, split, dst_off, len;
  bool in_place, iv_misaligned;
};

struct buffers {
  u8* pages;  // four pages: source area, then destination area
  scatterlist src[2], dst[2];
  alignas(8) u8 iv_space[24];
  u8* iv;
  u8* out;

  explicit buffers(const layout& l) {
    pages = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 2)));
    KASSERT(pages);
    memset(pages, 0xee, 4 * PAGE_SIZE);
    iv = iv_space + (l.iv_misaligned ? 1 : 0);
    out = l.in_place ? pages + l.src_off : pages + 2 * PAGE_SIZE + l.dst_off;
    fill(src, pages + l.src_off, l);
    fill(dst, out, l);
  }
  ~buffers() { free_pages(reinterpret_cast<unsigned long>(pages), 2); }
  static void fill(scatterlist* sg, u8* at, const layout& l) {
    bool two = l.split && l.split < l.len;
    sg_init_table(sg, two ? 2 : 1);
    sg_set_buf(&sg[0], at, two ? l.split : l.len);
    if (two) sg_set_buf(&sg[1], at + l.split, l.len - l.split);
  }
};

// Every layout that matters: aligned in one entry, a block split at each
// offset between entries and across a page boundary, misaligned source or
// destination, separate buffers, a misaligned IV.
template <typename Fn> void for_each_layout(Fn fn) {
  for (unsigned int split = 0; split < 64; split++)
    fn(layout{PAGE_SIZE - 40, split, 0, 64, true, false});
  layout more[] = {
      {0, 0, 0, 64, true, true},
      {1, 0, 0, 64, true, false},
      {0, 0, 3, 64, false, false},
      {PAGE_SIZE - 24, 0, PAGE_SIZE - 8, 64, false, true},
      {PAGE_SIZE - 16, 10, 6, 64, false, false},
  };
  for (auto& l : more) fn(l);
}

KTEST(crypto_walk, physical_walk_of_a_synchronous_driver) {
  ktest::crypto_algs_up();
  static crypto_alg alg = phys_alg();
  KASSERT_EQ(crypto_register_alg(&alg), 0);
  crypto_blkcipher* tfm = crypto_alloc_blkcipher("zt-phys-cbc", 0, 0);
  KASSERT(!IS_ERR(tfm));
  u8 key[16], plain[64], cipher[64];
  unhex(kKey, key);
  unhex(kPlain, plain);
  unhex(kCipher, cipher);
  KEXPECT_EQ(crypto_blkcipher_setkey(tfm, key, 16), 0);
  for_each_layout([&](const layout& l) {
    buffers b(l);
    memcpy(b.pages + l.src_off, plain, 64);
    unhex(kIv, b.iv);
    blkcipher_desc desc = {.tfm = tfm, .info = b.iv, .flags = REQ_MAY_SLEEP};
    KEXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, b.dst, b.src, 64), 0);
    KEXPECT(!memcmp(b.out, cipher, 64));
    KEXPECT(!memcmp(b.iv, cipher + 48, 16));  // the chaining value is the caller's again
    // Back, with the output as input.
    unhex(kIv, b.iv);
    KEXPECT_EQ(crypto_blkcipher_decrypt_iv(&desc, b.dst, b.dst, 64), 0);
    KEXPECT(!memcmp(b.out, plain, 64));
  });
  // Nothing, and less than a block after whole ones.
  layout l{0, 0, 0, 64, true, false};
  buffers b(l);
  blkcipher_desc desc = {.tfm = tfm, .info = b.iv, .flags = 0};
  KEXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, b.src, b.src, 0), 0);
  KEXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, b.src, b.src, 20), -EINVAL);
  KEXPECT(desc.flags & RES_BAD_BLOCK_LEN);
  crypto_free_blkcipher(tfm);
  KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
}

KTEST(crypto_walk, asynchronous_walk_of_a_hardware_driver) {
  ktest::crypto_workqueues_up();
  static crypto_alg alg = hw_alg();
  ktest::with_manager([] {
    KASSERT_EQ(crypto_register_alg(&alg), 0);
    crypto_tfm* base = crypto_alloc_base("zt-hw-cbc", CRYPTO_ALG_TYPE_ABLKCIPHER, CRYPTO_ALG_TYPE_MASK);
    KASSERT(!IS_ERR(base));
    crypto_ablkcipher* tfm = __crypto_ablkcipher_cast(base);
    u8 key[16], plain[64], cipher[64];
    unhex(kKey, key);
    unhex(kPlain, plain);
    unhex(kCipher, cipher);
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 16), 0);
    auto* req = static_cast<ablkcipher_request*>(kzalloc(sizeof(ablkcipher_request) + 64, GFP_KERNEL));
    auto* call = static_cast<hw_call*>(kzalloc(sizeof(hw_call), GFP_KERNEL));
    auto run = [&](scatterlist* dst, scatterlist* src, unsigned int len, u8* iv, bool enc) {
      init_completion(&call->done);
      call->calls = 0;
      ablkcipher_request_set_tfm(req, tfm);
      ablkcipher_request_set_callback(req, REQ_MAY_SLEEP, hw_call_done, call);
      ablkcipher_request_set_crypt(req, src, dst, len, iv);
      int err = enc ? crypto_ablkcipher_encrypt(req) : crypto_ablkcipher_decrypt(req);
      KEXPECT_EQ(err, -EINPROGRESS);
      wait_for_completion(&call->done);
      KEXPECT_EQ(call->calls, 1);
      return call->result;
    };
    for_each_layout([&](const layout& l) {
      buffers b(l);
      memcpy(b.pages + l.src_off, plain, 64);
      unhex(kIv, b.iv);
      KEXPECT_EQ(run(b.dst, b.src, 64, b.iv, true), 0);
      KEXPECT(!memcmp(b.out, cipher, 64));
      KEXPECT(!memcmp(b.iv, cipher + 48, 16));
      unhex(kIv, b.iv);
      KEXPECT_EQ(run(b.dst, b.dst, 64, b.iv, false), 0);
      KEXPECT(!memcmp(b.out, plain, 64));
      // Nothing around the message was touched.
      if (b.out > b.pages) KEXPECT_EQ(b.out[-1], 0xee);
      KEXPECT_EQ(b.out[64], 0xee);
    });
    layout l{1, 0, 0, 64, true, false};
    buffers b(l);
    KEXPECT_EQ(run(b.src, b.src, 0, b.iv, true), 0);
    // A bounced block and then a short tail: the block is still written out.
    memcpy(b.pages + 1, plain, 64);
    unhex(kIv, b.iv);
    KEXPECT_EQ(run(b.src, b.src, 20, b.iv, true), -EINVAL);
    KEXPECT(req->base.flags & RES_BAD_BLOCK_LEN);
    KEXPECT(!memcmp(b.pages + 1, cipher, 16));
    kfree(call);
    kfree(req);
    crypto_free_tfm(base);
    KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
  });
}

}  // namespace
}  // namespace zelvo
