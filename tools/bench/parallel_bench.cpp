// What the board's parallel mode buys, beside the deterministic mode:
//  - two MIPS programs, each a fixed amount of work (loads, multiplies and
//    stores on a buffer of its own), run at once, one on each CPU: the time
//    for both, with the CPUs interleaved on one host thread (mode 0) and on
//    host threads of their own (mode 1);
//  - the kernel's memory stress test with both CPUs allocating and freeing
//    against one model, run by the kernel test runner: its steps per second
//    in each mode (the runner's start-up, timed on its own, is left out).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zelvo/seam.h>

#include "board.h"
#include "mips_asm.h"

extern char** environ;

namespace {

using namespace sim::mips;

constexpr uint32_t kCode = 0x80200000;
constexpr uint32_t kBuffer[2] = {0x80300000, 0x80310000};
constexpr uint32_t kStack = 0x80400000;
constexpr uint32_t kStackSize = 0x10000;
constexpr uint32_t kIterations = 20000000;

// v0 = sum over i < a1 of (a0[i % 256] += i * i), a0 a word buffer.
const uint32_t kProgram[] = {
    addu(v0, zero, zero),
    addu(t0, zero, zero),
    andi(t1, t0, 255),  // loop:
    sll(t1, t1, 2),
    addu(t1, t1, a0),
    lw(t2, 0, t1),
    mul(t3, t0, t0),
    addu(t2, t2, t3),
    sw(t2, 0, t1),
    addu(v0, v0, t2),
    addiu(t0, t0, 1),
    bne(t0, a1, -10),
    nop,
    jr(ra),
    nop,
};

uint32_t g_result[2];

void run_program(int cpu) {
  g_result[cpu] = sim::Board::current().call_interpreted(kCode, kBuffer[cpu], kIterations, 0, 0);
}

void on_cpu1() { run_program(1); }

// CPU 0's part: starts CPU 1 on its program, runs its own, waits for CPU 1.
void two_programs(uint32_t, uint32_t, uint32_t, uint32_t) {
  sim::Board& b = sim::Board::current();
  if (!b.start_cpu(1, kStack, kStackSize, kStack + kStackSize - 64, on_cpu1)) std::abort();
  run_program(0);
  while (b.out_of_reset(1)) zs_checkpoint();
  b.end_run(0);
  __builtin_unreachable();
}

void BM_two_programs_at_once(benchmark::State& state) {
  sim::Board::Options options;
  options.parallel = state.range(0) != 0;
  for (auto _ : state) {
    sim::Board board(sim::BoardConfig::standard(), options);
    std::memcpy(board.kernel_ram(kCode, sizeof kProgram), kProgram, sizeof kProgram);
    auto start = std::chrono::steady_clock::now();
    if (board.run(two_programs) != 0) state.SkipWithError("the run failed");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (g_result[0] != g_result[1]) state.SkipWithError("the programs computed different sums");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kIterations);
  state.SetLabel(options.parallel ? "parallel" : "deterministic");
}
BENCHMARK(BM_two_programs_at_once)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Seconds that the kernel test runner takes for args.
double run_ktest(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string program = ZELVO_KTEST;
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

void BM_mm_stress_both_cpus(benchmark::State& state) {
  bool parallel = state.range(0) != 0;
  std::vector<std::string> mode;
  if (parallel) mode.push_back("--parallel");
  for (auto _ : state) {
    std::vector<std::string> empty = mode, stress = mode;
    empty.push_back("no_such_suite");
    stress.push_back("mm_stress.both_cpus_at_once_against_one_model");
    double base = run_ktest(empty), full = run_ktest(stress);
    if (base < 0 || full < 0) {
      state.SkipWithError("the kernel test runner failed");
      break;
    }
    state.SetIterationTime(full > base ? full - base : 1e-9);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * ZELVO_STRESS_STEPS_PER_CPU);
  state.SetLabel(parallel ? "parallel" : "deterministic");
}
BENCHMARK(BM_mm_stress_both_cpus)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
