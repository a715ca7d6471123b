// A stat through FUSE beside a stat on tmpfs, both in the box: the MIPS
// program fuse_fs mounts its own daemon and stats the mount's root (one
// GETATTR round trip to the daemon each) or a tmpfs root, in a child process
// of this program running the kernel suite "fuse_bench_box". Each figure is
// the time of a run of kStats stats less that of a run without, so it is the
// stats alone; their ratio is the round trip's cost.
#include <benchmark/benchmark.h>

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
std::string g_params[2];
clock_type::time_point g_marks[2];

constexpr unsigned kStats = 2000;

// The box's time for one run, between the kernel's marks.
double box_run(const char* target, unsigned n) {
  std::string out;
  if (run_timed({g_self, "--box", std::to_string(n), target}, &out) < 0) return -1;
  auto at = out.find("fuse-bench-seconds ");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 19);
}

void measure(benchmark::State& state, const char* target) {
  for (auto _ : state) {
    double with = box_run(target, kStats), without = box_run(target, 0);
    if (with < 0 || without < 0) {
      state.SkipWithError("run failed");
      break;
    }
    state.SetIterationTime(with > without ? with - without : 1e-9);
  }
  state.counters["us_per_stat"] = benchmark::Counter(static_cast<double>(state.iterations()) * kStats * 1e-6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_box_stat_fuse(benchmark::State& s) { measure(s, "fuse"); }
void BM_box_stat_tmpfs(benchmark::State& s) { measure(s, "tmpfs"); }

BENCHMARK(BM_box_stat_fuse)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_box_stat_tmpfs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

extern "C" void zs_fuse_bench_param(int which, char* buf, unsigned cap) {
  std::snprintf(buf, cap, "%s", g_params[which].c_str());
}

extern "C" void zs_fuse_bench_mark(int end) { g_marks[end ? 1 : 0] = clock_type::now(); }

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc == 4 && std::strcmp(argv[1], "--box") == 0) {
    for (int i = 0; i < 2; ++i) g_params[i] = argv[2 + i];
    static char prog[] = "zelvo-bench-fuse", suite[] = "fuse_bench_box";
    static char* args[] = {prog, suite, nullptr};
    int status = zelvo_ktest_main(2, args);
    std::chrono::duration<double> took = g_marks[1] - g_marks[0];
    std::printf("fuse-bench-seconds %.9f\n", took.count());
    return status;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
