// A 16 MB file fetched by HTTP: by the MIPS program eth_http on the board
// (in a child process of this program running the kernel suite
// "eth_bench_box"), through the EMAC model, its driver and the user-mode
// backend's forward, beside this program fetching it from the same server
// on the host's loopback. The server is this program's (a host thread).
// Goal: the box sustains the line rate, 100 Mbit/s (12.5 MB/s).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <zelvo/emac_ktest_seam.h>

#define main zelvo_ktest_main
#include "../../sim/ktest_runner.cpp"
#undef main

#include "run_timed.h"

namespace {

constexpr uint32_t kBytes = 16u << 20;
constexpr uint32_t kSeed = 0x2545F491;

zelvo_bench::box_bench g_box{"zelvo-bench-eth", "eth_bench_box", "eth-bench-seconds", 3, {}, {}, {}};

uint16_t server_port() {
  static uint16_t port = zs_ktest_http_start(kBytes, kSeed, nullptr);
  return port;
}

// The host's fetch: the whole response read off a loopback connection.
double host_fetch() {
  auto start = std::chrono::steady_clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  static const char request[] = "GET /file HTTP/1.0\r\n\r\n";
  if (send(fd, request, sizeof request - 1, 0) != sizeof request - 1) {
    close(fd);
    return -1;
  }
  static char buf[65536];
  size_t total = 0;
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
  close(fd);
  if (total < kBytes) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double box_fetch() {
  return g_box.run({std::to_string(kBytes), std::to_string(server_port()), std::to_string(kSeed)});
}

void measure(benchmark::State& state, double (*fetch)()) {
  if (!server_port()) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) {
    double took = fetch();
    if (took < 0) {
      state.SkipWithError("fetch failed");
      break;
    }
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
  state.counters["Mbit_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBytes * 8 / 1e6,
                                                    benchmark::Counter::kIsRate);
}

void BM_box_fetch(benchmark::State& s) { measure(s, box_fetch); }
void BM_host_fetch(benchmark::State& s) { measure(s, host_fetch); }

BENCHMARK(BM_box_fetch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_fetch)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

extern "C" void zs_eth_bench_param(int which, char* buf, unsigned cap) { g_box.param(which, buf, cap); }

extern "C" void zs_eth_bench_mark(int end) { g_box.mark(end); }

int main(int argc, char** argv) { return g_box.main(argc, argv, zelvo_ktest_main); }
