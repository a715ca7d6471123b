// Benchmark of the kernel's vsnprintf on typical log lines (Google
// Benchmark; not run by CTest). Run from an optimised build:
//   make release && build/release/tools/bench/zelvo-bench-vsnprintf
#include <benchmark/benchmark.h>

#include "vsnprintf_lines.h"

namespace {

void BM_device_line(benchmark::State& state) {
  char buf[256];
  uint32_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench_format_device_line(buf, sizeof(buf), n++));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_device_line);

void BM_network_line(benchmark::State& state) {
  char buf[256];
  const uint8_t mac[6] = {0x00, 0x10, 0x18, 0xab, 0xcd, 0xef};
  const uint8_t ip[4] = {192, 168, 1, 20};
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench_format_network_line(buf, sizeof(buf), mac, ip));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_network_line);

}  // namespace

BENCHMARK_MAIN();
