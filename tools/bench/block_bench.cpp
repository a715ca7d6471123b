// 64 MiB written sequentially through the page cache of loop0 (bound to a
// file on tmpfs) and fsynced, then read back through the page cache and
// with O_DIRECT, in 64 KiB transfers; beside the host doing the same on a
// file in its own tmpfs (/dev/shm). Ends with the kernel's throughput as a
// ratio of the host's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "block_kernel.h"
#include "board.h"

namespace {

constexpr uint32_t CHUNKS = BENCH_BLOCK_BYTES / BENCH_BLOCK_CHUNK;

// Seconds per round of each benchmark, by name, for the ratios.
std::map<std::string, double> g_seconds;

template <typename Fn> double timed(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void failed(benchmark::State& state, const char* step, long err) {
  static char message[64];
  std::snprintf(message, sizeof(message), "%s failed: %ld", step, err);
  state.SkipWithError(message);
}

void finish(benchmark::State& state, const std::string& name, double total) {
  if (state.error_occurred()) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BENCH_BLOCK_BYTES);
  if (state.iterations() > 0) g_seconds[name] = total / static_cast<double>(state.iterations());
}

void BM_kernel_write(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    double s = timed([&] {
      if (long err = bench_block_write()) failed(state, "write", err);
    });
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, "kernel write", total);
}

void kernel_read(benchmark::State& state, int direct) {
  double total = 0;
  for (auto _ : state) {
    double s = timed([&] {
      long n = bench_block_read(direct);
      if (n != static_cast<long>(BENCH_BLOCK_BYTES)) failed(state, "read", n);
    });
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, direct ? "kernel direct read" : "kernel read", total);
}

// The host: a file in its tmpfs. Reads drop its cached pages first where
// the file system allows; tmpfs keeps them (they are the file), as the
// kernel's tmpfs keeps the backing file.
struct host_file {
  std::string path;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(BENCH_BLOCK_CHUNK);
  void* aligned = nullptr;
  host_file() {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    path = std::string(dir) + "/zelvo-bench-block." + std::to_string(getpid());
    if (posix_memalign(&aligned, 4096, BENCH_BLOCK_CHUNK)) aligned = nullptr;
  }
  ~host_file() {
    unlink(path.c_str());
    free(aligned);
  }
  bool write() {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (uint32_t i = 0; i < CHUNKS && ok; i++) {
      std::memset(chunk.data(), static_cast<int>(i), chunk.size());
      ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    ok = ok && fsync(fd) == 0;
    return close(fd) == 0 && ok;
  }
  // O_DIRECT where the host's tmpfs takes it, else a buffered read.
  bool read(bool direct) {
    int fd = direct ? open(path.c_str(), O_RDONLY | O_DIRECT) : -1;
    if (fd < 0) fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    bool ok = true;
    for (uint32_t i = 0; i < CHUNKS && ok; i++) {
      ok = ::read(fd, aligned, BENCH_BLOCK_CHUNK) == static_cast<ssize_t>(BENCH_BLOCK_CHUNK);
      benchmark::DoNotOptimize(aligned);
    }
    close(fd);
    return ok;
  }
};

host_file& host() {
  static host_file f;
  return f;
}

void BM_host_write(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    double s = timed([&] {
      if (!host().write()) state.SkipWithError("host write failed");
    });
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, "host write", total);
}

void host_read(benchmark::State& state, bool direct) {
  if (!host().write()) state.SkipWithError("host write failed");
  double total = 0;
  for (auto _ : state) {
    double s = timed([&] {
      if (!host().read(direct)) state.SkipWithError("host read failed");
    });
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, direct ? "host direct read" : "host read", total);
}

void BM_kernel_read(benchmark::State& state) { kernel_read(state, 0); }
void BM_host_read(benchmark::State& state) { host_read(state, false); }
void BM_kernel_direct_read(benchmark::State& state) { kernel_read(state, 1); }
void BM_host_direct_read(benchmark::State& state) { host_read(state, true); }
BENCHMARK(BM_kernel_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_direct_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_direct_read)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  for (const char* row : {"write", "read", "direct read"}) {
    auto k = g_seconds.find(std::string("kernel ") + row), h = g_seconds.find(std::string("host ") + row);
    if (k == g_seconds.end() || h == g_seconds.end() || k->second <= 0) continue;
    std::printf("ratio %-12s %.3fx the host (goal >= 0.2x)\n", row, h->second / k->second);
  }
}

}  // namespace

extern "C" void bench_block_host_main(void) {
  if (long err = bench_block_setup_error()) std::fprintf(stderr, "block benchmark: set-up failed: %ld\n", err);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  std::fflush(stdout);
  sim::Board::current().end_run(bench_block_setup_error() ? 1 : 0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(bench_block_entry);
}
