// TCP over the loopback between two processes: bulk throughput and one-byte
// round trips of the MIPS program tcp_bench on the board (in a child
// process of this program running the kernel suite "tcp_bench_box") beside
// the same C program built for the host on the host's loopback. Each figure
// is the time of a run with work less the time of the same run without
// (connection set-up, fork and exit), so both sides pay only the transfer.
// Goal: the box at least 1/10 of the host's throughput and at most 10
// times its round trip.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define main zelvo_ktest_main
#include "../../sim/ktest_runner.cpp"
#undef main

#include "run_timed.h"

namespace {

using zelvo_bench::run_timed;

zelvo_bench::box_bench g_box{"zelvo-bench-tcp", "tcp_bench_box", "tcp-bench-seconds", 3, {}, {}, {}};

constexpr unsigned kBulkBytes = 8u << 20;
constexpr unsigned kRoundTrips = 2000;

// The box's time for one run of tcp_bench, between the kernel's marks.
double box_run(const char* mode, unsigned n, int port) {
  return g_box.run({mode, std::to_string(n), std::to_string(port)});
}

double host_run(const char* mode, unsigned n, int port) {
  std::string out;
  return run_timed({ZELVO_TCP_BENCH_HOST, mode, std::to_string(n), std::to_string(port)}, &out);
}

int g_port = 21000;

void measure(benchmark::State& state, double (*run)(const char*, unsigned, int), const char* mode, unsigned n) {
  for (auto _ : state) {
    double with = run(mode, n, g_port++), without = run(mode, 0, g_port++);
    if (with < 0 || without < 0) {
      state.SkipWithError("run failed");
      break;
    }
    state.SetIterationTime(with > without ? with - without : 1e-9);
  }
  if (mode[0] == 'b') state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  else state.counters["us_per_round_trip"] = benchmark::Counter(static_cast<double>(state.iterations()) * n * 1e-6,
                                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_box_bulk(benchmark::State& s) { measure(s, box_run, "bulk", kBulkBytes); }
void BM_host_bulk(benchmark::State& s) { measure(s, host_run, "bulk", kBulkBytes); }
// The same transfer without the programs' loops filling and checking the
// bytes: what the kernel path alone costs.
void BM_box_blast(benchmark::State& s) { measure(s, box_run, "blast", kBulkBytes); }
void BM_host_blast(benchmark::State& s) { measure(s, host_run, "blast", kBulkBytes); }
void BM_box_round_trip(benchmark::State& s) { measure(s, box_run, "rr", kRoundTrips); }
void BM_host_round_trip(benchmark::State& s) { measure(s, host_run, "rr", kRoundTrips); }

BENCHMARK(BM_box_bulk)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_bulk)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_box_blast)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_blast)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_box_round_trip)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_round_trip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

extern "C" void zs_tcp_bench_param(int which, char* buf, unsigned cap) {
  g_box.param(which, buf, cap);
}

extern "C" void zs_tcp_bench_mark(int end) { g_box.mark(end); }

int main(int argc, char** argv) { return g_box.main(argc, argv, zelvo_ktest_main); }
