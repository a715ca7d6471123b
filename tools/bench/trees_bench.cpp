// The kernel's ID maps, radix trees and red-black trees (Google Benchmark;
// not run by CTest). The kernel code runs on the simulated board, on a
// kernel stack in its RAM, as it does in the kernel tests. Run from an
// optimised build:
//   ninja -C build/release zelvo-bench-trees && build/release/tools/bench/zelvo-bench-trees
//
// Figures are per operation: items_per_second counts single insertions,
// allocations or lookups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <zelvo/rbtree.h>
#include <zelvo/seam.h>

#include "board.h"
#include "trees_kernel.h"

namespace {

// 1,000,000 radix-tree indices fit the kernel's 16 MB page pool; the ID
// maps use 100,000 ids, since object caches never give their pages back
// and an idr layer takes a whole page in the hosted build.
constexpr uint32_t kRadixIndices = 1000000;
constexpr uint32_t kIds = 100000;
constexpr uint32_t kRbNodes = 1000000;

std::vector<uint32_t> shuffled(uint32_t n, uint32_t seed) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i;
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "zelvo-bench-trees: %s failed\n", what);
    std::abort();
  }
}

void BM_radix_tree_insert(benchmark::State& state) {
  for (auto _ : state) {
    check(zbench_radix_insert_range(kRadixIndices) == 0, "radix tree insertion");
    state.PauseTiming();
    zbench_radix_delete_range(kRadixIndices);
    zbench_rcu_flush();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRadixIndices);
}
BENCHMARK(BM_radix_tree_insert)->Unit(benchmark::kMillisecond);

void BM_radix_tree_lookup_random(benchmark::State& state) {
  static const std::vector<uint32_t> order = shuffled(kRadixIndices, 1);
  check(zbench_radix_insert_range(kRadixIndices) == 0, "radix tree insertion");
  for (auto _ : state) benchmark::DoNotOptimize(zbench_radix_lookup(order.data(), kRadixIndices));
  check(zbench_radix_lookup(order.data(), kRadixIndices) == kRadixIndices, "radix tree lookup");
  zbench_radix_delete_range(kRadixIndices);
  zbench_rcu_flush();
  state.SetItemsProcessed(state.iterations() * kRadixIndices);
}
BENCHMARK(BM_radix_tree_lookup_random)->Unit(benchmark::kMillisecond);

void BM_idr_alloc(benchmark::State& state) {
  for (auto _ : state) {
    check(zbench_idr_alloc_range(kIds) == 0, "idr allocation");
    state.PauseTiming();
    zbench_idr_clear();
    zbench_rcu_flush();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kIds);
}
BENCHMARK(BM_idr_alloc)->Unit(benchmark::kMillisecond);

void BM_idr_lookup_random(benchmark::State& state) {
  static const std::vector<uint32_t> order = shuffled(kIds, 2);
  check(zbench_idr_alloc_range(kIds) == 0, "idr allocation");
  for (auto _ : state) benchmark::DoNotOptimize(zbench_idr_lookup(order.data(), kIds));
  check(zbench_idr_lookup(order.data(), kIds) == kIds, "idr lookup");
  zbench_idr_clear();
  zbench_rcu_flush();
  state.SetItemsProcessed(state.iterations() * kIds);
}
BENCHMARK(BM_idr_lookup_random)->Unit(benchmark::kMillisecond);

void BM_ida_simple_get(benchmark::State& state) {
  for (auto _ : state) {
    check(zbench_ida_get_range(kIds) == 0, "ida allocation");
    state.PauseTiming();
    zbench_ida_clear();
    zbench_rcu_flush();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kIds);
}
BENCHMARK(BM_ida_simple_get)->Unit(benchmark::kMillisecond);

struct rb_item {
  zelvo::rb_node node;
  uint32_t key;
};

void BM_rbtree_insert_random(benchmark::State& state) {
  static const std::vector<uint32_t> keys = shuffled(kRbNodes, 3);
  std::vector<rb_item> items(kRbNodes);
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < kRbNodes; ++i) items[i].key = keys[i];
    zelvo::rb_root root{nullptr};
    state.ResumeTiming();
    for (rb_item& it : items) {
      zelvo::rb_node** link = &root.rb_node;
      zelvo::rb_node* parent = nullptr;
      while (*link) {
        parent = *link;
        link = it.key < rb_entry(parent, rb_item, node)->key ? &parent->rb_left : &parent->rb_right;
      }
      zelvo::rb_link_node(&it.node, parent, link);
      zelvo::rb_insert_color(&it.node, &root);
    }
    benchmark::DoNotOptimize(root.rb_node);
  }
  state.SetItemsProcessed(state.iterations() * kRbNodes);
}
BENCHMARK(BM_rbtree_insert_random)->Unit(benchmark::kMillisecond);

// Runs on the kernel stack; ends the board's run when done.
void run_benchmarks() {
  zbench_trees_init();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sim::Board::current().end_run(0);
}

void bench_entry(uint32_t, uint32_t, uint32_t, uint32_t) {
  uint32_t base = zbench_stack_base(), size = zbench_stack_size();
  zs_stack_jump(base, size, base + size - 64, run_benchmarks);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(bench_entry);
}
