// stat of a six-component name: kernel walks that start lockless beside
// walks that hold references throughout, on one CPU and on both at once
// (the board in its parallel mode, each CPU on a host thread), beside the
// host's stat of a name of the same depth with one and two threads.
// Goals: lockless no slower on one CPU, 1.5 times the stats per second of
// the reference-counted walk on two.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "board.h"
#include "path_walk_kernel.h"

namespace {

constexpr long BATCH = 1000;  // stats per CPU and iteration

// Arguments: lockless (0 or 1), CPUs (1 or 2).
void BM_kernel_stat(benchmark::State& state) {
  int lockless = static_cast<int>(state.range(0));
  bool both = state.range(1) == 2;
  long want = both ? 2 * BATCH : BATCH;
  for (auto _ : state) {
    long ok = both ? bench_path_stat_both(lockless, BATCH) : bench_path_stat(lockless, BATCH);
    if (ok != want) state.SkipWithError("a stat failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * want);
  state.SetLabel(std::string(lockless ? "lockless" : "ref-counted") + (both ? ", 2 CPUs" : ", 1 CPU"));
}

// The host's directories, made once.
const std::string& host_name() {
  static std::string name = [] {
    char dir[] = "/tmp/zelvo-walk-XXXXXX";
    std::string base = mkdtemp(dir) ? dir : "/tmp";
    std::string p = base;
    for (int i = 1; i <= 6; ++i) {
      p += "/w" + std::to_string(i);
      mkdir(p.c_str(), 0755);
    }
    return p;
  }();
  return name;
}

void BM_host_stat(benchmark::State& state) {
  const char* name = host_name().c_str();
  for (auto _ : state) {
    for (long i = 0; i < BATCH; ++i) {
      struct stat st;
      if (stat(name, &st) || !S_ISDIR(st.st_mode)) state.SkipWithError("stat failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
}

BENCHMARK(BM_kernel_stat)->ArgsProduct({{1, 0}, {1, 2}})->UseRealTime();
BENCHMARK(BM_host_stat)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

// The board's side of starting kernel code on the second CPU by hand.
extern "C" int zs_ktest_cpu_start(uint32_t cpu, uint32_t base, uint32_t size, uint32_t sp, void (*fn)(void)) {
  return sim::Board::current().start_cpu(static_cast<int>(cpu), base, size, sp, fn) ? 0 : -1;
}
extern "C" int zs_ktest_cpu_running(uint32_t cpu) { return sim::Board::current().out_of_reset(static_cast<int>(cpu)); }

extern "C" void bench_path_host_main(void) {
  host_name();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sim::Board::current().end_run(0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sim::Board::Options options;
  options.parallel = true;
  sim::Board board(sim::BoardConfig::standard(), options);
  return board.run(bench_path_entry);
}
