// Kernel-world half of the CCM benchmark: the board enters here, memory
// and the algorithms come up (the instances registered directly, as the
// crypto manager would build them), and the host half runs the benchmarks
// on the kernel stack.
#include <asm/hosted_entry.h>
#include <zelvo/crypto_aead.h>
#include <zelvo/crypto_algapi.h>
#include <zelvo/errno.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "crypto_kernel.h"
#include "ktest_memory.h"

namespace zelvo {
int aes_init();
int krng_mod_init();
int skcipher_module_init();
int chainiv_module_init();
int seqiv_module_init();
int crypto_ctr_module_init();
int crypto_ccm_module_init();
}  // namespace zelvo

extern "C" {
const uint8_t bench_ccm_key[16] = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                                   0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
const uint8_t bench_ccm_nonce[13] = {0, 0, 0, 3, 2, 1, 0, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
const uint8_t bench_rfc4309_salt[3] = {0xa1, 0xa2, 0xa3};
const uint8_t bench_rfc4309_iv[8] = {0, 1, 2, 3, 4, 5, 6, 7};
const uint8_t bench_ccm_aad[8] = {0, 0, 0xa5, 0xf8, 0, 0, 0, 0x0a};
}

namespace {

using namespace zelvo;

constexpr unsigned int MAX_PACKET = 1500;
constexpr unsigned int TAG = 16;

struct bench_state {
  crypto_aead* ccm;
  crypto_aead* rfc4309;
  u8* in;   // packet, then room for the tag
  u8* out;  // decryption output
  u8* aad;
  aead_request* req;
  scatterlist* sg;  // source, destination, associated data (kernel memory: lists get chained)
};
bench_state st;

// Builds and registers template(a1[,a2]) of the given kind, as the manager
// would for a lookup of that name.
int register_instance(const char* tmpl_name, u32 type, const char* a1, const char* a2) {
  struct {
    rtattr ptype;
    crypto_attr_type type;
  } at = {};
  rtattr* tb[4] = {};
  at.ptype = {.rta_len = sizeof(rtattr) + sizeof(crypto_attr_type), .rta_type = TMPL_ATTR_TYPE};
  at.type = {.type = type, .mask = CRYPTO_ALG_TYPE_MASK};
  tb[0] = &at.ptype;
  const char* names[2] = {a1, a2};
  // Each algorithm attribute is a header followed by its name record.
  static struct {
    rtattr h;
    crypto_attr_alg_data d;
  } algs[2];
  for (int i = 0; i < 2 && names[i]; i++) {
    algs[i].h = {.rta_len = sizeof(rtattr) + sizeof(crypto_attr_alg_data), .rta_type = TMPL_ATTR_ALG};
    memset(algs[i].d.name, 0, sizeof(algs[i].d.name));
    strlcpy(algs[i].d.name, names[i], CRYPTO_MAX_ALG_NAME);
    tb[i + 1] = &algs[i].h;
  }
  crypto_template* tmpl = crypto_lookup_template(tmpl_name);
  if (!tmpl) return -ENOENT;
  // -EAGAIN: a generator the instance needs was just built; try again.
  for (;;) {
    crypto_instance* inst = tmpl->alloc(tb);
    if (IS_ERR(inst)) {
      if (PTR_ERR(inst) == -EAGAIN) continue;
      return static_cast<int>(PTR_ERR(inst));
    }
    return crypto_register_instance(tmpl, inst);
  }
}

aead_request* request_for(crypto_aead* tfm) {
  static u8* mem;
  if (!mem) mem = static_cast<u8*>(kzalloc(sizeof(aead_request) + 2048, GFP_KERNEL));
  auto* req = reinterpret_cast<aead_request*>(mem);
  aead_request_set_tfm(req, tfm);
  aead_request_set_callback(req, 0, nullptr, nullptr);
  return req;
}

int failed(const char* step, int err) {
  bench_crypto_host_fail(step, err);
  return err ? err : -1;
}

int bring_up_crypto() {
  static int (*const inits[])() = {aes_init, krng_mod_init, skcipher_module_init, chainiv_module_init,
                                   seqiv_module_init, crypto_ctr_module_init, crypto_ccm_module_init};
  for (int (*init)() : inits)
    if (int err = init()) return failed("algorithm registration", err);
  if (int err = register_instance("ctr", CRYPTO_ALG_TYPE_BLKCIPHER, "aes", nullptr)) return failed("ctr(aes)", err);
  if (int err = register_instance("ccm", CRYPTO_ALG_TYPE_AEAD, "aes", nullptr)) return failed("ccm(aes)", err);
  if (int err = register_instance("rfc4309", CRYPTO_ALG_TYPE_AEAD, "ccm(aes)", nullptr))
    return failed("rfc4309(ccm(aes))", err);
  st.ccm = crypto_alloc_aead("ccm(aes)", 0, 0);
  if (IS_ERR(st.ccm)) return failed("ccm(aes) transform", static_cast<int>(PTR_ERR(st.ccm)));
  st.rfc4309 = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
  if (IS_ERR(st.rfc4309)) return failed("rfc4309 transform", static_cast<int>(PTR_ERR(st.rfc4309)));
  u8 key[19];
  memcpy(key, bench_ccm_key, 16);
  memcpy(key + 16, bench_rfc4309_salt, 3);
  if (int err = crypto_aead_setkey(st.ccm, key, 16) | crypto_aead_setkey(st.rfc4309, key, 19))
    return failed("keys", err);
  st.in = static_cast<u8*>(kzalloc(MAX_PACKET + TAG, GFP_KERNEL));
  st.out = static_cast<u8*>(kzalloc(MAX_PACKET + TAG, GFP_KERNEL));
  st.aad = static_cast<u8*>(kmalloc(sizeof(bench_ccm_aad), GFP_KERNEL));
  st.sg = static_cast<scatterlist*>(kzalloc(3 * sizeof(scatterlist), GFP_KERNEL));
  if (!st.in || !st.out || !st.aad || !st.sg) return failed("buffers", -ENOMEM);
  memcpy(st.aad, bench_ccm_aad, sizeof(bench_ccm_aad));
  return 0;
}

void run_on_kernel_stack() {
  ktest::bring_up_test_memory();
  if (!bring_up_crypto()) bench_crypto_host_main();
}

void set_request(crypto_aead* tfm, u8* iv, unsigned int cryptlen, unsigned int srclen, u8* dst, unsigned int dstlen) {
  st.req = request_for(tfm);
  scatterlist *src = &st.sg[0], *out = &st.sg[1], *assoc = &st.sg[2];
  sg_init_one(src, st.in, srclen);
  sg_init_one(out, dst, dstlen);
  sg_init_one(assoc, st.aad, sizeof(bench_ccm_aad));
  aead_request_set_crypt(st.req, src, dst == st.in ? src : out, cryptlen, iv);
  aead_request_set_assoc(st.req, assoc, sizeof(bench_ccm_aad));
}

}  // namespace

extern "C" void bench_crypto_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(run_on_kernel_stack);
}

extern "C" int bench_ccm_encrypt(uint32_t len) {
  u8 iv[16] = {};
  iv[0] = 1;  // L' = 1: a 2-byte length field after the 13-byte nonce
  memcpy(iv + 1, bench_ccm_nonce, sizeof(bench_ccm_nonce));
  set_request(st.ccm, iv, len, len + TAG, st.in, len + TAG);
  return crypto_aead_encrypt(st.req);
}

extern "C" int bench_rfc4309_prepare(uint32_t len) {
  for (uint32_t i = 0; i < len; i++) st.in[i] = static_cast<u8>(i);
  u8 iv[8];
  memcpy(iv, bench_rfc4309_iv, 8);
  set_request(st.rfc4309, iv, len, len + TAG, st.in, len + TAG);
  return crypto_aead_encrypt(st.req);
}

extern "C" int bench_rfc4309_decrypt(uint32_t len) {
  u8 iv[8];
  memcpy(iv, bench_rfc4309_iv, 8);
  set_request(st.rfc4309, iv, len + TAG, len + TAG, st.out, len);
  return crypto_aead_decrypt(st.req);
}
