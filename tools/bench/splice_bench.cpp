// A 1 MiB file copied through a pipe with splice beside a read and write
// copy, in the kernel on ramfs and on the host on its temporary directory;
// the kernel splice should be no slower than the kernel read and write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "board.h"
#include "splice_kernel.h"

namespace {

constexpr long FILE_SIZE = 1 << 20;
constexpr size_t CHUNK = 65536;

void kernel_copy(benchmark::State& state, long (*copy)()) {
  for (auto _ : state) {
    if (copy() != FILE_SIZE) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FILE_SIZE);
}

void BM_kernel_splice(benchmark::State& state) { kernel_copy(state, bench_splice_copy); }
void BM_kernel_read_write(benchmark::State& state) { kernel_copy(state, bench_splice_read_write); }

// The host's files for its own copies, made once.
struct host_files {
  int src = -1, dst = -1;
  host_files() {
    char s[] = "/tmp/zelvo-splice-srcXXXXXX";
    char d[] = "/tmp/zelvo-splice-dstXXXXXX";
    src = mkstemp(s);
    dst = mkstemp(d);
    unlink(s);
    unlink(d);
    std::vector<char> data(FILE_SIZE, 'z');
    if (write(src, data.data(), data.size()) != FILE_SIZE) src = -1;
  }
};

host_files& files() {
  static host_files f;
  return f;
}

void BM_host_splice(benchmark::State& state) {
  int p[2];
  if (pipe(p)) state.SkipWithError("pipe");
  for (auto _ : state) {
    loff_t in = 0, out = 0;
    long total = 0;
    while (total < FILE_SIZE) {
      ssize_t n = splice(files().src, &in, p[1], nullptr, CHUNK, 0);
      if (n <= 0) break;
      ssize_t m = splice(p[0], nullptr, files().dst, &out, static_cast<size_t>(n), 0);
      if (m != n) break;
      total += n;
    }
    if (total != FILE_SIZE) state.SkipWithError("short copy");
  }
  close(p[0]);
  close(p[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FILE_SIZE);
}

void BM_host_read_write(benchmark::State& state) {
  static char buf[CHUNK];
  for (auto _ : state) {
    long total = 0;
    off_t pos = 0;
    ssize_t n;
    while ((n = pread(files().src, buf, CHUNK, pos)) > 0) {
      if (pwrite(files().dst, buf, static_cast<size_t>(n), pos) != n) break;
      pos += n;
      total += n;
    }
    if (total != FILE_SIZE) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FILE_SIZE);
}

BENCHMARK(BM_kernel_splice);
BENCHMARK(BM_kernel_read_write);
BENCHMARK(BM_host_splice);
BENCHMARK(BM_host_read_write);

}  // namespace

extern "C" void bench_splice_host_main(void) {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sim::Board::current().end_run(0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(bench_splice_entry);
}
