// Throughput of the kernel's crc32_le and __crc32c_le beside zlib's crc32,
// over the same buffers (4 KB, a page, and 64 KB; aligned and one byte off).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crc_kernel.h"

namespace {

std::vector<unsigned char> make_buffer(size_t len) {
  std::vector<unsigned char> buf(len + 8);
  uint32_t x = 1;
  for (auto& b : buf) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return buf;
}

template <typename Fn> void run(benchmark::State& state, Fn fn) {
  size_t len = static_cast<size_t>(state.range(0));
  size_t skew = static_cast<size_t>(state.range(1));
  auto buf = make_buffer(len);
  const unsigned char* p = buf.data() + skew;
  for (auto _ : state) benchmark::DoNotOptimize(fn(p, len));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_kernel_crc32_le(benchmark::State& state) {
  run(state, [](const unsigned char* p, size_t n) { return zbench_crc32_le(~0u, p, n); });
}

void BM_kernel_crc32c_le(benchmark::State& state) {
  run(state, [](const unsigned char* p, size_t n) { return zbench_crc32c_le(~0u, p, n); });
}

// zlib applies the initial and final complement itself.
void BM_zlib_crc32(benchmark::State& state) {
  run(state, [](const unsigned char* p, size_t n) { return crc32(0, p, static_cast<uInt>(n)); });
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t len : {4096, 65536})
    for (int64_t skew : {0, 1}) b->Args({len, skew});
}

}  // namespace

BENCHMARK(BM_kernel_crc32_le)->Apply(sizes);
BENCHMARK(BM_kernel_crc32c_le)->Apply(sizes);
BENCHMARK(BM_zlib_crc32)->Apply(sizes);

BENCHMARK_MAIN();
