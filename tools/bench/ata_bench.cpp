// A disk on the SoC's SATA port: 1 MiB O_DIRECT sequential writes and reads
// of the whole 64 MiB disk and 4 KiB O_DIRECT random reads through sda,
// beside the host's pwrite and pread of the drive's image file in the same
// run (O_DIRECT where the host's file system takes it). Ends with the
// kernel's throughput as a ratio of the host's.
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

#include "ata_kernel.h"
#include "board.h"

namespace {

std::map<std::string, double> g_seconds;

std::string& image_path() {
  static std::string path;
  return path;
}

template <typename Fn> double timed(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs round() per iteration (false: the round failed) and keeps its
// seconds per round under name.
template <typename Round> void measure(benchmark::State& state, const std::string& name, uint64_t bytes, Round round) {
  double total = 0;
  for (auto _ : state) {
    double s = timed([&] {
      if (!round()) state.SkipWithError((name + " failed").c_str());
    });
    state.SetIterationTime(s);
    total += s;
  }
  if (state.error_occurred()) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  if (state.iterations() > 0) g_seconds[name] = total / static_cast<double>(state.iterations());
}

constexpr uint64_t kRandomBytes = uint64_t{BENCH_ATA_RANDOM_READS} * BENCH_ATA_RANDOM_CHUNK;

void BM_kernel_seq_write(benchmark::State& s) {
  measure(s, "kernel seq write", BENCH_ATA_DISK_BYTES, [] { return bench_ata_sequential(1) == BENCH_ATA_DISK_BYTES; });
}
void BM_kernel_seq_read(benchmark::State& s) {
  measure(s, "kernel seq read", BENCH_ATA_DISK_BYTES, [] { return bench_ata_sequential(0) == BENCH_ATA_DISK_BYTES; });
}
void BM_kernel_random_read(benchmark::State& s) {
  measure(s, "kernel random read", kRandomBytes, [] { return bench_ata_random() == static_cast<long>(kRandomBytes); });
}

// The host on the image file itself.
struct host_image {
  void* buf = nullptr;
  host_image() {
    if (posix_memalign(&buf, 4096, BENCH_ATA_SEQ_CHUNK)) buf = nullptr;
    else std::memset(buf, 0x5A, BENCH_ATA_SEQ_CHUNK);
  }
  ~host_image() { free(buf); }
  int open_image(int flags) {
    int fd = ::open(image_path().c_str(), flags | O_DIRECT);
    return fd >= 0 ? fd : ::open(image_path().c_str(), flags);
  }
  bool sequential(bool write) {
    int fd = open_image(write ? O_WRONLY : O_RDONLY);
    if (fd < 0 || !buf) return false;
    bool ok = true;
    for (uint32_t i = 0; ok && i < BENCH_ATA_DISK_BYTES / BENCH_ATA_SEQ_CHUNK; i++) {
      off_t at = static_cast<off_t>(i) * BENCH_ATA_SEQ_CHUNK;
      ssize_t n = write ? pwrite(fd, buf, BENCH_ATA_SEQ_CHUNK, at) : pread(fd, buf, BENCH_ATA_SEQ_CHUNK, at);
      ok = n == static_cast<ssize_t>(BENCH_ATA_SEQ_CHUNK);
      benchmark::DoNotOptimize(buf);
    }
    close(fd);
    return ok;
  }
  bool random() {
    int fd = open_image(O_RDONLY);
    if (fd < 0 || !buf) return false;
    bool ok = true;
    for (uint32_t i = 0; ok && i < BENCH_ATA_RANDOM_READS; i++) {
      ok = pread(fd, buf, BENCH_ATA_RANDOM_CHUNK, bench_ata_random_offset(i)) == BENCH_ATA_RANDOM_CHUNK;
      benchmark::DoNotOptimize(buf);
    }
    close(fd);
    return ok;
  }
};

host_image& host() {
  static host_image h;
  return h;
}

void BM_host_seq_write(benchmark::State& s) {
  measure(s, "host seq write", BENCH_ATA_DISK_BYTES, [] { return host().sequential(true); });
}
void BM_host_seq_read(benchmark::State& s) {
  measure(s, "host seq read", BENCH_ATA_DISK_BYTES, [] { return host().sequential(false); });
}
void BM_host_random_read(benchmark::State& s) {
  measure(s, "host random read", kRandomBytes, [] { return host().random(); });
}

BENCHMARK(BM_kernel_seq_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_seq_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_seq_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_seq_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_random_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_random_read)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  for (const char* row : {"seq write", "seq read", "random read"}) {
    auto k = g_seconds.find(std::string("kernel ") + row), h = g_seconds.find(std::string("host ") + row);
    if (k == g_seconds.end() || h == g_seconds.end() || k->second <= 0) continue;
    std::printf("ratio %-12s %.3fx the host%s\n", row, h->second / k->second, row[0] == 's' ? " (goal >= 0.3x)" : "");
  }
}

}  // namespace

extern "C" const char* bench_ata_image(void) { return image_path().c_str(); }

extern "C" void bench_ata_host_main(void) {
  if (long err = bench_ata_setup_error()) std::fprintf(stderr, "ata benchmark: set-up failed: %ld\n", err);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  std::fflush(stdout);
  sim::Board::current().end_run(bench_ata_setup_error() ? 1 : 0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  image_path() = std::string(dir) + "/zelvo-bench-ata." + std::to_string(getpid());
  // The image written whole first, so that neither side pays for the
  // host file's first pages.
  int fd = open(image_path().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::vector<uint8_t> chunk(BENCH_ATA_SEQ_CHUNK, 0x33);
  bool ok = fd >= 0;
  for (uint32_t i = 0; ok && i < BENCH_ATA_DISK_BYTES / BENCH_ATA_SEQ_CHUNK; i++)
    ok = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  if (!ok) {
    std::perror(image_path().c_str());
    return 1;
  }
  close(fd);
  int rc;
  {
    sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
    rc = board.run(bench_ata_entry);
  }
  unlink(image_path().c_str());
  return rc;
}
