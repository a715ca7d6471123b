// Fixtures of the crypto tests: the algorithms registered as start-up
// registers them (once per run), hex helpers, and descriptors on the stack.
#pragma once

#include "internal.h"
#include "../kernel/ktest_tasks.h"

#include <zelvo/crypto_hash.h>
#include <zelvo/ktest.h>
#include <zelvo/idr.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

namespace zelvo {

int hmac_module_init();
int md4_mod_init();
int md5_mod_init();
int sha256_generic_mod_init();
int crypto_ecb_module_init();
int crypto_ctr_module_init();
int des_generic_mod_init();
int aes_init();
int arc4_init();
int deflate_mod_init();
int crc32c_mod_init();
int lzo_mod_init();
int krng_mod_init();
int skcipher_module_init();
int chainiv_module_init();
int eseqiv_module_init();
int seqiv_module_init();
int crypto_ccm_module_init();
int crypto_wq_init();

namespace ktest {

// Registers the algorithms and the "hmac" template of the start-up, with
// no manager listening (so each passes its test at once).
inline void crypto_algs_up() {
  static bool up;
  if (up) return;
  KASSERT(!crypto_chain.head);
  static int (*const inits[])() = {hmac_module_init, md4_mod_init,      md5_mod_init, sha256_generic_mod_init,
                                   crypto_ecb_module_init, crypto_ctr_module_init,
                                   des_generic_mod_init, aes_init, arc4_init, deflate_mod_init,
                                   crc32c_mod_init, lzo_mod_init, krng_mod_init,
                                   skcipher_module_init, chainiv_module_init, eseqiv_module_init, seqiv_module_init,
                                   crypto_ccm_module_init};
  for (int (*init)() : inits) KASSERT_EQ(init(), 0);
  up = true;
}

// Runs body in a thread with the crypto manager listening; time moves on
// while the manager's threads come and go. A body that does not finish
// leaves the manager in place rather than wait for it here.
template <typename Body> void with_manager(Body body) {
  tasks_up();
  crypto_algs_up();
  KASSERT_EQ(crypto_register_notifier(&cryptomgr_notifier), 0);
  bool finished = run_in_thread(body, 1000000, ktest::tick_once);
  KASSERT(finished);
  KEXPECT_EQ(crypto_unregister_notifier(&cryptomgr_notifier), 0);
}

// The workqueues of the asynchronous paths: the system's and "crypto".
inline void crypto_workqueues_up() {
  tasks_up();
  idr_init_cache();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(run_in_thread([] { init_workqueues(); }, 200000, tick_once));
  if (!kcrypto_wq) KASSERT(run_in_thread([] { KASSERT_EQ(crypto_wq_init(), 0); }, 200000, tick_once));
}

inline u8 hex_nibble(char c) {
  return static_cast<u8>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// Parses pairs of hex digits into out; the byte count.
inline unsigned int unhex(const char* hex, u8* out) {
  unsigned int n = 0;
  for (; hex[0] && hex[1]; hex += 2) out[n++] = static_cast<u8>(hex_nibble(hex[0]) << 4 | hex_nibble(hex[1]));
  return n;
}

inline void tohex(const u8* in, unsigned int len, char* out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; i++) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 15];
  }
  out[2 * len] = '\0';
}

// CBC of the whole 16-byte blocks of n bytes from src to dst (which may be
// src), chaining through iv.
inline void cbc_blocks(crypto_cipher* aes, const u8* src, u8* dst, unsigned int n, u8* iv, bool enc) {
  for (unsigned int off = 0; off + 16 <= n; off += 16) {
    u8 in[16];
    memcpy(in, src + off, 16);
    if (enc) {
      crypto_xor(iv, in, 16);
      crypto_cipher_encrypt_one(aes, dst + off, iv);
      memcpy(iv, dst + off, 16);
    } else {
      crypto_cipher_decrypt_one(aes, dst + off, in);
      crypto_xor(dst + off, iv, 16);
      memcpy(iv, in, 16);
    }
  }
}

// A descriptor of any hash, on the stack.
struct desc_on_stack {
  alignas(CRYPTO_MINALIGN) u8 bytes[sizeof(shash_desc) + 2 * HASH_MAX_DESCSIZE];
  shash_desc* for_tfm(crypto_shash* tfm) {
    auto* d = reinterpret_cast<shash_desc*>(bytes);
    d->tfm = tfm;
    d->flags = 0;
    return d;
  }
};

}  // namespace ktest
}  // namespace zelvo
