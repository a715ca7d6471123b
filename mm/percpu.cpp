// Per-CPU data. No per-CPU data section exists yet: each CPU's static state
// is kept in arrays indexed by CPU number. Dynamic per-CPU memory comes from
// a first allocator: one fixed unit per CPU, the copies of an allocation at
// the same place in every unit, handed out first-fit in 8-byte blocks.
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/percpu.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

inline constexpr u32 PCPU_UNIT_SIZE = 16 * 1024;
inline constexpr u32 PCPU_BLOCK = 8;
inline constexpr u32 PCPU_BLOCKS = PCPU_UNIT_SIZE / PCPU_BLOCK;

struct pcpu_unit {
  alignas(64) u8 bytes[PCPU_UNIT_SIZE];
};
pcpu_unit pcpu_units[NR_CPUS];

spinlock pcpu_lock;
u32 pcpu_used[BITS_TO_LONGS(PCPU_BLOCKS)];
u16 pcpu_run_blocks[PCPU_BLOCKS];  // blocks of the allocation starting at each block

}  // namespace

// The units follow each other, so each CPU's offset is fixed from the start.
static_assert(NR_CPUS == 2, "one offset per CPU below");
unsigned long __per_cpu_offset[NR_CPUS] = {0, sizeof(pcpu_unit)};

void setup_per_cpu_areas() {}

void* __alloc_percpu(size_t size, size_t align) {
  if (!size || size > PCPU_UNIT_SIZE || align > PCPU_UNIT_SIZE) return nullptr;
  u32 blocks = static_cast<u32>((size + PCPU_BLOCK - 1) / PCPU_BLOCK);
  u32 align_blocks = align > PCPU_BLOCK ? static_cast<u32>((align + PCPU_BLOCK - 1) / PCPU_BLOCK) : 1;
  u32 start;
  {
    spin_irqsave_guard guard(&pcpu_lock);
    start = bitmap_find_next_zero_area(pcpu_used, PCPU_BLOCKS, 0, blocks, align_blocks - 1);
    if (start + blocks > PCPU_BLOCKS) return nullptr;
    bitmap_set(pcpu_used, static_cast<int>(start), static_cast<int>(blocks));
    pcpu_run_blocks[start] = static_cast<u16>(blocks);
  }
  for (int cpu = 0; cpu < NR_CPUS; cpu++) memset(&pcpu_units[cpu].bytes[start * PCPU_BLOCK], 0, blocks * PCPU_BLOCK);
  return &pcpu_units[0].bytes[start * PCPU_BLOCK];
}

void free_percpu(void* ptr) {
  if (!ptr) return;
  uintptr_t offset = reinterpret_cast<uintptr_t>(ptr) - reinterpret_cast<uintptr_t>(pcpu_units[0].bytes);
  BUG_ON(offset >= PCPU_UNIT_SIZE || offset % PCPU_BLOCK);
  u32 start = static_cast<u32>(offset / PCPU_BLOCK);
  spin_irqsave_guard guard(&pcpu_lock);
  BUG_ON(!pcpu_run_blocks[start]);
  bitmap_clear(pcpu_used, static_cast<int>(start), pcpu_run_blocks[start]);
  pcpu_run_blocks[start] = 0;
}

}  // namespace zelvo
