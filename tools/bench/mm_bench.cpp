// The kernel's allocators beside the host's malloc, per operation:
// kmalloc/kfree of 64 and 1024 bytes, and an order-0 page, each allocated
// and freed at once; the first-touch fault of an anonymous page beside the
// host's on fresh memory of its own; and one page swapped out to the swap
// test disk and faulted back in (read-ahead off) beside the host's 4 KB
// pread from its page cache. The kernel calls run on a board, on a kernel
// stack.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The swap rows share one set-up, made by the first of them.
bool swap_ready(benchmark::State& state) {
  static long err = bench_swap_setup();
  if (err) {
    static char message[48];
    std::snprintf(message, sizeof message, "swap set-up failed: %ld", err);
    state.SkipWithError(message);
  }
  return !err;
}

// The page goes out (slot, unmap, write to the disk, freed) and a write
// fault reads it back: the whole round.
// Rounds between grace periods, which pass with the timing paused.
constexpr int kRoundsPerGracePeriod = 64;

void BM_swap_out_and_in(benchmark::State& state) {
  if (!swap_ready(state)) return;
  int rounds = 0;
  for (auto _ : state) {
    if (++rounds % kRoundsPerGracePeriod == 0) {
      state.PauseTiming();
      bench_swap_quiesce();
      state.ResumeTiming();
    }
    if (bench_swap_out()) {
      state.SkipWithError("the page stayed in memory");
      break;
    }
    bench_swap_in();
  }
}
BENCHMARK(BM_swap_out_and_in);

// The swap-in alone: the fault that finds a swap entry and reads the page.
void BM_swap_in(benchmark::State& state) {
  if (!swap_ready(state)) return;
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (++rounds % kRoundsPerGracePeriod == 0) bench_swap_quiesce();
    int err = bench_swap_out();
    state.ResumeTiming();
    if (err) {
      state.SkipWithError("the page stayed in memory");
      break;
    }
    bench_swap_in();
  }
}
BENCHMARK(BM_swap_in);

// A 4 KB pread of a file in the host's page cache.
void BM_host_pread_4k_cached(benchmark::State& state) {
  char path[] = "/tmp/zelvo-mm-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  unlink(path);
  static char page[4096];
  std::memset(page, 0x5a, sizeof page);
  if (pwrite(fd, page, sizeof page, 0) != static_cast<ssize_t>(sizeof page)) state.SkipWithError("write failed");
  for (auto _ : state) benchmark::DoNotOptimize(pread(fd, page, sizeof page, 0));
  close(fd);
}
BENCHMARK(BM_host_pread_4k_cached);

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
