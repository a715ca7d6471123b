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

using zelvo_bench::run_timed;

zelvo_bench::box_bench g_box{"zelvo-bench-fuse", "fuse_bench_box", "fuse-bench-seconds", 2, {}, {}, {}};

constexpr unsigned kStats = 2000;

// The box's time for one run, between the kernel's marks.
double box_run(const char* target, unsigned n) {
  return g_box.run({std::to_string(n), target});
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
  g_box.param(which, buf, cap);
}

extern "C" void zs_fuse_bench_mark(int end) { g_box.mark(end); }

int main(int argc, char** argv) { return g_box.main(argc, argv, zelvo_ktest_main); }
