// Entry points between the two halves of the CCM benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory and the crypto algorithms up and calls
// bench_crypto_host_main on the kernel stack.
void bench_crypto_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_crypto_host_main(void);
// Host half: reports a set-up step that failed and ends the run.
void bench_crypto_host_fail(const char* step, int err);

// The key and nonces both halves use.
extern const uint8_t bench_ccm_key[16];
extern const uint8_t bench_ccm_nonce[13];  // ccm(aes): L = 2
extern const uint8_t bench_rfc4309_salt[3];
extern const uint8_t bench_rfc4309_iv[8];  // nonce = salt || IV: L = 4
extern const uint8_t bench_ccm_aad[8];

// One packet of len bytes (at most 1500) encrypted in place by ccm(aes)
// with a 16-byte tag; 0 or a negative error.
int bench_ccm_encrypt(uint32_t len);
// One sealed packet of len bytes (tag included) prepared for decryption,
// then decrypted by rfc4309(ccm(aes)) into a second buffer; 0 or an error.
int bench_rfc4309_prepare(uint32_t len);
int bench_rfc4309_decrypt(uint32_t len);
}
