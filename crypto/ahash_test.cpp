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

// ---- The old scatter-list view ----------------------------------------------------------

// Digests through the old view equal the linear shash digest, for the
// message split at every offset across a page boundary, by digest and by
// init/update/final; a keyed hash takes its key through the view.
KTEST(crypto_hash_compat, old_view_digests_scatter_lists) {
  crypto_algs_up();
  static const char msg[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  constexpr unsigned int len = sizeof(msg) - 1;
  auto* pages = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 1)));
  KASSERT(pages);
  static const char* const names[] = {"sha256", "crc32c", "md5"};
  for (const char* name : names) {
    crypto_hash* tfm = crypto_alloc_hash(name, 0, 0);
    KASSERT(!IS_ERR(tfm));
    crypto_shash* shash = crypto_alloc_shash(name, 0, 0);
    KASSERT(!IS_ERR(shash));
    unsigned int ds = crypto_hash_digestsize(tfm);
    KEXPECT_EQ(ds, crypto_shash_digestsize(shash));
    ktest::desc_on_stack d;
    u8 expect[32];
    KEXPECT_EQ(crypto_shash_digest(d.for_tfm(shash), reinterpret_cast<const u8*>(msg), len, expect), 0);
    crypto_free_shash(shash);
    for (unsigned int split = 0; split < len; split++) {
      u8* data = pages + PAGE_SIZE - (split ? split : 20);
      memcpy(data, msg, len);
      scatterlist sg[2];
      split_list(sg, data, len, split);
      hash_desc hd = {.tfm = tfm, .flags = REQ_MAY_SLEEP};
      u8 out[32] = {};
      KEXPECT_EQ(crypto_hash_digest(&hd, sg, len, out), 0);
      KEXPECT(!memcmp(out, expect, ds));
      memset(out, 0, sizeof(out));
      KEXPECT_EQ(crypto_hash_init(&hd), 0);
      KEXPECT_EQ(crypto_hash_update(&hd, sg, len), 0);
      KEXPECT_EQ(crypto_hash_final(&hd, out), 0);
      KEXPECT(!memcmp(out, expect, ds));
    }
    crypto_free_hash(tfm);
  }
  free_pages(reinterpret_cast<unsigned long>(pages), 1);

  // HMAC-SHA-256, RFC 4231 test case 2: the key goes through the view.
  ktest::with_manager([] {
    crypto_hash* hmac = crypto_alloc_hash("hmac(sha256)", 0, 0);
    KASSERT(!IS_ERR(hmac));
    static const char text[] = "what do ya want for nothing?";
    u8* buf = static_cast<u8*>(kmalloc(64, GFP_KERNEL));
    memcpy(buf, text, sizeof(text) - 1);
    scatterlist sg[2];
    hash_desc hd = {.tfm = hmac, .flags = 0};
    u8 out[32];
    char hex[65];
    KEXPECT_EQ(crypto_hash_setkey(hmac, reinterpret_cast<const u8*>("Jefe"), 4), 0);
    KEXPECT_EQ(crypto_hash_digest(&hd, split_list(sg, buf, sizeof(text) - 1, 5), sizeof(text) - 1, out), 0);
    tohex(out, 32, hex);
    KEXPECT_STREQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    kfree(buf);
    crypto_free_hash(hmac);
  });
  // Only the mask of the old view selects it.
  KEXPECT_EQ(PTR_ERR(crypto_alloc_base("sha256", CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_MASK)), -ENOENT);
  KEXPECT_EQ(PTR_ERR(crypto_alloc_base("sha256", CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK)), -EINVAL);
}

// A toy digest that counts how it is driven: one linear digest call, or
// init, updates and final.
struct count_state {
  u32 sum;
};
struct {
  int digests, updates;
} counted;
int count_init(shash_desc* d) {
  static_cast<count_state*>(shash_desc_ctx(d))->sum = 0;
  return 0;
}
int count_update(shash_desc* d, const u8* data, unsigned int len) {
  counted.updates++;
  for (unsigned int i = 0; i < len; i++) static_cast<count_state*>(shash_desc_ctx(d))->sum += data[i];
  return 0;
}
int count_final(shash_desc* d, u8* out) {
  memcpy(out, shash_desc_ctx(d), 4);
  return 0;
}
int count_digest(shash_desc* d, const u8* data, unsigned int len, u8* out) {
  counted.digests++;
  count_init(d);
  for (unsigned int i = 0; i < len; i++) static_cast<count_state*>(shash_desc_ctx(d))->sum += data[i];
  return count_final(d, out);
}

// A digest that fits strictly inside the first entry and its page is one
// linear call in both scatter-list views; one of exactly the first entry's
// length, or reaching past its page, is walked.
KTEST(crypto_hash_compat, single_page_digest_needs_strictly_smaller_length) {
  crypto_algs_up();
  static shash_alg count_alg = {};
  count_alg.init = count_init;
  count_alg.update = count_update;
  count_alg.final = count_final;
  count_alg.digest = count_digest;
  count_alg.descsize = sizeof(count_state);
  count_alg.digestsize = 4;
  count_alg.base.blocksize = 1;
  strlcpy(count_alg.base.name, "zt-count", CRYPTO_MAX_ALG_NAME);
  KASSERT_EQ(crypto_register_shash(&count_alg), 0);
  crypto_hash* tfm = crypto_alloc_hash("zt-count", 0, 0);
  KASSERT(!IS_ERR(tfm));
  crypto_ahash* atfm = crypto_alloc_ahash("zt-count", 0, 0);
  KASSERT(!IS_ERR(atfm));
  auto* pages = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 1)));
  for (unsigned int i = 0; i < 2 * PAGE_SIZE; i++) pages[i] = static_cast<u8>(i * 7);
  struct {
    unsigned int start, entry, len;
    bool linear;
  } cases[] = {
      {100, 50, 49, true},
      {100, 50, 50, false},                         // exactly the first entry
      {PAGE_SIZE - 20, 40, 19, true},
      {PAGE_SIZE - 20, 40, 20, false},              // the rest of the page
      {PAGE_SIZE - 20, 40, 30, false},
  };
  for (auto& c : cases) {
    u32 expect = 0;
    for (unsigned int i = 0; i < c.len; i++) expect += pages[c.start + i];
    scatterlist sg[2];
    split_list(sg, pages + c.start, c.entry + 10, c.entry);
    for (int view = 0; view < 2; view++) {
      counted = {};
      u32 out = 0;
      if (view == 0) {
        hash_desc hd = {.tfm = tfm, .flags = 0};
        KEXPECT_EQ(crypto_hash_digest(&hd, sg, c.len, reinterpret_cast<u8*>(&out)), 0);
      } else {
        ahash_req_on_stack s;
        ahash_request* req = s.for_tfm(atfm);
        ahash_request_set_crypt(req, sg, reinterpret_cast<u8*>(&out), c.len);
        KEXPECT_EQ(crypto_ahash_digest(req), 0);
      }
      KEXPECT_EQ(out, expect);
      KEXPECT_EQ(counted.digests, c.linear ? 1 : 0);
      KEXPECT(c.linear ? counted.updates == 0 : counted.updates > 0);
    }
  }
  free_pages(reinterpret_cast<unsigned long>(pages), 1);
  crypto_free_ahash(atfm);
  crypto_free_hash(tfm);
  KEXPECT_EQ(crypto_unregister_shash(&count_alg), 0);
}

// ---- Asynchronous hash instances ----------------------------------------------------------

// A template whose instances are native asynchronous hashes that hand each
// request to a child transform of the hash named by their parameter.
crypto_ahash*& child_of(crypto_ahash* tfm) { return *static_cast<crypto_ahash**>(crypto_ahash_ctx(tfm)); }

ahash_request* wrap_child_req(ahash_request* req) {
  auto* sub = static_cast<ahash_request*>(ahash_request_ctx(req));
  ahash_request_set_tfm(sub, child_of(crypto_ahash_reqtfm(req)));
  ahash_request_set_callback(sub, req->base.flags, nullptr, nullptr);
  ahash_request_set_crypt(sub, req->src, req->result, req->nbytes);
  return sub;
}
int wrap_init(ahash_request* req) { return crypto_ahash_init(wrap_child_req(req)); }
int wrap_update(ahash_request* req) { return crypto_ahash_update(wrap_child_req(req)); }
int wrap_final(ahash_request* req) { return crypto_ahash_final(wrap_child_req(req)); }
int wrap_digest(ahash_request* req) { return crypto_ahash_digest(wrap_child_req(req)); }

int wrap_init_tfm(crypto_tfm* tfm) {
  auto* inst = reinterpret_cast<crypto_instance*>(tfm->alg);
  crypto_ahash* child = crypto_spawn_ahash(static_cast<crypto_ahash_spawn*>(crypto_instance_ctx(inst)));
  if (IS_ERR(child)) return static_cast<int>(PTR_ERR(child));
  crypto_ahash* hash = __crypto_ahash_cast(tfm);
  child_of(hash) = child;
  hash->reqsize = sizeof(ahash_request) + crypto_ahash_reqsize(child);
  return 0;
}
void wrap_exit_tfm(crypto_tfm* tfm) { crypto_free_ahash(child_of(__crypto_ahash_cast(tfm))); }

int wrap_create(crypto_template* tmpl, rtattr** tb) {
  crypto_alg* alg = ahash_attr_alg(tb[1], 0, 0);
  if (IS_ERR(alg)) return static_cast<int>(PTR_ERR(alg));
  ahash_instance* inst = ahash_alloc_instance(tmpl->name, alg);
  int err = IS_ERR(inst) ? static_cast<int>(PTR_ERR(inst)) : 0;
  if (!err) {
    err = crypto_init_ahash_spawn(static_cast<crypto_ahash_spawn*>(ahash_instance_ctx(inst)), alg,
                                  ahash_crypto_instance(inst));
    inst->alg.init = wrap_init;
    inst->alg.update = wrap_update;
    inst->alg.final = wrap_final;
    inst->alg.digest = wrap_digest;  // no finup: the default one runs update, then final
    inst->alg.digestsize = crypto_hash_alg_digestsize(alg);
    inst->alg.base.ctxsize = sizeof(crypto_ahash*);
    inst->alg.base.blocksize = alg->blocksize;
    inst->alg.base.priority = alg->priority;
    inst->alg.base.alignmask = 3;
    inst->alg.base.init = wrap_init_tfm;
    inst->alg.base.exit = wrap_exit_tfm;
    if (!err) err = ahash_register_instance(tmpl, inst);
    if (err) ahash_free_instance(ahash_crypto_instance(inst));
  }
  crypto_mod_put(alg);
  return err;
}

crypto_template wrap_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = nullptr, .free = ahash_free_instance,
    .create = wrap_create, .name = "zt-ahw"};

// An instance over sha256 is built on demand, digests as sha256 through
// every request form (its finup is the default one, here with a result
// buffer the algorithm cannot write directly), and answers -ENOSYS for the
// state and key operations it lacks.
KTEST(crypto_ahash, template_instances_over_a_hash) {
  KASSERT_EQ(crypto_register_template(&wrap_tmpl), 0);
  ktest::with_manager([] {
    crypto_ahash* tfm = crypto_alloc_ahash("zt-ahw(sha256)", 0, 0);
    KASSERT(!IS_ERR(tfm));
    KEXPECT_STREQ(crypto_ahash_tfm(tfm)->alg->driver, "zt-ahw(sha256-generic)");
    KEXPECT_EQ(crypto_ahash_tfm(tfm)->alg->flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_AHASH);
    KEXPECT_EQ(crypto_ahash_digestsize(tfm), 32u);
    auto* text = static_cast<u8*>(kmalloc(8, GFP_KERNEL));
    memcpy(text, "abc", 3);
    for (int form = 0; form < 3; form++) {
      struct {
        alignas(CRYPTO_MINALIGN) u8 bytes[2 * sizeof(ahash_request) + sizeof(shash_desc) + HASH_MAX_DESCSIZE];
      } r;
      auto* req = reinterpret_cast<ahash_request*>(r.bytes);
      KASSERT(sizeof(ahash_request) + crypto_ahash_reqsize(tfm) <= sizeof(r.bytes));
      ahash_request_set_tfm(req, tfm);
      ahash_request_set_callback(req, REQ_MAY_SLEEP, nullptr, nullptr);
      scatterlist sg[2];
      alignas(8) u8 out[40] = {};
      ahash_request_set_crypt(req, split_list(sg, text, 3, 1), out + form, 3);
      if (form == 0) {
        KEXPECT_EQ(crypto_ahash_digest(req), 0);
      } else if (form == 1) {
        KEXPECT_EQ(crypto_ahash_init(req), 0);
        KEXPECT_EQ(crypto_ahash_finup(req), 0);
      } else {
        KEXPECT_EQ(crypto_ahash_init(req), 0);
        KEXPECT_EQ(crypto_ahash_update(req), 0);
        KEXPECT_EQ(crypto_ahash_final(req), 0);
        u8 state[HASH_MAX_DESCSIZE];
        KEXPECT_EQ(crypto_ahash_export(req, state), -ENOSYS);
        KEXPECT_EQ(crypto_ahash_import(req, state), -ENOSYS);
      }
      char hex[65];
      tohex(out + form, 32, hex);
      KEXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
      KEXPECT(req->result == out + form);
    }
    KEXPECT_EQ(crypto_ahash_setkey(tfm, text, 3), -ENOSYS);
    kfree(text);
    crypto_free_ahash(tfm);
    // A parameter that names no hash builds nothing.
    KEXPECT(IS_ERR(crypto_alloc_ahash("zt-ahw(aes)", 0, 0)));
  });
  crypto_unregister_template(&wrap_tmpl);
}

}  // namespace
}  // namespace zelvo
