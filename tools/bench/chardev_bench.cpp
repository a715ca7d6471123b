// 4 KB reads of /dev/zero and /dev/urandom on the kernel's read path beside
// the host's own devices, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "board.h"
#include "chardev_kernel.h"

namespace {

constexpr uint32_t CHUNK = 4096;

void kernel_read(benchmark::State& state, int minor) {
  for (auto _ : state) {
    long n = bench_chardev_read(minor, CHUNK);
    if (n != CHUNK) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CHUNK);
}

void host_read(benchmark::State& state, const char* path) {
  int fd = open(path, O_RDONLY);
  static char buf[CHUNK];
  for (auto _ : state) {
    if (read(fd, buf, CHUNK) != CHUNK) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf);
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CHUNK);
}

void BM_kernel_zero(benchmark::State& state) { kernel_read(state, 5); }
void BM_host_zero(benchmark::State& state) { host_read(state, "/dev/zero"); }
void BM_kernel_urandom(benchmark::State& state) { kernel_read(state, 9); }
void BM_host_urandom(benchmark::State& state) { host_read(state, "/dev/urandom"); }
BENCHMARK(BM_kernel_zero);
BENCHMARK(BM_host_zero);
BENCHMARK(BM_kernel_urandom);
BENCHMARK(BM_host_urandom);

}  // namespace

extern "C" void bench_chardev_host_main(void) {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sim::Board::current().end_run(0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(bench_chardev_entry);
}
