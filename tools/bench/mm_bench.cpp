// The kernel's allocators beside the host's malloc, per operation:
// kmalloc/kfree of 64 and 1024 bytes, and an order-0 page, each allocated
// and freed at once; and the first-touch fault of an anonymous page beside
// the host's on fresh memory of its own. The kernel calls run on a board,
// on a kernel stack.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "board.h"
#include "mm_kernel.h"

namespace {

void BM_kmalloc_kfree(benchmark::State& state) {
  uint32_t size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    void* p = bench_kmalloc(size);
    benchmark::DoNotOptimize(p);
    bench_kfree(p);
  }
}
BENCHMARK(BM_kmalloc_kfree)->Arg(64)->Arg(1024);

void BM_host_malloc_free(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_host_malloc_free)->Arg(64)->Arg(1024)->Arg(4096);

void BM_page_alloc_free_order0(benchmark::State& state) {
  for (auto _ : state) {
    unsigned long a = bench_get_free_page();
    benchmark::DoNotOptimize(a);
    bench_free_page(a);
  }
}
BENCHMARK(BM_page_alloc_free_order0);

// A write to an untouched private anonymous page, then the page given back
// with MADV_DONTNEED so that the next write faults on fresh memory again.
void BM_anon_first_touch_fault(benchmark::State& state) {
  uint32_t addr = bench_anon_setup();
  for (auto _ : state) bench_anon_first_touch(addr);
  bench_anon_teardown();
}
BENCHMARK(BM_anon_first_touch_fault);

void BM_host_anon_first_touch_fault(benchmark::State& state) {
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  for (auto _ : state) {
    *static_cast<volatile char*>(p) = 1;
    madvise(p, 4096, MADV_DONTNEED);
  }
  munmap(p, 4096);
}
BENCHMARK(BM_host_anon_first_touch_fault);

}  // namespace

extern "C" void bench_mm_host_main(void) {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sim::Board::current().end_run(0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(bench_mm_entry);
}
