// Console output: the same bytes (text, colour changes, scrolling) written
// to a virtual console of the board (the kernel suite in console_kernel.cpp,
// run in a child process per measurement) beside the host writing them to
// a pseudo-terminal whose master side is drained as they come. Each figure
// is the time of a run with work less the time of an empty run. Goal: the
// box within 3 times the host's time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#define main zelvo_ktest_main
#include "../../sim/ktest_runner.cpp"
#undef main

#include "console_payload.h"
#include "run_timed.h"

namespace {

zelvo_bench::box_bench g_box{"zelvo-bench-console", "console_bench_box", "console-bench-seconds", 1, {}, {}, {}};

constexpr unsigned kBytes = 1u << 20;

double box_run(unsigned n) { return g_box.run({std::to_string(n)}); }

// The host's time to write n bytes to a raw pty slave while a thread reads
// the master.
double host_run(unsigned n) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) || unlockpt(master)) return -1;
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  std::vector<char> buf(n);
  console_bench::fill_payload(buf.data(), n);
  std::thread reader([master, n] {
    char sink[8192];
    unsigned got = 0;
    while (got < n) {
      ssize_t r = read(master, sink, sizeof sink);
      if (r <= 0) break;
      got += static_cast<unsigned>(r);
    }
  });
  auto start = zelvo_bench::clock_type::now();
  for (unsigned off = 0; off < n;) {
    ssize_t w = write(slave, buf.data() + off, n - off < 4096 ? n - off : 4096);
    if (w <= 0) break;
    off += static_cast<unsigned>(w);
  }
  reader.join();
  std::chrono::duration<double> took = zelvo_bench::clock_type::now() - start;
  close(slave);
  close(master);
  return took.count();
}

void measure(benchmark::State& state, double (*run)(unsigned)) {
  for (auto _ : state) {
    double with = run(kBytes), without = run(0);
    if (with < 0 || without < 0) {
      state.SkipWithError("run failed");
      break;
    }
    state.SetIterationTime(with > without ? with - without : 1e-9);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void BM_box_console_write(benchmark::State& s) { measure(s, box_run); }
void BM_host_pty_write(benchmark::State& s) { measure(s, host_run); }

BENCHMARK(BM_box_console_write)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_pty_write)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

extern "C" void zs_console_bench_param(int which, char* buf, unsigned cap) { g_box.param(which, buf, cap); }

extern "C" void zs_console_bench_mark(int end) { g_box.mark(end); }

int main(int argc, char** argv) { return g_box.main(argc, argv, zelvo_ktest_main); }
