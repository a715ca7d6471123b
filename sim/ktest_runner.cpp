// Runs the kernel-world tests on the simulated board.
//
//   zelvo-ktest [OPTION...] [FILTER...]   (--help lists them)
//
// Two kinds of suite are set apart by their names: "early_" suites test
// start-up code and run only with --early (and --early runs nothing else);
// "crash_" suites fault on purpose (the sanitizer must report it) and run
// only when a filter names them.
//
// Suites whose programs need the release-2 CPU (BusyBox's binary uses its
// instructions) are left out, with a note, of a run without filters on a
// board whose CPU lacks it; a filter that names them runs them anyway.
//
// Prints each failure and ends with "N passed, N failed"; exits non-zero
// when any test failed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zelvo/ktest_channel.h>
#include <zelvo/ktest_seam.h>

#include "board.h"
#include "devices/soc.h"
#include "devices/eeprom_93cx6.h"
#include "devices/io_window.h"
#include "elf_loader.h"

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

const char kUsage[] =
    "usage: zelvo-ktest [OPTION...] [FILTER...]\n"
    "  FILTER          suite, suite.name, or a prefix ending in '*'; with a leading\n"
    "                  '-' it leaves those tests out instead\n"
    "  --board FILE    run on that board instead of the standard one\n"
    "  --early         run before memory management is set up, as start-up code does\n"
    "  --shuffle SEED  run suites, and the tests within them, in an order drawn from\n"
    "                  SEED (a number from 1); \"--shuffle random\" draws the seed too;\n"
    "                  the seed is printed, and the same seed gives the same order\n"
    "  --trace         name each test on stderr as it starts\n"
    "  --leaks=WHAT    the leak accounting of the run: \"print\" (the default) prints\n"
    "                  what the kernel holds more after the last test than before\n"
    "                  the first; \"fail\" also fails the run when something grew\n"
    "                  beyond what caches keep by design; \"off\" leaves it out\n"
    "  --parallel      each CPU on a host thread of its own\n"
    "  --image FILE    run the tests linked into this mipsel test image, every\n"
    "                  instruction interpreted (full-system mode)\n"
    "  --help          print this and exit\n";

struct Run {
  std::vector<std::string> filters;
  std::vector<std::string> exclusions;
  bool early = false;
  bool trace = false;
  uint32_t shuffle_seed = 0;
  uint32_t leak_policy = LEAKS_PRINT;
  std::string current;
  // Tests that run code on both CPUs may fail on both at once.
  std::atomic<int> failures_in_test = 0;
  int passed = 0;
  int failed = 0;
};

Run g_run;

const char* const kRelease2Suites[] = {"busybox"};

// Test devices: mapped on the board's bus at their first attach, kept for the
// run (the bus has no unmapping).
std::unique_ptr<sim::IoWindow> g_iowindow;
std::unique_ptr<sim::Eeprom93cx6> g_eeprom;

template <typename D> D& attached(const std::unique_ptr<D>& dev, const char* what) {
  if (!dev) {
    std::fprintf(stderr, "zelvo-ktest: %s used before it was attached\n", what);
    std::abort();
  }
  return *dev;
}

bool matches(const std::string& filter, const std::string& suite, const std::string& full) {
  if (!filter.empty() && filter.back() == '*') return full.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0;
  return filter == suite || filter == full;
}

}  // namespace

extern "C" int zs_ktest_selected(const char* suite, const char* name) {
  std::string s = suite, full = s + "." + name;
  if ((s.rfind("early_", 0) == 0) != g_run.early) return 0;
  for (const auto& f : g_run.exclusions)
    if (matches(f, suite, full)) return 0;
  bool named = false;
  for (const auto& f : g_run.filters) named |= matches(f, suite, full);
  if (s.rfind("crash_", 0) == 0) return named;
  return g_run.filters.empty() || named;
}

extern "C" int zs_ktest_early(void) { return g_run.early; }

extern "C" uint32_t zs_ktest_shuffle_seed(void) { return g_run.shuffle_seed; }

extern "C" uint32_t zs_ktest_leak_policy(void) { return g_run.leak_policy; }

extern "C" void zs_ktest_note(const char* line) { std::printf("%s\n", line); }

// A sanitizer report ends the process with the report's own lines only;
// naming the test that was running tells which of thousands to look at.
static void name_test_at_death() {
  if (!g_run.current.empty()) std::fprintf(stderr, "zelvo-ktest: died during %s\n", g_run.current.c_str());
}

extern "C" void zs_ktest_begin(const char* suite, const char* name) {
  g_run.current = std::string(suite) + "." + name;
  if (g_run.trace) std::fprintf(stderr, "[ RUN      ] %s\n", g_run.current.c_str());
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

extern "C" void zs_ktest_iowindow_attach(uint32_t phys, uint32_t size) {
  if (!g_iowindow) {
    g_iowindow = std::make_unique<sim::IoWindow>(phys, size);
    sim::Board::current().bus().map(phys, size, g_iowindow.get(), "ktest io window");
  }
  g_iowindow->reset();
}

extern "C" void zs_ktest_iowindow_fill(uint32_t offset, const uint8_t* bytes, uint32_t n) {
  auto& b = attached(g_iowindow, "io window").bytes();
  std::memcpy(&b.at(offset), bytes, std::min<size_t>(n, b.size() - offset));
}

extern "C" void zs_ktest_iowindow_bytes(uint32_t offset, uint8_t* out, uint32_t n) {
  auto& b = attached(g_iowindow, "io window").bytes();
  std::memcpy(out, &b.at(offset), std::min<size_t>(n, b.size() - offset));
}

extern "C" uint32_t zs_ktest_iowindow_accesses(void) {
  return static_cast<uint32_t>(attached(g_iowindow, "io window").log().size());
}

extern "C" void zs_ktest_iowindow_access(uint32_t i, uint32_t* phys, uint32_t* width, uint32_t* write,
                                         uint32_t* value) {
  const sim::RegisterAccess& a = attached(g_iowindow, "io window").log().at(i);
  *phys = a.phys;
  *width = static_cast<uint32_t>(a.width);
  *write = a.write;
  *value = a.value;
}

extern "C" void zs_ktest_eeprom_attach(uint32_t phys, uint32_t address_bits, uint32_t busy_reads) {
  if (!g_eeprom) {
    g_eeprom = std::make_unique<sim::Eeprom93cx6>(phys, static_cast<int>(address_bits), busy_reads);
    sim::Board::current().bus().map(phys, g_eeprom->size(), g_eeprom.get(), "ktest eeprom");
  }
  g_eeprom->reset(static_cast<int>(address_bits), busy_reads);
}

extern "C" uint32_t zs_ktest_eeprom_word(uint32_t index) { return attached(g_eeprom, "eeprom").word(index); }

extern "C" void zs_ktest_eeprom_set_word(uint32_t index, uint32_t value) {
  attached(g_eeprom, "eeprom").set_word(index, static_cast<uint16_t>(value));
}

extern "C" uint32_t zs_ktest_eeprom_last_command(uint32_t* bits) {
  const sim::Eeprom93cx6& e = attached(g_eeprom, "eeprom");
  *bits = static_cast<uint32_t>(e.last_command_bits());
  return e.last_command();
}

extern "C" uint32_t zs_ktest_eeprom_contention(void) {
  return static_cast<uint32_t>(attached(g_eeprom, "eeprom").contention());
}

extern "C" int zs_ktest_cpu_start(uint32_t cpu, uint32_t base, uint32_t size, uint32_t sp, void (*fn)(void)) {
  if (cpu >= sim::Scheduler::kCpus) return -1;
  return sim::Board::current().start_cpu(static_cast<int>(cpu), base, size, sp, fn) ? 0 : -1;
}

extern "C" int zs_ktest_cpu_running(uint32_t cpu) {
  return cpu < sim::Scheduler::kCpus && sim::Board::current().out_of_reset(static_cast<int>(cpu));
}

extern "C" void zs_ktest_intc_line(uint32_t line, uint32_t asserted) {
  sim::Board::current().soc().intc.set_line(static_cast<int>(line), asserted != 0);
}

// Programs that the build did not place (runners built around this one
// by the fuzzers) are simply absent.
#ifndef ZELVO_BUSYBOX
#define ZELVO_BUSYBOX ""
#endif

namespace {

// The host's copies of fetched programs, read once. Other names are files
// of the directory in ZELVO_KTEST_IN, where host checks put their inputs.
const std::vector<char>* host_program(const char* name) {
  static std::map<std::string, std::vector<char>> loaded;
  static const std::map<std::string, std::string> paths = {{"busybox", ZELVO_BUSYBOX}};
  auto it = loaded.find(name);
  if (it != loaded.end()) return &it->second;
  std::string file;
  if (auto path = paths.find(name); path != paths.end())
    file = path->second;
  else if (const char* dir = std::getenv("ZELVO_KTEST_IN"); dir && *name && !std::strchr(name, '/'))
    file = std::string(dir) + "/" + name;
  else
    return nullptr;
  std::ifstream f(file, std::ios::binary);
  if (!f) return nullptr;
  return &(loaded[name] = std::vector<char>(std::istreambuf_iterator<char>(f), {}));
}

}  // namespace

extern "C" int64_t zs_ktest_host_program_size(const char* name) {
  const std::vector<char>* p = host_program(name);
  return p ? static_cast<int64_t>(p->size()) : -1;
}

extern "C" uint32_t zs_ktest_host_program_read(const char* name, uint32_t offset, uint8_t* out, uint32_t n) {
  const std::vector<char>* p = host_program(name);
  if (!p || offset >= p->size()) return 0;
  n = static_cast<uint32_t>(std::min<size_t>(n, p->size() - offset));
  std::memcpy(out, p->data() + offset, n);
  return n;
}

extern "C" int zs_ktest_save_file(const char* name, const uint8_t* data, uint32_t n) {
  const char* dir = std::getenv("ZELVO_KTEST_OUT");
  if (!dir || std::strchr(name, '/')) return -1;
  std::string path = std::string(dir) + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return -1;
  bool ok = std::fwrite(data, 1, n, f) == n;
  ok = std::fclose(f) == 0 && ok;
  return ok ? 0 : -1;
}

namespace {

// A string of the test image (a kernel address), as far as RAM holds it.
std::string image_string(sim::Board& board, uint32_t kaddr) {
  std::string s;
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint8_t* p = board.kernel_ram(kaddr + i, 1);
    if (!p || !*p) break;
    s.push_back(char(*p));
  }
  return s;
}

// The runner's side of the test image's channel: each call is served by the
// function the hosted kernel calls directly.
void serve_image_channel(sim::Board& board) {
  using namespace ktest_channel;
  auto str = [&board](uint32_t kaddr) { return image_string(board, kaddr); };
  board.register_native(address(kSelected), [str](uint32_t suite, uint32_t name, uint32_t, uint32_t) {
    return uint32_t(zs_ktest_selected(str(suite).c_str(), str(name).c_str()));
  });
  board.register_native(address(kEarly), [](uint32_t, uint32_t, uint32_t, uint32_t) {
    return uint32_t(zs_ktest_early());
  });
  board.register_native(address(kShuffle), [](uint32_t, uint32_t, uint32_t, uint32_t) {
    return zs_ktest_shuffle_seed();
  });
  board.register_native(address(kLeaks), [](uint32_t, uint32_t, uint32_t, uint32_t) {
    return zs_ktest_leak_policy();
  });
  board.register_native(address(kNote), [str](uint32_t line, uint32_t, uint32_t, uint32_t) {
    zs_ktest_note(str(line).c_str());
    return 0u;
  });
  board.register_native(address(kBegin), [str](uint32_t suite, uint32_t name, uint32_t, uint32_t) {
    zs_ktest_begin(str(suite).c_str(), str(name).c_str());
    return 0u;
  });
  board.register_native(address(kFailure), [str](uint32_t file, uint32_t line, uint32_t message, uint32_t) {
    zs_ktest_failure(str(file).c_str(), int(line), str(message).c_str());
    return 0u;
  });
  board.register_native(address(kEnd), [](uint32_t, uint32_t, uint32_t, uint32_t) {
    zs_ktest_end();
    return 0u;
  });
  board.register_native(address(kDone), [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint32_t {
    zs_ktest_done();
  });
}

int run_image(sim::Board& board, const std::string& path) {
  std::vector<uint8_t> file;
  std::string error;
  uint32_t entry;
  if (!sim::read_file(path, file, error) || !board.load_image(file, &entry, error)) {
    std::fprintf(stderr, "zelvo-ktest: %s: %s\n", path.c_str(), error.c_str());
    return 2;
  }
  serve_image_channel(board);
  return board.run_image(entry);
}

}  // namespace

// The board and its configuration live on the heap under these while the
// run lasts: the fuzz harnesses check for leaks after inputs while this
// thread is inside the kernel, and the leak checker does not always scan
// this frame then; globals it always scans. Plain pointers: a harness may
// exit while the board still runs, and nothing may tear it down then.
// Marked used: an optimising compiler would otherwise drop the stores to
// globals nothing reads, and the leak checker would then miss the roots.
[[gnu::used]] static sim::BoardConfig* g_config;
[[gnu::used]] static sim::Board* g_board;

int main(int argc, char** argv) {
  g_config = new sim::BoardConfig(sim::BoardConfig::standard());
  sim::BoardConfig& config = *g_config;
  sim::Board::Options options;
  std::string image;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--parallel") == 0) {
      options.parallel = true;
      continue;
    }
    if (std::strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
      std::string error;
      if (!sim::BoardConfig::load(argv[++i], config, error)) {
        std::fprintf(stderr, "zelvo-ktest: %s\n", error.c_str());
        return 2;
      }
      continue;
    }
    if (std::strcmp(argv[i], "--image") == 0 && i + 1 < argc) {
      image = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "--trace") == 0) {
      g_run.trace = true;
      continue;
    }
    if (std::strncmp(argv[i], "--leaks=", 8) == 0) {
      const char* what = argv[i] + 8;
      if (std::strcmp(what, "print") == 0) g_run.leak_policy = LEAKS_PRINT;
      else if (std::strcmp(what, "fail") == 0) g_run.leak_policy = LEAKS_FAIL;
      else if (std::strcmp(what, "off") == 0) g_run.leak_policy = LEAKS_OFF;
      else {
        std::fprintf(stderr, "zelvo-ktest: --leaks takes print, fail or off: %s\n", what);
        return 2;
      }
      continue;
    }
    if (std::strcmp(argv[i], "--early") == 0) {
      g_run.early = true;
      continue;
    }
    if (std::strcmp(argv[i], "--shuffle") == 0 && i + 1 < argc) {
      const char* arg = argv[++i];
      if (std::strcmp(arg, "random") == 0) {
        std::random_device rd;
        do g_run.shuffle_seed = rd() % 1000000; while (!g_run.shuffle_seed);
      } else {
        char* end;
        unsigned long seed = std::strtoul(arg, &end, 10);
        if (!*arg || *end || seed == 0 || seed > UINT32_MAX) {
          std::fprintf(stderr, "zelvo-ktest: --shuffle takes a number from 1 or \"random\": %s\n", arg);
          return 2;
        }
        g_run.shuffle_seed = static_cast<uint32_t>(seed);
      }
      // Printed first, so that a run that dies still names its order.
      std::printf("shuffled with seed %u (replay: --shuffle %u)\n", g_run.shuffle_seed, g_run.shuffle_seed);
      std::fflush(stdout);
      continue;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An option this runner does not know (or one missing its argument) is
    // a mistake, not a filter: "--x" as an exclusion would run everything.
    if (std::strncmp(argv[i], "--", 2) == 0 || std::strcmp(argv[i], "-") == 0) {
      std::fprintf(stderr, "zelvo-ktest: unknown option or missing argument: %s\n%s", argv[i], kUsage);
      return 2;
    }
    if (argv[i][0] == '-') {
      g_run.exclusions.emplace_back(argv[i] + 1);
      continue;
    }
    g_run.filters.emplace_back(argv[i]);
  }
  bool left_out_release2 =
      image.empty() && config.cpu_isa != sim::Isa::kMips32r2 && g_run.filters.empty() && !g_run.early;
  if (left_out_release2)
    for (const char* suite : kRelease2Suites) g_run.exclusions.emplace_back(suite);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(name_test_at_death);
  int status;
  {
    g_board = new sim::Board(config, options);
    status = image.empty() ? g_board->run(ktest_entry) : run_image(*g_board, image);
    delete g_board;
    g_board = nullptr;
  }
  // A test that restarts or stops the board ends the run early.
  if (status == sim::Board::kRestartExitStatus) std::printf("the board restarted\n");
  else if (status != 0) std::printf("the board stopped with status %d\n", status);
  if (left_out_release2)
    for (const char* suite : kRelease2Suites)
      std::printf("%s: not run, its programs need a release-2 CPU (a board with cpu_isa = mips32r2)\n", suite);
  std::printf("%d passed, %d failed\n", g_run.passed, g_run.failed);
  if (status) return status;
  return g_run.failed ? 1 : 0;
}
