// Runs the kernel-world tests on the simulated board.
//
//   zelvo-ktest [--board FILE] [FILTER...]
//     FILTER: suite, suite.name, or a prefix ending in '*'
//     --board FILE: run on that board instead of the standard one
//
// Prints each failure and ends with "N passed, N failed"; exits non-zero
// when any test failed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zelvo/ktest_seam.h>

#include "board.h"

namespace {

struct Run {
  std::vector<std::string> filters;
  std::string current;
  int failures_in_test = 0;
  int passed = 0;
  int failed = 0;
};

Run g_run;

bool matches(const std::string& filter, const std::string& suite, const std::string& full) {
  if (!filter.empty() && filter.back() == '*') return full.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0;
  return filter == suite || filter == full;
}

}  // namespace

extern "C" int zs_ktest_selected(const char* suite, const char* name) {
  if (g_run.filters.empty()) return 1;
  std::string full = std::string(suite) + "." + name;
  for (const auto& f : g_run.filters)
    if (matches(f, suite, full)) return 1;
  return 0;
}

extern "C" void zs_ktest_begin(const char* suite, const char* name) {
  g_run.current = std::string(suite) + "." + name;
  g_run.failures_in_test = 0;
}

extern "C" void zs_ktest_failure(const char* file, int line, const char* message) {
  ++g_run.failures_in_test;
  std::printf("%s:%d: %s: %s\n", file, line, g_run.current.c_str(), message);
}

extern "C" void zs_ktest_end(void) {
  if (g_run.failures_in_test) {
    ++g_run.failed;
    std::printf("[  FAILED  ] %s\n", g_run.current.c_str());
  } else {
    ++g_run.passed;
  }
}

extern "C" void zs_ktest_done(void) {
  sim::Board::current().end_run(0);
  __builtin_unreachable();
}

extern "C" void zs_ktest_fw_last_block(uint8_t* out) {
  std::memcpy(out, sim::Board::current().tlx().last_block(), sim::Tlx::kBlockSize);
}

extern "C" void zs_ktest_fw_force_status(int64_t status) { sim::Board::current().tlx().force_next_status(status); }

extern "C" uint32_t zs_ktest_fw_console_size(void) {
  return static_cast<uint32_t>(sim::Board::current().tlx().console().size());
}

extern "C" void zs_ktest_fw_console(char* out, uint32_t size) {
  const std::string& c = sim::Board::current().tlx().console();
  std::memcpy(out, c.data(), std::min<size_t>(size, c.size()));
}

int main(int argc, char** argv) {
  sim::BoardConfig config = sim::BoardConfig::standard();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
      std::string error;
      if (!sim::BoardConfig::load(argv[++i], config, error)) {
        std::fprintf(stderr, "zelvo-ktest: %s\n", error.c_str());
        return 2;
      }
      continue;
    }
    g_run.filters.emplace_back(argv[i]);
  }
  {
    sim::Board board(config, sim::Board::Options{});
    board.run(ktest_entry);
  }
  std::printf("%d passed, %d failed\n", g_run.passed, g_run.failed);
  return g_run.failed ? 1 : 0;
}
