#include "ktest_crypto.h"
#include "ktest_crypto_proc.h"

#include <zelvo/crypto_aead.h>
#include <zelvo/crypto_rng.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>

namespace zelvo {
namespace {

using ktest::unhex;
using ktest::with_manager;

// One AEAD request on the stack, with room for any context here.
struct aead_req_on_stack {
  alignas(CRYPTO_MINALIGN) u8 bytes[sizeof(aead_givcrypt_request) + 1024];
  scatterlist src[3], dst[3], assoc[3];
  aead_givcrypt_request* giv() { return reinterpret_cast<aead_givcrypt_request*>(bytes); }
  aead_request* req() { return &giv()->areq; }
};

// Points list at buf split in two at split (0: one entry).
void sg_split(scatterlist* list, u8* buf, unsigned int len, unsigned int split) {
  bool two = split && split < len;
  sg_init_table(list, two ? 2 : 1);
  sg_set_buf(&list[0], buf, two ? split : len);
  if (two) sg_set_buf(&list[1], buf + split, len - split);
}

// Encrypts or decrypts in place: buf holds the text (and the tag).
int run_aead(crypto_aead* tfm, bool enc, u8* iv, u8* assoc, unsigned int alen, u8* buf, unsigned int len,
             unsigned int asplit = 0, unsigned int split = 0) {
  aead_req_on_stack s;
  aead_request* req = s.req();
  aead_request_set_tfm(req, tfm);
  aead_request_set_callback(req, 0, nullptr, nullptr);
  unsigned int total = enc ? len + crypto_aead_authsize(tfm) : len;
  sg_split(s.src, buf, total, split);
  sg_split(s.assoc, assoc, alen, asplit);
  aead_request_set_crypt(req, s.src, s.src, len, iv);
  aead_request_set_assoc(req, s.assoc, alen);
  return enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
}

// CCM's IV: L' (15 - nonce length - 1), then the nonce.
void ccm_iv(u8* iv, const u8* nonce, unsigned int nlen) {
  memset(iv, 0, 16);
  iv[0] = static_cast<u8>(14 - nlen);
  memcpy(iv + 1, nonce, nlen);
}

struct ccm_vector {
  const char* key;
  const char* nonce;
  const char* assoc;
  const char* plain;
  const char* sealed;  // ciphertext then tag
  unsigned int tag;
};

// RFC 3610 packet vector #1; NIST SP 800-38C appendix C examples 1 to 3.
const ccm_vector ccm_vectors[] = {
    {"c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "00000003020100a0a1a2a3a4a5", "0001020304050607",
     "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
     "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0", 8},
    {"404142434445464748494a4b4c4d4e4f", "10111213141516", "0001020304050607", "20212223", "7162015b4dac255d", 4},
    {"404142434445464748494a4b4c4d4e4f", "1011121314151617", "000102030405060708090a0b0c0d0e0f",
     "202122232425262728292a2b2c2d2e2f", "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd", 6},
    {"404142434445464748494a4b4c4d4e4f", "101112131415161718191a1b", "000102030405060708090a0b0c0d0e0f10111213",
     "202122232425262728292a2b2c2d2e2f3031323334353637",
     "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951", 8},
};

struct ccm_case {
  u8 key[32], nonce[16], assoc[32], plain[64], sealed[80];
  unsigned int klen, nlen, alen, plen, slen;
  explicit ccm_case(const ccm_vector& v) {
    klen = unhex(v.key, key);
    nlen = unhex(v.nonce, nonce);
    alen = unhex(v.assoc, assoc);
    plen = unhex(v.plain, plain);
    slen = unhex(v.sealed, sealed);
  }
};

// Every vector through both names of CCM, both ways; a byte flipped in the
// tag, the text or the associated data is refused.
KTEST(crypto_ccm, published_vectors_through_ccm_and_ccm_base) {
  with_manager([] {
    static const char* const names[] = {"ccm(aes)", "ccm_base(ctr(aes),aes)"};
    for (const char* name : names) {
      crypto_aead* tfm = crypto_alloc_aead(name, 0, 0);
      KASSERT(!IS_ERR(tfm));
      KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)), "ccm_base(ctr(aes-generic),aes-generic)");
      for (const ccm_vector& v : ccm_vectors) {
        ccm_case c(v);
        u8 iv[16], buf[80];
        KEXPECT_EQ(crypto_aead_setkey(tfm, c.key, c.klen), 0);
        KEXPECT_EQ(crypto_aead_setauthsize(tfm, v.tag), 0);
        memcpy(buf, c.plain, c.plen);
        ccm_iv(iv, c.nonce, c.nlen);
        KEXPECT_EQ(run_aead(tfm, true, iv, c.assoc, c.alen, buf, c.plen), 0);
        KEXPECT(!memcmp(buf, c.sealed, c.slen));
        ccm_iv(iv, c.nonce, c.nlen);
        KEXPECT_EQ(run_aead(tfm, false, iv, c.assoc, c.alen, buf, c.slen), 0);
        KEXPECT(!memcmp(buf, c.plain, c.plen));
        // Tampering anywhere: last tag byte, first text byte, associated data.
        for (int where = 0; where < 3; where++) {
          memcpy(buf, c.sealed, c.slen);
          u8 assoc[32];
          memcpy(assoc, c.assoc, c.alen);
          if (where == 0) buf[c.slen - 1] ^= 1;
          if (where == 1) buf[0] ^= 0x80;
          if (where == 2) assoc[c.alen - 1] ^= 1;
          ccm_iv(iv, c.nonce, c.nlen);
          KEXPECT_EQ(run_aead(tfm, false, iv, assoc, c.alen, buf, c.slen), -EBADMSG);
        }
      }
      crypto_free_aead(tfm);
    }
  });
}

// Tag sizes, IV first bytes, short ciphertexts and length fields.
KTEST(crypto_ccm, refuses_bad_sizes_and_lengths) {
  with_manager([] {
    crypto_aead* tfm = crypto_alloc_aead("ccm(aes)", 0, 0);
    KASSERT(!IS_ERR(tfm));
    u8 key[16] = {}, iv[16] = {}, buf[64] = {}, assoc[4] = {};
    KEXPECT_EQ(crypto_aead_setkey(tfm, key, 16), 0);
    for (unsigned int size = 0; size <= 18; size++) {
      bool ok = size >= 4 && size <= 16 && !(size & 1);
      KEXPECT_EQ(crypto_aead_setauthsize(tfm, size), ok ? 0 : -EINVAL);
      if (!ok) KEXPECT_EQ(crypto_aead_authsize(tfm), 16u);  // the old size stays
      if (ok) KEXPECT_EQ(crypto_aead_setauthsize(tfm, 16), 0);
    }
    static const u8 firsts[] = {0, 8, 0xff};
    for (u8 first : firsts) {
      iv[0] = first;
      KEXPECT_EQ(run_aead(tfm, true, iv, assoc, 0, buf, 16), -EINVAL);
      iv[0] = first;
      KEXPECT_EQ(run_aead(tfm, false, iv, assoc, 0, buf, 32), -EINVAL);
    }
    iv[0] = 1;
    KEXPECT_EQ(run_aead(tfm, false, iv, assoc, 0, buf, 15), -EINVAL);  // shorter than the tag

    // L = 2: 65535 bytes fit the length field, 65536 do not.
    auto* big = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 5)));
    KASSERT(big);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
    iv[0] = 1;
    KEXPECT_EQ(run_aead(tfm, true, iv, assoc, 0, big, 65535), 0);
    iv[0] = 1;
    KEXPECT_EQ(run_aead(tfm, false, iv, assoc, 0, big, 65535 + 8), 0);
    iv[0] = 1;
    KEXPECT_EQ(run_aead(tfm, true, iv, assoc, 0, big, 65536), -EOVERFLOW);

    // 65279 bytes of associated data use the 2-byte length form, 65280 the
    // 6-byte one (tags computed independently with python3-cryptography).
    u8 key2[16], nonce[13], expect[24], text[24];
    unhex("404142434445464748494a4b4c4d4e4f", key2);
    unhex("101112131415161718191a1b1c", nonce);
    KEXPECT_EQ(crypto_aead_setkey(tfm, key2, 16), 0);
    for (unsigned int i = 0; i < 65280; i++) big[i] = static_cast<u8>(i);
    struct {
      unsigned int alen;
      const char* sealed;
    } forms[] = {{65279, "49b17d8d3ea4e6174a48e2b65e6d8b4104974dc460e08aca"},
                 {65280, "49b17d8d3ea4e6174a48e2b65e6d8b41c1c4318c2af157c1"}};
    for (auto& f : forms) {
      for (unsigned int i = 0; i < 16; i++) text[i] = static_cast<u8>(i);
      unhex(f.sealed, expect);
      ccm_iv(iv, nonce, 13);
      KEXPECT_EQ(run_aead(tfm, true, iv, big, f.alen, text, 16), 0);
      KEXPECT(!memcmp(text, expect, 24));
    }
    free_pages(reinterpret_cast<unsigned long>(big), 5);
    crypto_free_aead(tfm);
  });
}

// RFC 3610 vector #1 with the text and the associated data split at every
// offset, and with the text straddling a page boundary.
KTEST(crypto_ccm, scatter_lists_split_anywhere) {
  with_manager([] {
    crypto_aead* tfm = crypto_alloc_aead("ccm(aes)", 0, 0);
    KASSERT(!IS_ERR(tfm));
    ccm_case c(ccm_vectors[0]);
    KEXPECT_EQ(crypto_aead_setkey(tfm, c.key, c.klen), 0);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
    auto* pages = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 1)));
    KASSERT(pages);
    for (unsigned int split = 0; split < c.slen; split++) {
      const unsigned int asplits[] = {0u, split % c.alen};
      for (unsigned int asplit : asplits) {
        u8* buf = pages + PAGE_SIZE - split;  // the split falls on the page boundary
        u8 iv[16];
        memcpy(buf, c.plain, c.plen);
        ccm_iv(iv, c.nonce, c.nlen);
        KEXPECT_EQ(run_aead(tfm, true, iv, c.assoc, c.alen, buf, c.plen, asplit, split), 0);
        KEXPECT(!memcmp(buf, c.sealed, c.slen));
        ccm_iv(iv, c.nonce, c.nlen);
        KEXPECT_EQ(run_aead(tfm, false, iv, c.assoc, c.alen, buf, c.slen, asplit, split), 0);
        KEXPECT(!memcmp(buf, c.plain, c.plen));
      }
    }
    free_pages(reinterpret_cast<unsigned long>(pages), 1);
    crypto_free_aead(tfm);
  });
}

// RFC 4309 lays out salt and explicit IV; its transform is the seqiv
// generator built on demand, whose IVs are the salt XOR the sequence
// number. The vector was computed with python3-cryptography as CCM with
// nonce = salt || IV.
KTEST(crypto_rfc4309, nonce_layout_tag_sizes_and_generated_ivs) {
  with_manager([] {
    crypto_aead* tfm = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
    KASSERT(!IS_ERR(tfm));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)), "rfc4309(ccm_base(ctr(aes-generic),aes-generic))");
    KEXPECT(crypto_aead_tfm(tfm)->alg->flags & F_GENIV);
    KEXPECT_EQ(crypto_aead_ivsize(tfm), 8u);
    u8 key[19], iv[8], assoc[8], plain[40], buf[56], expect[56];
    for (unsigned int i = 0; i < 16; i++) key[i] = static_cast<u8>(i);
    unhex("a1a2a3", key + 16);
    unhex("0001020304050607", iv);
    unhex("0000a5f80000000a", assoc);
    for (unsigned int i = 0; i < 40; i++) plain[i] = static_cast<u8>(i * 7 + 3);
    KEXPECT_EQ(crypto_aead_setkey(tfm, key, 2), -EINVAL);
    KEXPECT_EQ(crypto_aead_setkey(tfm, key, 19), 0);
    static const unsigned int refused[] = {4, 10, 14};
    for (unsigned int size : refused) KEXPECT_EQ(crypto_aead_setauthsize(tfm, size), -EINVAL);
    struct {
      unsigned int tag;
      const char* sealed;
    } sizes[] = {{16, "3f2eb9603b5a6c08f614defbad2e3b793a8b635fe6e2250dc067cf97c87cb71d214acb7c8f07d121c1331478132a5b6fe671c497109f15ef"},
                 {8, "3f2eb9603b5a6c08f614defbad2e3b793a8b635fe6e2250dc067cf97c87cb71d214acb7c8f07d12145b142f275292a90"}};
    for (auto& s : sizes) {
      KEXPECT_EQ(crypto_aead_setauthsize(tfm, s.tag), 0);
      unsigned int slen = unhex(s.sealed, expect);
      u8 ivcopy[8];
      memcpy(buf, plain, 40);
      memcpy(ivcopy, iv, 8);
      KEXPECT_EQ(run_aead(tfm, true, ivcopy, assoc, 8, buf, 40), 0);
      KEXPECT(!memcmp(buf, expect, slen));
      KEXPECT(!memcmp(ivcopy, iv, 8));  // the caller's IV is not touched
      KEXPECT_EQ(run_aead(tfm, false, ivcopy, assoc, 8, buf, slen), 0);
      KEXPECT(!memcmp(buf, plain, 40));
      buf[3] ^= 1;
      KEXPECT_EQ(run_aead(tfm, false, ivcopy, assoc, 8, buf, slen), -EBADMSG);
    }

    // Two generated IVs differ by their sequence numbers only; each
    // decrypts what it encrypted.
    u8 giv[2][8];
    for (u64 seq = 1; seq <= 2; seq++) {
      aead_req_on_stack s;
      u8 ivbuf[8] = {};
      memcpy(buf, plain, 40);
      aead_givcrypt_request* greq = s.giv();
      aead_givcrypt_set_tfm(greq, tfm);
      aead_request_set_callback(&greq->areq, 0, nullptr, nullptr);
      sg_split(s.src, buf, 40 + 8, 0);
      sg_split(s.assoc, assoc, 8, 0);
      aead_request_set_crypt(&greq->areq, s.src, s.src, 40, ivbuf);
      aead_request_set_assoc(&greq->areq, s.assoc, 8);
      aead_givcrypt_set_giv(greq, giv[seq - 1], seq);
      KEXPECT_EQ(crypto_aead_givencrypt(greq), 0);
      KEXPECT_EQ(run_aead(tfm, false, giv[seq - 1], assoc, 8, buf, 48), 0);
      KEXPECT(!memcmp(buf, plain, 40));
    }
    for (unsigned int i = 0; i < 7; i++) KEXPECT_EQ(giv[0][i], giv[1][i]);
    KEXPECT_EQ(giv[0][7] ^ giv[1][7], 3);
    crypto_free_aead(tfm);
  });
}

// One asynchronous block-cipher request, in place.
struct ablk_req_on_stack {
  alignas(CRYPTO_MINALIGN) u8 bytes[sizeof(skcipher_givcrypt_request) + 1024];
  scatterlist sg[2];
  skcipher_givcrypt_request* giv() { return reinterpret_cast<skcipher_givcrypt_request*>(bytes); }
  ablkcipher_request* req() { return &giv()->creq; }
};

int run_ablk(crypto_ablkcipher* tfm, u8* iv, u8* buf, unsigned int len) {
  ablk_req_on_stack s;
  ablkcipher_request_set_tfm(s.req(), tfm);
  ablkcipher_request_set_callback(s.req(), 0, nullptr, nullptr);
  sg_init_one(s.sg, buf, len);
  ablkcipher_request_set_crypt(s.req(), s.sg, s.sg, len, iv);
  return crypto_ablkcipher_encrypt(s.req());
}

int run_giv(crypto_ablkcipher* tfm, u8* giv, u64 seq, u8* buf, unsigned int len, u8* info) {
  ablk_req_on_stack s;
  skcipher_givcrypt_request* greq = s.giv();
  skcipher_givcrypt_set_tfm(greq, tfm);
  ablkcipher_request_set_callback(&greq->creq, 0, nullptr, nullptr);
  sg_init_one(s.sg, buf, len);
  ablkcipher_request_set_crypt(&greq->creq, s.sg, s.sg, len, info);
  skcipher_givcrypt_set_giv(greq, giv, seq);
  return crypto_skcipher_givencrypt(greq);
}

// RFC 3686 test vectors #1 and #2 (key followed by the nonce).
KTEST(crypto_rfc3686, published_vectors_and_seqiv) {
  with_manager([] {
    crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("rfc3686(ctr(aes))", 0, 0);
    KASSERT(!IS_ERR(tfm));
    KEXPECT_EQ(crypto_ablkcipher_ivsize(tfm), 8u);
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, reinterpret_cast<const u8*>("abc"), 3), -EINVAL);
    struct {
      const char* key;
      const char* iv;
      const char* plain;
      const char* cipher;
    } vectors[] = {
        {"ae6852f8121067cc4bf7a5765577f39e00000030", "0000000000000000", "53696e676c6520626c6f636b206d7367",
         "e4095d4fb7a7b3792d6175a3261311b8"},
        {"7e24067817fae0d743d6ce1f32539163006cb6db", "c0543b59da48d90b",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"},
    };
    for (auto& v : vectors) {
      u8 key[24], iv[8], buf[32], expect[32];
      unsigned int klen = unhex(v.key, key);
      unhex(v.iv, iv);
      unsigned int len = unhex(v.plain, buf);
      unhex(v.cipher, expect);
      KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, klen), 0);
      KEXPECT_EQ(run_ablk(tfm, iv, buf, len), 0);
      KEXPECT(!memcmp(buf, expect, len));
    }
    // seqiv: the IVs of sequence numbers 1 and 2 differ in their last bits.
    u8 giv[2][8], info[8] = {}, buf[16] = {};
    KEXPECT_EQ(run_giv(tfm, giv[0], 1, buf, 16, info), 0);
    KEXPECT_EQ(run_giv(tfm, giv[1], 2, buf, 16, info), 0);
    KEXPECT(!memcmp(giv[0], giv[1], 7));
    KEXPECT_EQ(giv[0][7] ^ giv[1][7], 3);
    crypto_free_ablkcipher(tfm);
  });
}

// chainiv over ctr(aes): the second message's IV is the counter the first
// left behind; its first message encrypts as plain CTR from its IV. The
// asynchronous form serves a requester that does not insist on a
// synchronous cipher, the synchronous form one that does.
KTEST(crypto_geniv, chainiv_chains_counters) {
  ktest::crypto_workqueues_up();
  with_manager([] {
    static const u32 masks[] = {0, F_ASYNC};
    for (u32 mask : masks) {
      crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("ctr(aes)", 0, mask);
      KASSERT(!IS_ERR(tfm));
      crypto_alg* alg = crypto_ablkcipher_tfm(tfm)->alg;
      KEXPECT_EQ(alg->flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_GIVCIPHER);
      KEXPECT_EQ(alg->flags & F_ASYNC, mask ? 0u : F_ASYNC);
      KEXPECT_STREQ(alg->driver, "ctr(aes-generic)");
      u8 key[16], first[16], second[16], info[16], plain[32], buf[32], check[32];
      unhex("2b7e151628aed2a6abf7158809cf4f3c", key);
      for (unsigned int i = 0; i < 32; i++) plain[i] = static_cast<u8>(i);
      KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 16), 0);
      memcpy(buf, plain, 32);
      KEXPECT_EQ(run_giv(tfm, first, 0, buf, 32, info), 0);
      memcpy(check, plain, 32);
      u8 iv[16];
      memcpy(iv, first, 16);
      KEXPECT_EQ(run_ablk(tfm, iv, check, 32), 0);
      KEXPECT(!memcmp(buf, check, 32));
      KEXPECT_EQ(run_giv(tfm, second, 1, buf, 20, info), 0);
      crypto_inc(first, 16);
      crypto_inc(first, 16);
      KEXPECT(!memcmp(first, second, 16));
      crypto_free_ablkcipher(tfm);
    }
  });
}

int fail_generate(crypto_rng*, u8*, unsigned int) { return -EAGAIN; }

// A failed first draw of the salt is reported, and the next call draws it
// instead of generating IVs from a salt that was never filled (a zero salt
// would give the bare sequence block).
KTEST(crypto_geniv, failed_salt_draw_is_retried) {
  with_manager([] {
    crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("rfc3686(ctr(aes))", 0, 0);
    KASSERT(!IS_ERR(tfm));
    u8 key[20] = {}, giv[8], info[8] = {}, buf[16] = {};
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 20), 0);
    static crypto_rng failing;
    failing.base.crt.rng.generate = fail_generate;
    crypto_rng* real = crypto_default_rng;
    crypto_default_rng = &failing;
    KEXPECT_EQ(run_giv(tfm, giv, 0, buf, 16, info), -EAGAIN);
    crypto_default_rng = real;
    KEXPECT_EQ(run_giv(tfm, giv, 0, buf, 16, info), 0);
    static const u8 zero[8] = {};
    KEXPECT(memcmp(giv, zero, 8));
    crypto_free_ablkcipher(tfm);
  });
}

// The instances built above are listed in /proc/crypto with their kinds.
KTEST(crypto_proc, lists_aead_and_generator_kinds) {
  ktest::proc_mnt();
  KASSERT_EQ(crypto_init_proc(), 0);
  with_manager([] {
    crypto_aead* aead = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
    KASSERT(!IS_ERR(aead));
    crypto_ablkcipher* ctr = crypto_alloc_ablkcipher("rfc3686(ctr(aes))", 0, 0);
    KASSERT(!IS_ERR(ctr));
    char* text = ktest::read_proc_crypto(65536);
    KASSERT(text);
    // Whether an instance is asynchronous depends on which CTR generator
    // (the asynchronous or the synchronous chainiv) was built last.
    static const char* const records[][2] = {
        {"type         : aead\n", "blocksize    : 1\nivsize       : 16\nmaxauthsize  : 16\ngeniv        : <built-in>\n"},
        {"type         : nivaead\n", "blocksize    : 1\nivsize       : 8\nmaxauthsize  : 16\ngeniv        : seqiv\n"},
        {"type         : aead\n", "blocksize    : 1\nivsize       : 8\nmaxauthsize  : 16\ngeniv        : seqiv\n"},
        {"type         : ablkcipher\n",
         "blocksize    : 1\nmin keysize  : 20\nmax keysize  : 36\nivsize       : 8\ngeniv        : seqiv\n"},
        {"type         : givcipher\n",
         "blocksize    : 1\nmin keysize  : 16\nmax keysize  : 32\nivsize       : 16\ngeniv        : chainiv\n"},
    };
    for (auto& r : records) {
      char with_yes[256], with_no[256];
      snprintf(with_yes, sizeof with_yes, "%sasync        : yes\n%s", r[0], r[1]);
      snprintf(with_no, sizeof with_no, "%sasync        : no\n%s", r[0], r[1]);
      KEXPECT(strstr(text, with_yes) || strstr(text, with_no));
    }
    kfree(text);
    crypto_free_ablkcipher(ctr);
    crypto_free_aead(aead);
  });
  crypto_exit_proc();
}

}  // namespace
}  // namespace zelvo
