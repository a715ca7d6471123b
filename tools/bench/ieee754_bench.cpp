// The kernel's software single and double add, multiply and divide beside
// the host's hardware, per operation, on a table of finite normal operands
// in round-to-nearest.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include <asm/ieee754.h>
#include <asm/ieee754_csr.h>

#include "board.h"
#include "ieee754_kernel.h"

namespace {

constexpr size_t kOperands = 1024;  // a power of two

template <typename T> const std::vector<T>& operands() {
  static const std::vector<T> values = [] {
    std::mt19937_64 rng(754);
    std::uniform_real_distribution<T> dist(-1000.0, 1000.0);
    std::vector<T> v(kOperands);
    for (auto& x : v) x = dist(rng);
    return v;
  }();
  return values;
}

template <typename T, typename Bits, typename Op> void run(benchmark::State& state, Op op) {
  zelvo::current_fcsr() = zelvo::IEEE754_RN;
  std::vector<Bits> bits;
  for (T x : operands<T>()) bits.push_back(std::bit_cast<Bits>(x));
  size_t i = 0;
  for (auto _ : state) {
    Bits r = op(bits[i], bits[(i + 1) & (kOperands - 1)]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (kOperands - 1);
  }
}

template <typename T, typename Op> void run_host(benchmark::State& state, Op op) {
  const std::vector<T>& v = operands<T>();
  size_t i = 0;
  for (auto _ : state) {
    T r = op(v[i], v[(i + 1) & (kOperands - 1)]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (kOperands - 1);
  }
}

void BM_kernel_sp_add(benchmark::State& s) { run<float, uint32_t>(s, zelvo::ieee754sp_add); }
void BM_kernel_sp_mul(benchmark::State& s) { run<float, uint32_t>(s, zelvo::ieee754sp_mul); }
void BM_kernel_sp_div(benchmark::State& s) { run<float, uint32_t>(s, zelvo::ieee754sp_div); }
void BM_kernel_dp_add(benchmark::State& s) { run<double, uint64_t>(s, zelvo::ieee754dp_add); }
void BM_kernel_dp_mul(benchmark::State& s) { run<double, uint64_t>(s, zelvo::ieee754dp_mul); }
void BM_kernel_dp_div(benchmark::State& s) { run<double, uint64_t>(s, zelvo::ieee754dp_div); }
void BM_host_sp_add(benchmark::State& s) { run_host<float>(s, [](float a, float b) { return a + b; }); }
void BM_host_sp_mul(benchmark::State& s) { run_host<float>(s, [](float a, float b) { return a * b; }); }
void BM_host_sp_div(benchmark::State& s) { run_host<float>(s, [](float a, float b) { return a / b; }); }
void BM_host_dp_add(benchmark::State& s) { run_host<double>(s, [](double a, double b) { return a + b; }); }
void BM_host_dp_mul(benchmark::State& s) { run_host<double>(s, [](double a, double b) { return a * b; }); }
void BM_host_dp_div(benchmark::State& s) { run_host<double>(s, [](double a, double b) { return a / b; }); }

BENCHMARK(BM_kernel_sp_add);
BENCHMARK(BM_host_sp_add);
BENCHMARK(BM_kernel_sp_mul);
BENCHMARK(BM_host_sp_mul);
BENCHMARK(BM_kernel_sp_div);
BENCHMARK(BM_host_sp_div);
BENCHMARK(BM_kernel_dp_add);
BENCHMARK(BM_host_dp_add);
BENCHMARK(BM_kernel_dp_mul);
BENCHMARK(BM_host_dp_mul);
BENCHMARK(BM_kernel_dp_div);
BENCHMARK(BM_host_dp_div);

}  // namespace

extern "C" void bench_ieee754_host_main(void) {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sim::Board::current().end_run(0);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(bench_ieee754_entry);
}
