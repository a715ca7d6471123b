// Host halves of the benchmarks that run a MIPS program on the board in a
// child process (the benchmark program itself, running one kernel suite):
// one run of a command timed on the wall clock, and the program's two
// sides around it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace zelvo_bench {

using clock_type = std::chrono::steady_clock;

// Runs argv with its output in out; the wall time, or a negative value on failure.
inline double run_timed(const std::vector<std::string>& args, std::string* out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds)) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  auto start = clock_type::now();
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::chrono::duration<double> took = clock_type::now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

// A benchmark program with a box half: the same program, called with
// "--box" and its parameters, runs the kernel suite in a child process
// (which reads the parameters and sets the two marks around the MIPS
// program) and prints "LABEL SECONDS", the time between the marks.
struct box_bench {
  const char* prog;
  const char* suite;
  const char* label;
  int nparams;
  std::string self;
  std::vector<std::string> params;
  clock_type::time_point marks[2];

  void param(int which, char* buf, unsigned cap) const { std::snprintf(buf, cap, "%s", params[which].c_str()); }
  void mark(int end) { marks[end ? 1 : 0] = clock_type::now(); }

  // The parent: the box's seconds of a child run with these parameters, or
  // a negative value.
  double run(std::vector<std::string> args) const {
    args.insert(args.begin(), {self, "--box"});
    std::string out;
    if (run_timed(args, &out) < 0) {
      // What the kernel suite said of its failure.
      std::fputs(out.c_str(), stderr);
      return -1;
    }
    std::string key = std::string(label) + " ";
    auto at = out.find(key);
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + key.size());
  }

  // The program's main: the child with "--box", else the benchmarks.
  int main(int argc, char** argv, int (*ktest_main)(int, char**)) {
    self = argv[0];
    if (argc == 2 + nparams && std::strcmp(argv[1], "--box") == 0) {
      params.assign(argv + 2, argv + argc);
      std::string p = prog, s = suite;
      char* args[] = {p.data(), s.data(), nullptr};
      int status = ktest_main(2, args);
      std::chrono::duration<double> took = marks[1] - marks[0];
      std::printf("%s %.9f\n", label, took.count());
      return status;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
};

}  // namespace zelvo_bench
