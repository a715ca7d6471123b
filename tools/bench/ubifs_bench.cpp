// 16 MiB written sequentially in 4 KiB writes and fsynced, then read back
// with the caches dropped, on a UBIFS volume over the simulated NAND, with
// compressor none and LZO; beside the host writing and reading the same
// data to a file (LZO-compressing each 4 KiB with the host library for the
// LZO row). Ends with the kernel's throughput as a ratio of the host's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lzo/lzo1x.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "ubifs_kernel.h"

namespace {

constexpr uint32_t CHUNKS = BENCH_UBIFS_BYTES / BENCH_UBIFS_CHUNK;

// Seconds per round of each benchmark, by name, for the ratios.
std::map<std::string, double> g_seconds;

template <typename Fn> double timed(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A failed kernel step: its error number goes with the benchmark's error.
void failed(benchmark::State& state, const char* step, long err) {
  static char message[64];
  std::snprintf(message, sizeof(message), "%s failed: %ld", step, err);
  state.SkipWithError(message);
}

void finish(benchmark::State& state, const std::string& name, double total) {
  if (state.error_occurred()) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BENCH_UBIFS_BYTES);
  if (state.iterations() > 0) g_seconds[name] = total / static_cast<double>(state.iterations());
}

// The kernel: write rounds start on a freshly formatted volume; read rounds
// read what the last write round of the same compressor left.
void kernel_write(benchmark::State& state, const char* compr) {
  double total = 0;
  for (auto _ : state) {
    if (int err = bench_ubifs_format(compr)) failed(state, "format", err);
    double s = timed([&] {
      if (int err = bench_ubifs_write()) failed(state, "write", err);
    });
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, std::string("kernel write ") + compr, total);
}

void kernel_read(benchmark::State& state, const char* compr) {
  if (int err = bench_ubifs_format(compr)) failed(state, "format", err);
  else if (int err = bench_ubifs_write()) failed(state, "write", err);
  double total = 0;
  for (auto _ : state) {
    if (int err = bench_ubifs_drop_caches()) failed(state, "remount", err);
    double s = timed([&] {
      long n = bench_ubifs_read();
      if (n != static_cast<long>(BENCH_UBIFS_BYTES)) failed(state, "read", n);
    });
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, std::string("kernel read ") + compr, total);
}

// The host: a file in the temporary directory, written in 4 KiB writes
// (each compressed first for LZO) and fsynced; read with its cached pages
// dropped (posix_fadvise) and decompressed.
struct host_file {
  std::string path;
  std::vector<uint8_t> data = std::vector<uint8_t>(BENCH_UBIFS_BYTES);
  std::vector<uint32_t> lengths = std::vector<uint32_t>(CHUNKS);
  std::vector<uint8_t> work = std::vector<uint8_t>(LZO1X_1_MEM_COMPRESS);
  host_file() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir ? dir : "/tmp") + "/zelvo-bench-ubifs." + std::to_string(getpid());
    for (uint32_t i = 0; i < CHUNKS; i++) bench_ubifs_fill(&data[static_cast<size_t>(i) * BENCH_UBIFS_CHUNK], i);
  }
  ~host_file() { unlink(path.c_str()); }

  bool write(bool lzo) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    static uint8_t out[BENCH_UBIFS_CHUNK + BENCH_UBIFS_CHUNK / 16 + 64 + 3];
    bool ok = true;
    for (uint32_t i = 0; i < CHUNKS && ok; i++) {
      const uint8_t* in = &data[static_cast<size_t>(i) * BENCH_UBIFS_CHUNK];
      const uint8_t* p = in;
      lzo_uint len = BENCH_UBIFS_CHUNK;
      if (lzo) {
        ok = lzo1x_1_compress(in, BENCH_UBIFS_CHUNK, out, &len, work.data()) == LZO_E_OK;
        p = out;
      }
      lengths[i] = static_cast<uint32_t>(len);
      ok = ok && ::write(fd, p, len) == static_cast<ssize_t>(len);
    }
    ok = ok && fsync(fd) == 0;
    return close(fd) == 0 && ok;
  }

  bool read(bool lzo) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    static uint8_t in[BENCH_UBIFS_CHUNK + BENCH_UBIFS_CHUNK / 16 + 64 + 3];
    static uint8_t out[BENCH_UBIFS_CHUNK];
    bool ok = true;
    for (uint32_t i = 0; i < CHUNKS && ok; i++) {
      uint32_t len = lzo ? lengths[i] : BENCH_UBIFS_CHUNK;
      ok = ::read(fd, lzo ? in : out, len) == static_cast<ssize_t>(len);
      if (ok && lzo) {
        lzo_uint n = sizeof(out);
        ok = lzo1x_decompress_safe(in, len, out, &n, nullptr) == LZO_E_OK && n == BENCH_UBIFS_CHUNK;
      }
      benchmark::DoNotOptimize(out);
    }
    close(fd);
    return ok;
  }
};

host_file& host() {
  static host_file f;
  return f;
}

void host_write(benchmark::State& state, bool lzo) {
  double total = 0;
  for (auto _ : state) {
    double s = timed([&] {
      if (!host().write(lzo)) state.SkipWithError("host write failed");
    });
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, std::string("host write ") + (lzo ? "lzo" : "none"), total);
}

void host_read(benchmark::State& state, bool lzo) {
  if (!host().write(lzo)) state.SkipWithError("host write failed");
  double total = 0;
  for (auto _ : state) {
    double s = timed([&] {
      if (!host().read(lzo)) state.SkipWithError("host read failed");
    });
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, std::string("host read ") + (lzo ? "lzo" : "none"), total);
}

void BM_kernel_write_none(benchmark::State& state) { kernel_write(state, "none"); }
void BM_host_write_none(benchmark::State& state) { host_write(state, false); }
void BM_kernel_read_none(benchmark::State& state) { kernel_read(state, "none"); }
void BM_host_read_none(benchmark::State& state) { host_read(state, false); }
void BM_kernel_write_lzo(benchmark::State& state) { kernel_write(state, "lzo"); }
void BM_host_write_lzo(benchmark::State& state) { host_write(state, true); }
void BM_kernel_read_lzo(benchmark::State& state) { kernel_read(state, "lzo"); }
void BM_host_read_lzo(benchmark::State& state) { host_read(state, true); }
BENCHMARK(BM_kernel_write_none)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_write_none)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_read_none)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_read_none)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_write_lzo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_write_lzo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_read_lzo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_read_lzo)->UseManualTime()->Unit(benchmark::kMillisecond);

// Kernel throughput over host throughput, for each row both sides ran.
void print_ratios() {
  for (const char* row : {"write none", "read none", "write lzo", "read lzo"}) {
    auto k = g_seconds.find(std::string("kernel ") + row), h = g_seconds.find(std::string("host ") + row);
    if (k == g_seconds.end() || h == g_seconds.end() || k->second <= 0) continue;
    std::printf("ratio %-10s %.3fx the host (goal >= 0.1x)\n", row, h->second / k->second);
  }
}

}  // namespace

extern "C" void bench_ubifs_host_main(void) {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  std::fflush(stdout);
  sim::Board::current().end_run(0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (lzo_init() != LZO_E_OK) return 1;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(bench_ubifs_entry);
}
