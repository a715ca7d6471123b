// ccm(aes) encryption and rfc4309(ccm(aes)) decryption of 64- and 1500-byte
// packets (8 bytes of associated data, 16-byte tags) beside OpenSSL's EVP
// aes-128-ccm on the same packets, with OpenSSL's processor extensions
// masked (OPENSSL_ia32cap), so that both run plain table-driven AES. The
// kernel calls run on a board, on a kernel stack.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board.h"
#include "crypto_kernel.h"

namespace {

constexpr int TAG = 16;

void BM_kernel_ccm_aes_encrypt(benchmark::State& state) {
  uint32_t len = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    if (bench_ccm_encrypt(len)) state.SkipWithError("encryption failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_kernel_rfc4309_decrypt(benchmark::State& state) {
  uint32_t len = static_cast<uint32_t>(state.range(0));
  if (bench_rfc4309_prepare(len)) state.SkipWithError("preparation failed");
  for (auto _ : state) {
    if (bench_rfc4309_decrypt(len)) state.SkipWithError("decryption failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

// OpenSSL keeps the key schedule between packets; each packet sets its
// nonce, its lengths and its associated data, as a packet transform would.
struct openssl_ccm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  openssl_ccm(bool enc, int ivlen) {
    if (enc) EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    else EVP_DecryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, ivlen, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG, nullptr);
    if (enc) EVP_EncryptInit_ex(ctx, nullptr, nullptr, bench_ccm_key, nullptr);
    else EVP_DecryptInit_ex(ctx, nullptr, nullptr, bench_ccm_key, nullptr);
  }
  ~openssl_ccm() { EVP_CIPHER_CTX_free(ctx); }
};

void BM_openssl_ccm_aes_encrypt(benchmark::State& state) {
  int len = static_cast<int>(state.range(0));
  std::vector<unsigned char> in(static_cast<size_t>(len)), out(static_cast<size_t>(len) + TAG);
  openssl_ccm c(true, 13);
  int outl;
  for (auto _ : state) {
    EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, bench_ccm_nonce);
    EVP_EncryptUpdate(c.ctx, nullptr, &outl, nullptr, len);
    EVP_EncryptUpdate(c.ctx, nullptr, &outl, bench_ccm_aad, sizeof(bench_ccm_aad));
    EVP_EncryptUpdate(c.ctx, out.data(), &outl, in.data(), len);
    EVP_EncryptFinal_ex(c.ctx, out.data() + outl, &outl);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, TAG, out.data() + len);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_openssl_rfc4309_decrypt(benchmark::State& state) {
  int len = static_cast<int>(state.range(0));
  unsigned char nonce[11];
  std::memcpy(nonce, bench_rfc4309_salt, 3);
  std::memcpy(nonce + 3, bench_rfc4309_iv, 8);
  std::vector<unsigned char> plain(static_cast<size_t>(len)), sealed(static_cast<size_t>(len)), out(plain.size());
  unsigned char tag[TAG];
  int outl;
  {
    openssl_ccm e(true, 11);
    EVP_EncryptInit_ex(e.ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(e.ctx, nullptr, &outl, nullptr, len);
    EVP_EncryptUpdate(e.ctx, nullptr, &outl, bench_ccm_aad, sizeof(bench_ccm_aad));
    EVP_EncryptUpdate(e.ctx, sealed.data(), &outl, plain.data(), len);
    EVP_EncryptFinal_ex(e.ctx, sealed.data() + outl, &outl);
    EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_GET_TAG, TAG, tag);
  }
  openssl_ccm c(false, 11);
  for (auto _ : state) {
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, TAG, tag);
    EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(c.ctx, nullptr, &outl, nullptr, len);
    EVP_DecryptUpdate(c.ctx, nullptr, &outl, bench_ccm_aad, sizeof(bench_ccm_aad));
    if (EVP_DecryptUpdate(c.ctx, out.data(), &outl, sealed.data(), len) <= 0)
      state.SkipWithError("tag mismatch");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

}  // namespace

BENCHMARK(BM_kernel_ccm_aes_encrypt)->Arg(64)->Arg(1500);
BENCHMARK(BM_openssl_ccm_aes_encrypt)->Arg(64)->Arg(1500);
BENCHMARK(BM_kernel_rfc4309_decrypt)->Arg(64)->Arg(1500);
BENCHMARK(BM_openssl_rfc4309_decrypt)->Arg(64)->Arg(1500);

extern "C" void bench_crypto_host_main(void) {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sim::Board::current().end_run(0);
}

extern "C" void bench_crypto_host_fail(const char* step, int err) {
  std::fprintf(stderr, "crypto set-up failed: %s: %d\n", step, err);
  sim::Board::current().end_run(1);
}

int main(int argc, char** argv) {
  // OpenSSL reads its capability mask when it is loaded: set it and start
  // again, so that OpenSSL runs without AES-NI, SSE or AVX.
  if (!getenv("OPENSSL_ia32cap")) {
    setenv("OPENSSL_ia32cap", "0:0", 1);
    execv("/proc/self/exe", argv);
    perror("execv");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(bench_crypto_entry);
}
