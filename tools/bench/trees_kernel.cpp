// The kernel-world half of the tree benchmarks: one map and one tree, with
// made-up item pointers (never dereferenced).
#include <zelvo/idr.h>
#include <zelvo/kseg0.h>
#include <zelvo/radix_tree.h>

#include <asm/thread_info.h>

#include "ktest_memory.h"
#include "trees_kernel.h"

namespace zelvo {
namespace {

// Room for the benchmark framework's host frames too: every THREAD_SIZE
// block starts zero-filled, so each reads as CPU 0's thread information.
inline constexpr u32 BENCH_STACK_SIZE = 16 * THREAD_SIZE;
struct bench_stack {
  u8 bytes[BENCH_STACK_SIZE];
};
KSEG0_OBJECT_ALIGNED(bench_stack, stack, THREAD_SIZE);

radix_tree tree;
idr ids;
ida numbers;

void* fake_item(u32 i) { return reinterpret_cast<void*>((uintptr_t{i} << 3) | 8); }

}  // namespace
}  // namespace zelvo

using namespace zelvo;

extern "C" uint32_t zbench_stack_base(void) { return stack.kaddr(); }
extern "C" uint32_t zbench_stack_size(void) { return BENCH_STACK_SIZE; }

extern "C" void zbench_trees_init(void) {
  ktest::bring_up_test_memory();
  rcu_init();
  idr_init_cache();
  radix_tree_init();
  INIT_RADIX_TREE(&tree, GFP_KERNEL);
  idr_init(&ids);
  ida_init(&numbers);
}

extern "C" void zbench_rcu_flush(void) { rcu_barrier(); }

extern "C" int zbench_radix_insert_range(uint32_t n) {
  for (u32 i = 0; i < n; i++)
    if (radix_tree_insert(&tree, i, fake_item(i))) return -1;
  return 0;
}

extern "C" uint32_t zbench_radix_lookup(const uint32_t* indices, uint32_t n) {
  u32 found = 0;
  for (u32 i = 0; i < n; i++) found += radix_tree_lookup(&tree, indices[i]) != nullptr;
  return found;
}

extern "C" void zbench_radix_delete_range(uint32_t n) {
  for (u32 i = 0; i < n; i++) radix_tree_delete(&tree, i);
}

extern "C" int zbench_idr_alloc_range(uint32_t n) {
  for (u32 i = 0; i < n; i++)
    if (idr_alloc(&ids, fake_item(i), 0, 0, GFP_KERNEL) != static_cast<int>(i)) return -1;
  return 0;
}

extern "C" uint32_t zbench_idr_lookup(const uint32_t* id_list, uint32_t n) {
  u32 found = 0;
  for (u32 i = 0; i < n; i++) found += idr_lookup(&ids, static_cast<int>(id_list[i])) != nullptr;
  return found;
}

extern "C" void zbench_idr_clear(void) { idr_destroy(&ids); }

extern "C" int zbench_ida_get_range(uint32_t n) {
  for (u32 i = 0; i < n; i++)
    if (ida_simple_get(&numbers, 0, 0, GFP_KERNEL) != static_cast<int>(i)) return -1;
  return 0;
}

extern "C" void zbench_ida_clear(void) { ida_destroy(&numbers); }
