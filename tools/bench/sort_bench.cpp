// The kernel's heap sort against the host C library's qsort, on the same
// 100,000 pseudo-random 32-bit keys with the same comparison function.
//
//   ninja -C build/release zelvo-bench-sort && build/release/tools/bench/zelvo-bench-sort
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zelvo/sort.h>

namespace {

constexpr size_t kElements = 100000;

const std::vector<uint32_t>& input() {
  static const std::vector<uint32_t> keys = [] {
    std::vector<uint32_t> v(kElements);
    uint32_t state = 2463534242u;
    for (auto& k : v) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      k = state;
    }
    return v;
  }();
  return keys;
}

int compare_keys(const void* a, const void* b) {
  uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
  return x < y ? -1 : x > y;
}

template <typename SortFn> void run(benchmark::State& state, SortFn sort_fn) {
  std::vector<uint32_t> work(kElements);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), input().data(), kElements * sizeof(uint32_t));
    state.ResumeTiming();
    sort_fn(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_kernel_sort(benchmark::State& state) {
  run(state, [](uint32_t* a) { zelvo::sort(a, kElements, sizeof(uint32_t), compare_keys, nullptr); });
}

void BM_host_qsort(benchmark::State& state) {
  run(state, [](uint32_t* a) { std::qsort(a, kElements, sizeof(uint32_t), compare_keys); });
}

BENCHMARK(BM_kernel_sort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_qsort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
