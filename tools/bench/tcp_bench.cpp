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

using zelvo_bench::clock_type;
using zelvo_bench::run_timed;

std::string g_self;
std::string g_params[3];
clock_type::time_point g_marks[2];

constexpr unsigned kBulkBytes = 8u << 20;
constexpr unsigned kRoundTrips = 2000;

// The box's time for one run of tcp_bench, between the kernel's marks.
double box_run(const char* mode, unsigned n, int port) {
  std::string out;
  if (run_timed({g_self, "--box", mode, std::to_string(n), std::to_string(port)}, &out) < 0) return -1;
  auto at = out.find("tcp-bench-seconds ");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 18);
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
void BM_box_round_trip(benchmark::State& s) { measure(s, box_run, "rr", kRoundTrips); }
void BM_host_round_trip(benchmark::State& s) { measure(s, host_run, "rr", kRoundTrips); }

BENCHMARK(BM_box_bulk)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_bulk)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_box_round_trip)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_round_trip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

extern "C" void zs_tcp_bench_param(int which, char* buf, unsigned cap) {
  std::snprintf(buf, cap, "%s", g_params[which].c_str());
}

extern "C" void zs_tcp_bench_mark(int end) { g_marks[end ? 1 : 0] = clock_type::now(); }

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc == 5 && std::strcmp(argv[1], "--box") == 0) {
    for (int i = 0; i < 3; ++i) g_params[i] = argv[2 + i];
    static char prog[] = "zelvo-bench-tcp", suite[] = "tcp_bench_box";
    static char* args[] = {prog, suite, nullptr};
    int status = zelvo_ktest_main(2, args);
    std::chrono::duration<double> took = g_marks[1] - g_marks[0];
    std::printf("tcp-bench-seconds %.9f\n", took.count());
    return status;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
