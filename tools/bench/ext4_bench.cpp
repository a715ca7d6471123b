// ext4 on a RAM-backed disk beside the host's tmpfs: the MIPS program
// ext4_bench on the board (in a child process of this program running the
// kernel suite "ext4_bench_box", over a volume mke2fs made) and the same C
// program built for the host, in the same run: 64 MiB written in 1 MiB
// calls and fsynced, read back in 1 MiB calls, and 10,000 small files
// created, stat'ed, renamed and unlinked. Each figure is the best time of
// the runs with work less the best time of the runs with none (exec,
// exit), so both sides pay only the work, and a run that another program
// on the machine slowed down counts on neither side. Goals: the box at
// least 0.3 of the host's sequential speed and 0.1 of its metadata speed.
//   zelvo-bench-ext4 [--quick]: --quick (or any --benchmark_* option, as
//   `make test` passes) uses 4 MiB and 500 files, so that none rots.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define main zelvo_ktest_main
#include "../../sim/ktest_runner.cpp"
#undef main

#include "run_timed.h"

namespace {

using zelvo_bench::run_timed;

zelvo_bench::box_bench g_box{"zelvo-bench-ext4", "ext4_bench_box", "ext4-bench-seconds", 2, {}, {}, {}};

unsigned g_mib = 64, g_files = 10000;
std::string g_image, g_host_dir;
std::map<std::string, double> g_seconds;

// The volume: 4 KiB blocks, a journal, room for the file and the small files.
bool make_image() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_image = std::string(base) + "/zelvo-bench-ext4." + std::to_string(getpid()) + ".img";
  g_host_dir = std::string(base) + "/zelvo-bench-ext4." + std::to_string(getpid()) + ".dir";
  mkdir(g_host_dir.c_str(), 0755);
  std::string out;
  unsigned mib = g_mib * 2 + g_files * 4 / 1024 + 64;
  return run_timed({"/bin/sh", "-c",
                    "PATH=$PATH:/sbin:/usr/sbin mke2fs -q -F -t ext4 -b 4096 -N " + std::to_string(g_files + 4096) +
                        " " + g_image + " " + std::to_string(mib) + "M >/dev/null"},
                   &out) >= 0;
}

double box_run(const char* mode, unsigned n) { return g_box.run({mode, std::to_string(n)}); }

// The host's directory holds no file of an earlier run: each run starts as
// the box's does, on a fresh volume (a write would otherwise pay for
// truncating the last run's file).
std::string host_file() { return g_host_dir + "/seq.bin"; }

double host_run(const char* mode, unsigned n) {
  std::string out;
  unlink(host_file().c_str());
  if (mode[0] == 'r' && n && run_timed({ZELVO_EXT4_BENCH_HOST, "write", g_host_dir, std::to_string(n)}, &out) < 0)
    return -1;
  return run_timed({ZELVO_EXT4_BENCH_HOST, mode, g_host_dir, std::to_string(n)}, &out);
}

void measure(benchmark::State& state, const char* name, double (*run)(const char*, unsigned), const char* mode,
             unsigned n) {
  double best_with = 0, best_without = 0;
  for (auto _ : state) {
    double with = run(mode, n), without = run(mode[0] == 'r' ? "write" : mode, 0);
    if (with < 0 || without < 0) {
      state.SkipWithError("run failed");
      return;
    }
    state.SetIterationTime(with > without ? with - without : 1e-9);
    if (best_with == 0 || with < best_with) best_with = with;
    if (best_without == 0 || without < best_without) best_without = without;
  }
  if (mode[0] != 'm') state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * (1 << 20));
  else state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * n,
                                                          benchmark::Counter::kIsRate);
  double best = best_with > best_without ? best_with - best_without : 1e-9;
  state.counters["best_ms"] = best * 1e3;
  if (state.iterations() > 0) g_seconds[name] = best;
}

void BM_box_write(benchmark::State& s) { measure(s, "box write", box_run, "write", g_mib); }
void BM_host_write(benchmark::State& s) { measure(s, "host write", host_run, "write", g_mib); }
void BM_box_read(benchmark::State& s) { measure(s, "box read", box_run, "read", g_mib); }
void BM_host_read(benchmark::State& s) { measure(s, "host read", host_run, "read", g_mib); }
void BM_box_metadata(benchmark::State& s) { measure(s, "box metadata", box_run, "meta", g_files); }
void BM_host_metadata(benchmark::State& s) { measure(s, "host metadata", host_run, "meta", g_files); }

void print_ratios() {
  for (const char* row : {"write", "read", "metadata"}) {
    auto b = g_seconds.find(std::string("box ") + row), h = g_seconds.find(std::string("host ") + row);
    if (b == g_seconds.end() || h == g_seconds.end() || b->second <= 0) continue;
    bool sequential = std::strcmp(row, "metadata") != 0;
    std::printf("ratio %-9s %.3fx the host, best runs (goal >= %s)\n", row, h->second / b->second,
                sequential ? "0.3x" : "0.1x");
  }
}

}  // namespace

extern "C" void zs_ext4_bench_param(int which, char* buf, unsigned cap) { g_box.param(which, buf, cap); }
extern "C" void zs_ext4_bench_mark(int end) { g_box.mark(end); }

// The child reads the image the parent made into memory of its own.
extern "C" unsigned char* zs_ext4_bench_image(unsigned* bytes) {
  const char* path = std::getenv("ZELVO_EXT4_BENCH_IMAGE");
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return nullptr;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  auto* data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
  bool ok = data && std::fread(data, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  std::fclose(f);
  // Each page is written once more: the first store into a page filled
  // by a read costs the host far more than any later one, and the disk's
  // writes should not pay for it (a disk is all there from the start).
  if (ok)
    for (long at = 0; at < size; at += 4096) {
      volatile unsigned char* p = data + at;
      *p = *p;
    }
  *bytes = static_cast<unsigned>(size);
  return ok ? data : nullptr;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--box") == 0) return g_box.main(argc, argv, zelvo_ktest_main);
  g_box.self = argv[0];
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0 || std::strncmp(argv[i], "--benchmark_", 12) == 0) {
      g_mib = 4;
      g_files = 500;
    }
    if (std::strcmp(argv[i], "--quick")) args.push_back(argv[i]);
  }
  if (!make_image()) {
    std::fprintf(stderr, "ext4 benchmark: mke2fs failed\n");
    return 1;
  }
  setenv("ZELVO_EXT4_BENCH_IMAGE", g_image.c_str(), 1);
  int iterations = g_mib > 4 ? 5 : 1;
  benchmark::RegisterBenchmark("box_write", BM_box_write)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("host_write", BM_host_write)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("box_read", BM_box_read)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("host_read", BM_host_read)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("box_metadata", BM_box_metadata)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("host_metadata", BM_host_metadata)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  unlink(g_image.c_str());
  unlink(host_file().c_str());
  rmdir(g_host_dir.c_str());
  return 0;
}
