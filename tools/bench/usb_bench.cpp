// A high-speed USB stick on the SoC's first EHCI port: 1 MiB O_DIRECT
// sequential writes and reads of the whole 16 MiB stick through sda (URBs,
// the EHCI model, Bulk-Only), beside the host's pwrite and pread of the
// stick's image file in the same run. Ends with the kernel's throughput as
// a ratio of the host's.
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
// Seconds per round: [kernel, host] x [write, read].
double g_seconds[2][2];

template <typename Round> void measure(benchmark::State& state, int side, int write, Round round) {
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = round();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError("round failed");
    state.SetIterationTime(s);
    total += s;
  }
  if (state.error_occurred() || state.iterations() == 0) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BENCH_USB_DISK_BYTES));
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

void BM_kernel_seq_write(benchmark::State& s) {
  measure(s, 0, 1, [] { return bench_usb_sequential(1) == BENCH_USB_DISK_BYTES; });
}
void BM_host_seq_write(benchmark::State& s) { measure(s, 1, 1, [] { return host_sequential(true); }); }
void BM_kernel_seq_read(benchmark::State& s) {
  measure(s, 0, 0, [] { return bench_usb_sequential(0) == BENCH_USB_DISK_BYTES; });
}
void BM_host_seq_read(benchmark::State& s) { measure(s, 1, 0, [] { return host_sequential(false); }); }

BENCHMARK(BM_kernel_seq_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_seq_write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_seq_read)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_seq_read)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

extern "C" const char* bench_usb_image(void) { return g_image.c_str(); }

extern "C" void bench_usb_host_main(void) {
  if (long err = bench_usb_setup_error()) std::fprintf(stderr, "usb benchmark: set-up failed: %ld\n", err);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int write = 1; write >= 0; --write)
    if (g_seconds[0][write] > 0 && g_seconds[1][write] > 0)
      std::printf("ratio seq %-5s %.3fx the host (goal >= 0.2x)\n", write ? "write" : "read",
                  g_seconds[1][write] / g_seconds[0][write]);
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
