// What a program on the box pays for system calls, processes, pipes, page
// faults and files, beside the same C programs compiled for the host and
// run natively in the same run.
//
// The box side boots the root-image board from a UBIFS image whose init
// (ubench_init) runs the MIPS benchmark programs one after another; each
// program times its own loops and prints its figures on the console. The
// board runs in host time, so the box's clock_gettime follows the host's
// monotonic clock and a box figure is the host time a box program paid,
// comparable with its host twin's. (In virtual time, native kernel code
// would cost only a fixed amount per check point, and the figures would
// count interpreted instructions, not time.) Around each timed loop the
// console lines mark where the CPUs' interpreted instruction counts are
// read, for the interpreter's share: instructions per operation.
//
//   zelvo-bench-user [--quick] [--box-only PROGRAM]
// --quick (or a --benchmark_* option, as `make test` passes every
// benchmark) runs each measurement a few times only, so that none rots.
// --box-only runs one program (ubench_calls, ...) on the box alone and no
// host twin: a run to profile, e.g. under `perf record --no-inherit`.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <zelvo/seam.h>

#include "board.h"

namespace {

// A figure as a program printed it, and the instructions both CPUs
// interpreted between its two lines (box side only).
struct Figure {
  uint64_t ops = 0;
  uint64_t ns = 0;
  uint64_t bytes = 0;
  uint64_t instructions = 0;
  uint64_t marked_ns = 0;     // host time between the two lines (box side)
  uint64_t marked_start = 0;  // the host's monotonic clock at the first line
};
using Figures = std::map<std::string, Figure>;

// The lines of one side's run: figures, and lines that report failures.
struct Collector {
  Figures figures;
  std::vector<std::string> failures;
  bool done = false;
  std::string settled;  // the box init's wait for its background work
  struct Mark {
    uint64_t instructions, ns;
  };
  std::map<std::string, Mark> begun;

  // Takes one console line; instructions is the count at its end.
  void line(const std::string& text, uint64_t instructions) {
    uint64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
    std::istringstream in(text);
    std::string tag, key;
    in >> tag >> key;
    if (tag == "ubench-begin") {
      begun[key] = {instructions, now};
    } else if (tag == "ubench") {
      Figure f;
      if (!(in >> f.ops >> f.ns >> f.bytes) || f.ops == 0) {
        failures.push_back("malformed: " + text);
        return;
      }
      auto b = begun.find(key);
      if (b != begun.end()) {
        f.instructions = instructions - b->second.instructions;
        f.marked_ns = now - b->second.ns;
        f.marked_start = b->second.ns;
      }
      // Of the rounds, the fastest stands: the least disturbed by the
      // rest of the host's load.
      auto old = figures.find(key);
      if (old == figures.end() || f.ns * old->second.ops < old->second.ns * f.ops) figures[key] = f;
    } else if (tag == "ubench-fail" || tag == "ubench-exit") {
      failures.push_back(text);
    } else if (tag == "ubench-settled" || tag == "ubench-unsettled") {
      settled = text;
    } else if (tag == "ubench-done") {
      done = true;
    }
  }
};

// ---- The box -----------------------------------------------------------------

// The console as the board writes it: kept whole for a failure report, and
// cut into lines that go to the collector as they end, with the CPUs'
// instruction counts read at that moment.
struct Console {
  sim::Board* board = nullptr;
  Collector* collector = nullptr;
  std::string log, partial;

  uint64_t instructions() const {
    uint64_t n = 0;
    for (int cpu = 0; cpu < sim::Scheduler::kCpus; ++cpu) n += board->interpreter(cpu).instructions();
    return n;
  }

  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto* c = static_cast<Console*>(cookie);
    c->log.append(data, size);
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\r') continue;
      if (data[i] != '\n') {
        c->partial += data[i];
        continue;
      }
      if (c->board) c->collector->line(c->partial, c->instructions());
      c->partial.clear();
    }
    return static_cast<ssize_t>(size);
  }
};

// The longest a box run may take before it counts as hung, in full and
// quick mode (a quick run takes seconds).
constexpr uint64_t kBoxTimeoutSeconds = 1200;
constexpr uint64_t kQuickBoxTimeoutSeconds = 300;
constexpr int kTimedOut = 3;

// Boots the board on image and collects the programs' figures. Returns the
// board's exit status (0 after the init's power-off).
int run_box(const std::string& image, uint64_t timeout_seconds, Collector& collector, std::string& log) {
  sim::BoardConfig config;
  std::string error;
  if (!sim::BoardConfig::load(ZELVO_UBENCH_BOARD, config, error)) {
    std::fprintf(stderr, "zelvo-bench-user: %s\n", error.c_str());
    return 2;
  }
  config.nand.image = image;
  Console console;
  console.collector = &collector;
  cookie_io_functions_t io = {nullptr, &Console::write, nullptr, nullptr};
  FILE* stream = fopencookie(&console, "w", io);
  setvbuf(stream, nullptr, _IONBF, 0);
  int status;
  {
    sim::Board::Options options;
    options.time = sim::Clock::Mode::kHost;
    options.console_echo = stream;
    sim::Board board(config, options);
    console.board = &board;
    sim::Board* b = &board;
    board.clock().at(board.clock().cycles() + timeout_seconds * config.cpu_hz, [b] { b->end_run(kTimedOut); });
    status = board.run(kernel_entry);
    console.board = nullptr;
  }
  std::fclose(stream);
  log = console.log;
  return status;
}

// Each side runs every program this many times (as the box's init does),
// and the fastest figure of each measurement stands.
int rounds(const std::string& mode) { return mode == "quick" ? 1 : 3; }

// ---- The host twins ---------------------------------------------------------

// Runs one host program and feeds its output to the collector.
bool run_host(const std::vector<std::string>& argv, Collector& collector) {
  std::string command;
  for (const std::string& a : argv) command += "'" + a + "' ";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return false;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    collector.line(text, 0);
  }
  int status = pclose(out);
  if (status != 0) collector.failures.push_back("host " + argv[0] + " exited with " + std::to_string(status));
  return status == 0;
}

// The same runs as the box's init, with the host's directories: a tmpfs
// for the box's /tmp and a directory of the host's own disk file system for
// the box's UBIFS root.
bool run_host_twins(const std::string& mode, const std::string& tmpfs_dir, const std::string& disk_dir,
                     Collector& collector) {
  const std::string dir = ZELVO_UBENCH_HOST_DIR;
  const std::vector<std::vector<std::string>> runs = {
      {dir + "/ubench_calls", mode},
      {dir + "/ubench_pipe", mode},
      {dir + "/ubench_proc", mode, dir + "/ubench_nop"},
      {dir + "/ubench_mem", mode, tmpfs_dir},
      {dir + "/ubench_file", mode, tmpfs_dir, "tmpfs"},
      {dir + "/ubench_file", mode, disk_dir, "root"},
  };
  bool ok = true;
  for (int round = 0; round < rounds(mode); ++round)
    for (const auto& r : runs) ok = run_host(r, collector) && ok;
  return ok;
}

// ---- The table --------------------------------------------------------------

enum class Kind { kLatency, kBandwidth, kNotBuilt };

struct Row {
  const char* key;
  const char* operation;
  Kind kind;
  double goal;  // latency: box/host at most; bandwidth: box/host at least; 0: none
};

const Row kRows[] = {
    {"null", "null system call (getppid)", Kind::kLatency, 3},
    {"read1", "read 1 byte from /dev/zero", Kind::kLatency, 0},
    {"write1", "write 1 byte to /dev/null", Kind::kLatency, 0},
    {"sig_install", "signal handler installation", Kind::kLatency, 0},
    {"sig_catch", "signal to self, caught", Kind::kLatency, 0},
    {"pipe_lat", "pipe latency (round trip)", Kind::kLatency, 3},
    {"pipe_bw", "pipe bandwidth (64 KB writes)", Kind::kBandwidth, 0.3},
    {"unix_lat", "Unix-socket latency (round trip)", Kind::kLatency, 0},
    {"unix_bw", "Unix-socket bandwidth (64 KB writes)", Kind::kBandwidth, 0},
    {"tcp_lat", "TCP loopback latency", Kind::kNotBuilt, 0},
    {"tcp_bw", "TCP loopback bandwidth", Kind::kNotBuilt, 0},
    {"fork_exit", "fork + exit + wait", Kind::kLatency, 3},
    {"fork_exec", "fork + exec static + wait", Kind::kLatency, 0},
    {"ctxsw", "context switch (2 processes)", Kind::kLatency, 3},
    {"fault_anon", "page fault, fresh anonymous page", Kind::kLatency, 0},
    {"fault_file", "page fault, mapped file page", Kind::kLatency, 0},
    {"create_tmpfs", "tmpfs: create+write 1K+close+unlink", Kind::kLatency, 0},
    {"seqwrite_tmpfs", "tmpfs: write 16 MB + fsync", Kind::kBandwidth, 0},
    {"seqread_tmpfs", "tmpfs: read 16 MB", Kind::kBandwidth, 0.3},
    {"create_root", "root: create+write 1K+close+unlink", Kind::kLatency, 0},
    {"seqwrite_root", "root: write 16 MB + fsync", Kind::kBandwidth, 0},
    {"seqread_root", "root: read 16 MB", Kind::kBandwidth, 0.3},
};

// Microseconds per operation, or MB/s.
double value(const Figure& f, Kind kind) {
  if (kind == Kind::kBandwidth) return f.ns ? f.bytes * 1e3 / f.ns : 0;
  return f.ns / 1e3 / f.ops;
}

std::string format_value(double v, Kind kind) {
  char text[32];
  std::snprintf(text, sizeof text, kind == Kind::kBandwidth ? "%.1f MB/s" : "%.2f us", v);
  return text;
}

// The box's own clock, against the host's between the console lines around
// the same loop: they differ by the lines' way out through the UART, which
// is small beside a loop, so a large difference means the box's clock did
// not follow the host's.
void check_box_clock(const char* key, const Figure& f) {
  double off = static_cast<double>(f.marked_ns) - static_cast<double>(f.ns);
  // With ZELVO_UBENCH_CLOCKS set, every loop's times, and where it ran on
  // the host's monotonic clock (to pick a loop out of a profile, e.g. with
  // perf record -k CLOCK_MONOTONIC and perf report --time START,END).
  if (std::getenv("ZELVO_UBENCH_CLOCKS"))
    std::fprintf(stderr, "%s: box %.3f ms, host between lines %.3f ms, from %.6f to %.6f s\n", key, f.ns / 1e6,
                 f.marked_ns / 1e6, f.marked_start / 1e9, (f.marked_start + f.marked_ns) / 1e9);
  if (off > 0.1 * f.ns + 5e6 || -off > 0.1 * f.ns + 5e6)
    std::fprintf(stderr, "zelvo-bench-user: %s: the box timed %.3f ms, the host %.3f ms between its lines\n", key,
                 f.ns / 1e6, f.marked_ns / 1e6);
}

// Prints the table; false when a row's figure is missing.
bool print_table(const Figures& box, const Figures& host) {
  std::printf("%-38s %14s %14s %9s %7s %12s\n", "operation", "box", "host", "box/host", "goal", "instr/op");
  bool complete = true;
  for (const Row& r : kRows) {
    if (r.kind == Kind::kNotBuilt) {
      std::printf("%-38s %14s\n", r.operation, "not built");
      continue;
    }
    auto b = box.find(r.key), h = host.find(r.key);
    if (b == box.end()) {
      std::printf("%-38s %14s\n", r.operation, "missing");
      complete = false;
      continue;
    }
    check_box_clock(r.key, b->second);
    double bv = value(b->second, r.kind);
    double per_op = static_cast<double>(b->second.instructions) / b->second.ops;
    if (h == host.end()) {
      std::printf("%-38s %14s %14s %9s %7s %12.0f\n", r.operation, format_value(bv, r.kind).c_str(), "missing", "",
                  "", per_op);
      complete = false;
      continue;
    }
    double hv = value(h->second, r.kind);
    double ratio = hv > 0 ? bv / hv : 0;
    std::string goal = "";
    if (r.goal > 0) {
      bool met = r.kind == Kind::kLatency ? ratio <= r.goal : ratio >= r.goal;
      char text[16];
      std::snprintf(text, sizeof text, "%s%.1fx%s", r.kind == Kind::kLatency ? "<=" : ">=", r.goal, met ? "" : "!");
      goal = text;
    }
    std::printf("%-38s %14s %14s %9.2f %7s %12.0f\n", r.operation, format_value(bv, r.kind).c_str(),
                format_value(hv, r.kind).c_str(), ratio, goal.c_str(), per_op);
  }
  std::printf("box/host: time ratio for latencies (us), throughput ratio for bandwidths (MB/s); "
              "\"!\" marks a missed goal.\n"
              "instr/op: MIPS instructions both CPUs interpreted per operation (user code and the\n"
              "kernel's generated handlers); the rest of the box's time is native kernel code.\n");
  return complete;
}

// The host's load average over the last minute, as /proc/loadavg gives it:
// the host twins' figures move with it.
std::string host_load() {
  std::string load = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char text[32];
    if (std::fscanf(f, "%31s", text) == 1) load = text;
    std::fclose(f);
  }
  return load;
}

std::string make_temp_dir(const std::string& parent) {
  std::string pattern = parent + "/zelvo-ubench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (!mkdtemp(name.data())) return "";
  return name.data();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick") || !std::strncmp(argv[i], "--benchmark_", 12)) {
      quick = true;
    } else if (!std::strcmp(argv[i], "--box-only") && i + 1 < argc &&
               std::string(argv[i + 1]).find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: zelvo-bench-user [--quick] [--box-only PROGRAM]\n");
      return 2;
    }
  }
  const std::string mode = quick ? "quick" : "full";
  std::string work = make_temp_dir(ZELVO_UBENCH_WORK_DIR);
  std::string shm = make_temp_dir("/dev/shm");
  if (work.empty() || shm.empty()) {
    std::fprintf(stderr, "zelvo-bench-user: cannot make a work directory\n");
    return 2;
  }
  std::string disk = work + "/host-root";
  std::filesystem::create_directory(disk);
  std::string build = "sh '" ZELVO_UBENCH_IMAGE_SCRIPT "' '" ZELVO_USER_PROGRAMS_DIR "' '" ZELVO_NAND_WRITER "' '" +
                      work + "' " + mode + " " + only;
  int result = 0;
  Collector box, host;
  std::string log;
  if (std::system(build.c_str()) != 0) {
    std::fprintf(stderr, "zelvo-bench-user: building the root image failed\n");
    result = 1;
  } else {
    int status = run_box(work + "/nand.img", quick ? kQuickBoxTimeoutSeconds : kBoxTimeoutSeconds, box, log);
    if (status != 0 || !box.done) {
      std::fprintf(stderr, "zelvo-bench-user: the box run ended with status %d%s; its console:\n%s\n", status,
                   box.done ? "" : " before its end", log.c_str());
      result = 1;
    }
    if (only.empty() && !run_host_twins(mode, shm, disk, host)) result = 1;
  }
  for (const std::string& f : box.failures) std::fprintf(stderr, "box: %s\n", f.c_str());
  for (const std::string& f : host.failures) std::fprintf(stderr, "host: %s\n", f.c_str());
  std::printf("user-space benchmarks (%s), the box in host time beside its host twins\n"
              "(box: %s; host load average %s; the fastest of %d rounds each):\n",
              mode.c_str(), box.settled.empty() ? "no settle line" : box.settled.c_str(), host_load().c_str(),
              rounds(mode));
  if (!print_table(box.figures, host.figures) && only.empty()) result = 1;
  std::filesystem::remove_all(work);
  std::filesystem::remove_all(shm);
  return result;
}
