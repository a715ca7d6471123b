// FAT32 on a RAM-backed disk (loop0 bound to a file on the kernel's tmpfs):
// 16 MiB written sequentially and fsynced, read back with its cached pages
// dropped first (untimed), and 1,000 small files created and removed; beside the host
// doing the same in its own tmpfs (/dev/shm). Ends with the kernel's
// figures as ratios of the host's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "fat_kernel.h"

extern "C" uint64_t bench_fat_host_ms(void) {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

namespace {

constexpr uint32_t CHUNKS = BENCH_FAT_BYTES / BENCH_FAT_CHUNK;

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

void finish(benchmark::State& state, const std::string& name, double total, int64_t bytes) {
  if (state.error_occurred()) return;
  if (bytes) state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  if (state.iterations() > 0) g_seconds[name] = total / static_cast<double>(state.iterations());
}

template <typename Step, typename Prepare = void (*)(benchmark::State&)>
void round(benchmark::State& state, const char* name, int64_t bytes, Step step,
           Prepare prepare = [](benchmark::State&) {}) {
  double total = 0;
  for (auto _ : state) {
    prepare(state);
    double s = timed([&] { step(state); });
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, name, total, bytes);
}

// The host: the same steps in a directory of its tmpfs.
struct host_dir {
  std::string dir;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(BENCH_FAT_CHUNK);
  host_dir() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    dir = std::string(base) + "/zelvo-bench-fat." + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
  }
  ~host_dir() {
    unlink((dir + "/sequential.bin").c_str());
    rmdir(dir.c_str());
  }
  bool write() {
    int fd = open((dir + "/sequential.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (uint32_t i = 0; i < CHUNKS && ok; i++) {
      std::memset(chunk.data(), static_cast<int>(i), chunk.size());
      ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    ok = ok && fsync(fd) == 0;
    return close(fd) == 0 && ok;
  }
  bool drop_cache() {
    int fd = open((dir + "/sequential.bin").c_str(), O_RDONLY);
    if (fd < 0) return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return close(fd) == 0;
  }
  bool read() {
    int fd = open((dir + "/sequential.bin").c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = true;
    for (uint32_t i = 0; i < CHUNKS && ok; i++) {
      ok = ::read(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
      benchmark::DoNotOptimize(chunk.data());
    }
    close(fd);
    return ok;
  }
  bool small_files() {
    std::string sub = dir + "/small";
    if (mkdir(sub.c_str(), 0755)) return false;
    bool ok = true;
    char name[64];
    for (uint32_t i = 0; i < BENCH_FAT_FILES && ok; i++) {
      std::snprintf(name, sizeof name, "/a small file %u.txt", i);
      int fd = open((sub + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ok = fd >= 0 && ::write(fd, chunk.data(), BENCH_FAT_SMALL) == BENCH_FAT_SMALL;
      if (fd >= 0) close(fd);
    }
    for (uint32_t i = 0; i < BENCH_FAT_FILES && ok; i++) {
      std::snprintf(name, sizeof name, "/a small file %u.txt", i);
      ok = unlink((sub + name).c_str()) == 0;
    }
    return rmdir(sub.c_str()) == 0 && ok;
  }
};

host_dir& host() {
  static host_dir d;
  return d;
}

void BM_kernel_write(benchmark::State& state) {
  round(state, "kernel write", BENCH_FAT_BYTES, [](benchmark::State& s) {
    if (long err = bench_fat_write()) failed(s, "write", err);
  });
}
void BM_host_write(benchmark::State& state) {
  round(state, "host write", BENCH_FAT_BYTES, [](benchmark::State& s) {
    if (!host().write()) s.SkipWithError("host write failed");
  });
}
void BM_kernel_read(benchmark::State& state) {
  if (long err = bench_fat_write()) failed(state, "write", err);
  round(
      state, "kernel read", BENCH_FAT_BYTES,
      [](benchmark::State& s) {
        long n = bench_fat_read();
        if (n != static_cast<long>(BENCH_FAT_BYTES)) failed(s, "read", n);
      },
      [](benchmark::State& s) {
        if (long err = bench_fat_drop_cache()) failed(s, "dropping the cache", err);
      });
}
void BM_host_read(benchmark::State& state) {
  if (!host().write()) state.SkipWithError("host write failed");
  round(
      state, "host read", BENCH_FAT_BYTES, [](benchmark::State& s) {
        if (!host().read()) s.SkipWithError("host read failed");
      },
      [](benchmark::State& s) {
        if (!host().drop_cache()) s.SkipWithError("host cache drop failed");
      });
}
void BM_kernel_small_files(benchmark::State& state) {
  round(state, "kernel small files", 0, [](benchmark::State& s) {
    if (long err = bench_fat_small_files()) failed(s, "small files", err);
  });
}
void BM_host_small_files(benchmark::State& state) {
  round(state, "host small files", 0, [](benchmark::State& s) {
    if (!host().small_files()) s.SkipWithError("host small files failed");
  });
}
BENCHMARK(BM_kernel_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_small_files)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_small_files)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  for (const char* row : {"write", "read", "small files"}) {
    auto k = g_seconds.find(std::string("kernel ") + row), h = g_seconds.find(std::string("host ") + row);
    if (k == g_seconds.end() || h == g_seconds.end() || k->second <= 0) continue;
    bool sequential = std::strcmp(row, "small files") != 0;
    std::printf("ratio %-12s %.3fx the host%s\n", row, h->second / k->second, sequential ? " (goal >= 0.3x)" : "");
  }
}

}  // namespace

extern "C" void bench_fat_host_main(void) {
  if (long err = bench_fat_setup_error()) std::fprintf(stderr, "FAT benchmark: set-up failed: %ld\n", err);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  std::fflush(stdout);
  sim::Board::current().end_run(bench_fat_setup_error() ? 1 : 0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(bench_fat_entry);
}
