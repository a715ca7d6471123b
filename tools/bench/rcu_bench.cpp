// Grace periods: the kernel's normal and expedited ones with both of the
// board's CPUs up, beside liburcu's synchronize_rcu on the host with two
// reader threads in read-side sections all along. The kernel's figures
// come from the kernel test runner (suite rcu_gp_timing), which times a run
// of each kind on the board's Count register (virtual time, in Count ticks);
// the host's are wall time. Ends with how many times faster an expedited
// grace period is than a normal one on the board.
#include <benchmark/benchmark.h>
#include <urcu.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Count ticks per grace period on the board, from the line the suite
// leaves in the runner's output directory: "rcu_gp_timing: count_hz H
// normal N expedited E" (H is 0 where the test set-up leaves the clock
// rate unset).
struct board_figures {
  bool valid = false;
  double normal = 0, expedited = 0;
};

board_figures run_board() {
  board_figures f;
  char dir[] = "/tmp/zelvo-bench-rcu-XXXXXX";
  if (!mkdtemp(dir)) return f;
  setenv("ZELVO_KTEST_OUT", dir, 1);
  std::vector<char*> argv = {const_cast<char*>(ZELVO_KTEST), const_cast<char*>("rcu_gp_timing"), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  bool spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  bool ok = spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string path = std::string(dir) + "/rcu_gp_timing";
  unsigned hz = 0, normal = 0, expedited = 0;
  FILE* in = std::fopen(path.c_str(), "r");
  if (in) {
    if (std::fscanf(in, "rcu_gp_timing: count_hz %u normal %u expedited %u", &hz, &normal, &expedited) != 3) hz = 0;
    std::fclose(in);
    unlink(path.c_str());
  }
  rmdir(dir);
  if (!ok || !normal || !expedited) return f;
  f.valid = true;
  f.normal = normal;
  f.expedited = expedited;
  return f;
}

const board_figures& board() {
  static board_figures f = run_board();
  return f;
}

void report_board(benchmark::State& state, double ticks) {
  if (!board().valid) {
    state.SkipWithError("the kernel test runner gave no figures");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ticks);
  state.counters["count_ticks_per_gp"] = ticks;
}

void BM_board_normal(benchmark::State& state) { report_board(state, board().normal); }
void BM_board_expedited(benchmark::State& state) { report_board(state, board().expedited); }

// Two host readers enter and leave read-side sections without pause while
// the benchmark's thread waits for grace periods.
void BM_host_urcu_synchronize_rcu(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::atomic<int> registered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      rcu_register_thread();
      registered++;
      while (!stop.load(std::memory_order_relaxed)) {
        rcu_read_lock();
        rcu_read_unlock();
      }
      rcu_unregister_thread();
    });
  }
  while (registered.load() < 2) std::this_thread::yield();
  for (auto _ : state) synchronize_rcu();
  stop = true;
  for (auto& t : readers) t.join();
}

BENCHMARK(BM_board_normal)->Iterations(1);
BENCHMARK(BM_board_expedited)->Iterations(1);
BENCHMARK(BM_host_urcu_synchronize_rcu)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const board_figures& f = board();
  if (f.valid)
    std::printf("board: an expedited grace period takes %.0f Count ticks, a normal one %.0f: %.2f times as fast\n",
                f.expedited, f.normal, f.normal / f.expedited);
  benchmark::Shutdown();
  return 0;
}
