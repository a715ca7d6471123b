#include "ktest_crypto.h"

#include <zelvo/crypto_ahash.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>

namespace zelvo {
namespace {

using ktest::crypto_algs_up;
using ktest::tohex;

struct ahash_req_on_stack {
  alignas(CRYPTO_MINALIGN) u8 bytes[sizeof(ahash_request) + sizeof(shash_desc) + HASH_MAX_DESCSIZE];
  scatterlist sg[2];
  ahash_request* for_tfm(crypto_ahash* tfm) {
    auto* req = reinterpret_cast<ahash_request*>(bytes);
    ahash_request_set_tfm(req, tfm);
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    return req;
  }
};

// Points two entries at data split at split (0: one entry).
scatterlist* split_list(scatterlist* sg, const u8* data, unsigned int len, unsigned int split) {
  bool two = split && split < len;
  sg_init_table(sg, two ? 2 : 1);
  sg_set_buf(&sg[0], data, two ? split : len);
  if (two) sg_set_buf(&sg[1], data + split, len - split);
  return sg;
}

// The chunks the walk hands out: misaligned heads up to the alignment,
// then whole page remainders, then the next entry.
KTEST(crypto_ahash, walk_chunks_respect_alignment_and_pages) {
  crypto_algs_up();
  crypto_ahash* tfm = crypto_alloc_ahash("crc32c", 0, 0);  // alignment mask 3
  KASSERT(!IS_ERR(tfm));
  auto* pages = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 1)));
  KASSERT(pages);
  struct {
    unsigned int start, len, split;
    int chunks[6];
  } cases[] = {
      {1, 10, 0, {3, 7}},
      {4, 10, 0, {10}},
      {PAGE_SIZE - 5, 12, 0, {1, 4, 7}},
      {2, 20, 7, {2, 5, 3, 10}},  // the second entry starts at offset 9
  };
  for (auto& c : cases) {
    ahash_req_on_stack s;
    ahash_request* req = s.for_tfm(tfm);
    ahash_request_set_crypt(req, split_list(s.sg, pages + c.start, c.len, c.split), nullptr, c.len);
    crypto_hash_walk walk;
    int i = 0;
    for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0)) {
      KASSERT(i < 6);
      KEXPECT_EQ(n, c.chunks[i++]);
    }
    KEXPECT(i == 6 || !c.chunks[i]);
  }
  free_pages(reinterpret_cast<unsigned long>(pages), 1);
  crypto_free_ahash(tfm);
}

// SHA-256 of the FIPS 180-2 two-block message through the request forms,
// with the message split at every offset and straddling a page, the
// digest written to aligned and misaligned buffers; crc32c (alignment
// mask 3) likewise against its one-buffer digest.
KTEST(crypto_ahash, shash_through_requests_matches_linear_digest) {
  crypto_algs_up();
  static const char msg[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  constexpr unsigned int len = sizeof(msg) - 1;
  auto* pages = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 1)));
  KASSERT(pages);
  static const char* const names[] = {"sha256", "crc32c"};
  for (const char* name : names) {
    crypto_ahash* tfm = crypto_alloc_ahash(name, 0, 0);
    KASSERT(!IS_ERR(tfm));
    unsigned int ds = crypto_ahash_digestsize(tfm);
    // The reference: one linear shash digest.
    crypto_shash* shash = crypto_alloc_shash(name, 0, 0);
    KASSERT(!IS_ERR(shash));
    ktest::desc_on_stack d;
    u8 expect[32];
    KEXPECT_EQ(crypto_shash_digest(d.for_tfm(shash), reinterpret_cast<const u8*>(msg), len, expect), 0);
    crypto_free_shash(shash);
    if (!strcmp(name, "sha256")) {
      char hex[65];
      tohex(expect, 32, hex);
      KEXPECT_STREQ(hex, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    }
    for (unsigned int split = 0; split < len; split++) {
      u8* data = pages + PAGE_SIZE - (split ? split : 20);  // the page boundary inside the message
      memcpy(data, msg, len);
      for (int form = 0; form < 3; form++) {
        ahash_req_on_stack s;
        alignas(8) u8 out[40] = {};
        u8* result = out + (split & 1);  // odd splits write to a misaligned buffer
        ahash_request* req = s.for_tfm(tfm);
        ahash_request_set_crypt(req, split_list(s.sg, data, len, split), result, len);
        if (form == 0) {
          KEXPECT_EQ(crypto_ahash_digest(req), 0);
        } else if (form == 1) {
          KEXPECT_EQ(crypto_ahash_init(req), 0);
          KEXPECT_EQ(crypto_ahash_update(req), 0);
          KEXPECT_EQ(crypto_ahash_final(req), 0);
        } else {
          KEXPECT_EQ(crypto_ahash_init(req), 0);
          KEXPECT_EQ(crypto_ahash_finup(req), 0);
        }
        KEXPECT(!memcmp(result, expect, ds));
        KEXPECT(req->result == result);  // the caller's buffer is back in the request
      }
    }
    crypto_free_ahash(tfm);
  }
  free_pages(reinterpret_cast<unsigned long>(pages), 1);
}

// finup of an empty request gives the digest of what was hashed so far;
// an exported state continues in a fresh request.
KTEST(crypto_ahash, empty_finup_and_state_export) {
  crypto_algs_up();
  crypto_ahash* tfm = crypto_alloc_ahash("sha256", 0, 0);
  KASSERT(!IS_ERR(tfm));
  auto* text = static_cast<u8*>(kmalloc(8, GFP_KERNEL));
  memcpy(text, "abcabc", 6);
  u8 out[32], state[HASH_MAX_DESCSIZE];
  char hex[65];
  ahash_req_on_stack s, t;
  ahash_request* req = s.for_tfm(tfm);
  ahash_request_set_crypt(req, split_list(s.sg, text, 3, 0), out, 3);
  KEXPECT_EQ(crypto_ahash_init(req), 0);
  KEXPECT_EQ(crypto_ahash_update(req), 0);
  KEXPECT_EQ(crypto_ahash_export(req, state), 0);
  ahash_request_set_crypt(req, s.sg, out, 0);
  KEXPECT_EQ(crypto_ahash_finup(req), 0);
  tohex(out, 32, hex);
  KEXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // "abc"

  ahash_request* again = t.for_tfm(tfm);
  ahash_request_set_crypt(again, split_list(t.sg, text + 3, 3, 0), out, 3);
  KEXPECT_EQ(crypto_ahash_import(again, state), 0);
  KEXPECT_EQ(crypto_ahash_finup(again), 0);
  crypto_shash* shash = crypto_alloc_shash("sha256", 0, 0);
  ktest::desc_on_stack d;
  u8 expect[32];
  KEXPECT_EQ(crypto_shash_digest(d.for_tfm(shash), text, 6, expect), 0);
  KEXPECT(!memcmp(out, expect, 32));
  crypto_free_shash(shash);
  // sha256 takes no key.
  KEXPECT_EQ(crypto_ahash_setkey(tfm, text, 4), -ENOSYS);
  kfree(text);
  crypto_free_ahash(tfm);
}

KTEST(crypto_ahash, registration_limits) {
  crypto_algs_up();
  static ahash_alg big = {};
  big.digestsize = 513;
  strlcpy(big.base.name, "zt-big-ahash", CRYPTO_MAX_ALG_NAME);
  KEXPECT_EQ(crypto_register_ahash(&big), -EINVAL);
  big.digestsize = 16;
  big.statesize = 513;
  KEXPECT_EQ(crypto_register_ahash(&big), -EINVAL);
}

}  // namespace
}  // namespace zelvo
