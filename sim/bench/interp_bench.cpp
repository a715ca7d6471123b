// Interpreted instructions per second on a compiled integer workload
// (user/programs/bench.c): checksums and mixing in a long loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "user_runner.h"

namespace {

void BM_InterpretCompiledWorkload(benchmark::State& state) {
  sim::UserRunner runner;
  std::string error;
  std::string path = std::string(ZELVO_USER_PROGRAMS_DIR) + "/bench.elf";
  uint64_t instructions = 0;
  for (auto _ : state) {
    if (!runner.load(path, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    sim::UserRunner::Result r = runner.run();
    if (!r.exited) {
      state.SkipWithError("the workload did not exit");
      return;
    }
    instructions += r.instructions;
  }
  state.counters["instructions/s"] = benchmark::Counter(double(instructions), benchmark::Counter::kIsRate);
  state.counters["instructions"] = double(instructions) / double(state.iterations());
}
BENCHMARK(BM_InterpretCompiledWorkload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
