// A high-speed USB stick on the SoC's first EHCI port: 1 MiB O_DIRECT
// sequential writes and reads of the whole 16 MiB stick through sda (URBs,
// the EHCI model, Bulk-Only), beside the host's pwrite and pread of the
// stick's image file in the same run; then the test device on that port
// with 1 MiB sent to its bulk loopback pair and read back through usbfs,
// beside the host's pwrite and pread of 1 MiB. Ends with the kernel's
// throughput as a ratio of the host's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "usb_kernel.h"

namespace {

std::string g_image;
// Seconds per round: [kernel, host] x [read, write, loopback].
double g_seconds[2][3];
constexpr int kLoopback = 2;

// A round returns the bytes it moved or a negative error; any other count
// than want fails the benchmark with it.
template <typename Round> void measure(benchmark::State& state, int side, int write, long want, Round round) {
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    long got = round();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != want) state.SkipWithError(("round failed: " + std::to_string(got)).c_str());
    state.SetIterationTime(s);
    total += s;
  }
  if (state.error_occurred() || state.iterations() == 0) return;
  uint64_t bytes = write == kLoopback ? 2 * BENCH_USB_SEQ_CHUNK : BENCH_USB_DISK_BYTES;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  g_seconds[side][write] = total / static_cast<double>(state.iterations());
}

// The host moves the image file the same way, O_DIRECT where its file
// system takes it.
bool host_sequential(bool write) {
  static void* buf = [] {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, BENCH_USB_SEQ_CHUNK)) return static_cast<void*>(nullptr);
    std::memset(p, 0xA5, BENCH_USB_SEQ_CHUNK);
    return p;
  }();
  int flags = write ? O_WRONLY : O_RDONLY;
  int fd = ::open(g_image.c_str(), flags | O_DIRECT);
  if (fd < 0) fd = ::open(g_image.c_str(), flags);
  if (fd < 0 || !buf) return false;
  bool ok = true;
  for (uint32_t at = 0; ok && at < BENCH_USB_DISK_BYTES; at += BENCH_USB_SEQ_CHUNK) {
    ssize_t n = write ? pwrite(fd, buf, BENCH_USB_SEQ_CHUNK, at) : pread(fd, buf, BENCH_USB_SEQ_CHUNK, at);
    ok = n == static_cast<ssize_t>(BENCH_USB_SEQ_CHUNK);
    benchmark::DoNotOptimize(buf);
  }
  close(fd);
  return ok;
}

// The host's counterpart of a loopback round: 1 MiB written to the image
// and read back.
bool host_loopback() {
  static std::vector<uint8_t> buf(BENCH_USB_SEQ_CHUNK, 0x5A);
  int fd = ::open(g_image.c_str(), O_RDWR);
  if (fd < 0) return false;
  bool ok = pwrite(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(buf.size()) &&
            pread(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(buf.size());
  benchmark::DoNotOptimize(buf.data());
  close(fd);
  return ok;
}

constexpr long kDisk = BENCH_USB_DISK_BYTES, kChunk = BENCH_USB_SEQ_CHUNK;
long host_ok(bool ok, long bytes) { return ok ? bytes : -1; }

void BM_kernel_seq_write(benchmark::State& s) { measure(s, 0, 1, kDisk, [] { return bench_usb_sequential(1); }); }
void BM_host_seq_write(benchmark::State& s) {
  measure(s, 1, 1, kDisk, [] { return host_ok(host_sequential(true), kDisk); });
}
void BM_kernel_seq_read(benchmark::State& s) { measure(s, 0, 0, kDisk, [] { return bench_usb_sequential(0); }); }
void BM_host_seq_read(benchmark::State& s) {
  measure(s, 1, 0, kDisk, [] { return host_ok(host_sequential(false), kDisk); });
}

void BM_kernel_loopback(benchmark::State& s) { measure(s, 0, kLoopback, kChunk, [] { return bench_usb_loopback(); }); }
void BM_host_loopback(benchmark::State& s) {
  measure(s, 1, kLoopback, kChunk, [] { return host_ok(host_loopback(), kChunk); });
}

BENCHMARK(BM_kernel_seq_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_seq_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_seq_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_seq_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_loopback)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_loopback)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

extern "C" const char* bench_usb_image(void) { return g_image.c_str(); }

extern "C" void bench_usb_host_main(void) {
  if (long err = bench_usb_setup_error()) std::fprintf(stderr, "usb benchmark: set-up failed: %ld\n", err);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  static const char* const names[] = {"seq read", "seq write", "usbfs loopback"};
  for (int kind : {1, 0, kLoopback})
    if (g_seconds[0][kind] > 0 && g_seconds[1][kind] > 0)
      std::printf("ratio %-14s %.3fx the host (goal >= 0.2x)\n", names[kind], g_seconds[1][kind] / g_seconds[0][kind]);
  std::fflush(stdout);
  sim::Board::current().end_run(bench_usb_setup_error() ? 1 : 0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp ? tmp : "/tmp";
  g_image = dir + "/zelvo-bench-usb." + std::to_string(getpid());
  // Written whole first, so that neither side pays for the file's first
  // pages.
  std::vector<uint8_t> chunk(BENCH_USB_SEQ_CHUNK, 0x33);
  int fd = open(g_image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  bool ok = fd >= 0;
  for (uint32_t at = 0; ok && at < BENCH_USB_DISK_BYTES; at += BENCH_USB_SEQ_CHUNK)
    ok = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  if (fd >= 0) close(fd);
  if (!ok) {
    std::perror(g_image.c_str());
    unlink(g_image.c_str());
    return 1;
  }
  int rc;
  {
    sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
    rc = board.run(bench_usb_entry);
  }
  unlink(g_image.c_str());
  return rc;
}
