// The first chunk's layout: how many units go into one allocation, how the
// possible CPUs are grouped, and the boot-memory record that describes it
// until the allocator takes it over.
#include <zelvo/bootmem.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "percpu_internal.h"

namespace zelvo {

namespace {

constexpr u32 PCPU_MIN_UNIT_SIZE = 32768;
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 12288;
constexpr u32 BOOT_GOAL = 16u << 20;
constexpr u32 EMPTY_UNIT = NR_CPUS;
// CPUs further apart than this go into separate groups.
constexpr int LOCAL_DISTANCE = 10;

constexpr size_t round_up_to(size_t x, size_t to) { return (x + to - 1) / to * to; }
constexpr bool page_multiple(size_t x) { return (x & ~PAGE_MASK) == 0; }

// The units per allocation that divide alloc_size into page multiples.
bool upa_fits(size_t alloc_size, int upa) { return alloc_size % upa == 0 && page_multiple(alloc_size / upa); }

int decimal_digits(int n) {
  int digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

struct cpu_groups {
  int nr_groups;
  int group_of[NR_CPUS];
  int count[NR_CPUS];
};

// Every possible CPU joins the first group holding no CPU too far from it.
void group_cpus(pcpu_fc_cpu_distance_fn_t distance, cpu_groups* g) {
  *g = cpu_groups{};
  int cpu;
  for_each_possible_cpu(cpu) {
    int group = 0;
    for (int other = 0; other < cpu; ++other) {
      if (!cpu_possible(other) || g->group_of[other] != group || !distance) continue;
      if (distance(cpu, other) > LOCAL_DISTANCE || distance(other, cpu) > LOCAL_DISTANCE) {
        ++group;
        other = -1;  // start over against the next group
      }
    }
    g->group_of[cpu] = group;
    ++g->count[group];
    if (group + 1 > g->nr_groups) g->nr_groups = group + 1;
  }
}

// The fewest allocations that waste no more than a third of the CPUs'
// units, preferring more units per allocation.
int best_units_per_alloc(size_t alloc_size, int max_upa, const cpu_groups& g) {
  int possible = cpumask_weight(cpu_possible_mask);
  int last_allocs = 0x7fffffff, best = max_upa;
  for (int upa = max_upa; upa; --upa) {
    if (!upa_fits(alloc_size, upa)) continue;
    int allocs = 0, wasted = 0;
    for (int group = 0; group < g.nr_groups; ++group) {
      int this_allocs = (g.count[group] + upa - 1) / upa;
      allocs += this_allocs;
      wasted += this_allocs * upa - g.count[group];
    }
    if (wasted > possible / 3) continue;
    if (allocs > last_allocs) break;
    last_allocs = allocs;
    best = upa;
  }
  return best;
}

pcpu_alloc_info* build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
                                  pcpu_fc_cpu_distance_fn_t distance) {
  size_t size_sum = PAGE_ALIGN(static_cast<u32>(pcpu_static_size + reserved_size +
                                                (dyn_size > PERCPU_DYNAMIC_EARLY_SIZE ? dyn_size : PERCPU_DYNAMIC_EARLY_SIZE)));
  dyn_size = size_sum - pcpu_static_size - reserved_size;
  size_t min_unit_size = size_sum > PCPU_MIN_UNIT_SIZE ? size_sum : PCPU_MIN_UNIT_SIZE;
  size_t alloc_size = round_up_to(min_unit_size, atom_size);
  int upa = static_cast<int>(alloc_size / min_unit_size);
  while (!upa_fits(alloc_size, upa)) --upa;

  cpu_groups g;
  group_cpus(distance, &g);
  upa = best_units_per_alloc(alloc_size, upa, g);
  int nr_units = 0;
  for (int group = 0; group < g.nr_groups; ++group) nr_units += static_cast<int>(round_up_to(g.count[group], upa));

  pcpu_alloc_info* ai = pcpu_alloc_alloc_info(g.nr_groups, nr_units);
  if (!ai) return nullptr;
  ai->static_size = pcpu_static_size;
  ai->reserved_size = reserved_size;
  ai->dyn_size = dyn_size;
  ai->unit_size = alloc_size / upa;
  ai->atom_size = atom_size;
  ai->alloc_size = alloc_size;
  u32* next_map = ai->groups[0].cpu_map;
  int unit = 0;
  for (int group = 0; group < g.nr_groups; ++group) {
    pcpu_group_info* gi = &ai->groups[group];
    gi->cpu_map = next_map;
    gi->base_offset = unit * ai->unit_size;
    int cpu;
    for_each_possible_cpu(cpu) if (g.group_of[cpu] == group) gi->cpu_map[gi->nr_units++] = static_cast<u32>(cpu);
    gi->nr_units = static_cast<int>(round_up_to(gi->nr_units, upa));
    unit += gi->nr_units;
    next_map += gi->nr_units;
  }
  return ai;
}

void free_group_areas(void* const* areas, const pcpu_alloc_info* ai, pcpu_fc_free_fn_t free_fn) {
  for (int group = 0; group < ai->nr_groups; ++group)
    if (areas[group]) free_fn(areas[group], ai->groups[group].nr_units * ai->unit_size);
}

// Each used unit keeps what the layout uses; empty units and the tails go
// back. The static section is empty (CPU state lives in arrays indexed by
// CPU number), so there is no initial image to copy into the units.
void fill_units(void* const* areas, const pcpu_alloc_info* ai, size_t size_sum, pcpu_fc_free_fn_t free_fn) {
  for (int group = 0; group < ai->nr_groups; ++group) {
    const pcpu_group_info* gi = &ai->groups[group];
    auto* ptr = static_cast<u8*>(areas[group]);
    for (int i = 0; i < gi->nr_units; ++i, ptr += ai->unit_size) {
      if (gi->cpu_map[i] == EMPTY_UNIT) {
        free_fn(ptr, ai->unit_size);
        continue;
      }
      if (ai->unit_size > size_sum) free_fn(ptr + size_sum, ai->unit_size - size_sum);
    }
  }
}

}  // namespace

pcpu_alloc_info* pcpu_alloc_alloc_info(int nr_groups, int nr_units) {
  size_t base_size = round_up_to(sizeof(pcpu_alloc_info) + nr_groups * sizeof(pcpu_group_info), alignof(u32));
  size_t ai_size = PAGE_ALIGN(static_cast<u32>(base_size + nr_units * sizeof(u32)));
  auto* ai = static_cast<pcpu_alloc_info*>(__alloc_bootmem_nopanic(ai_size, 32, BOOT_GOAL));
  if (!ai) return nullptr;
  memset(ai, 0, ai_size);
  ai->groups = reinterpret_cast<pcpu_group_info*>(ai + 1);
  u32* maps = reinterpret_cast<u32*>(reinterpret_cast<u8*>(ai) + base_size);
  ai->groups[0].cpu_map = maps;
  for (int unit = 0; unit < nr_units; ++unit) maps[unit] = EMPTY_UNIT;
  ai->nr_groups = nr_groups;
  ai->__ai_size = ai_size;
  return ai;
}

void pcpu_free_alloc_info(pcpu_alloc_info* ai) { free_bootmem(__pa(ai), static_cast<u32>(ai->__ai_size)); }

void pcpu_dump_alloc_info(const char* lvl, const pcpu_alloc_info* ai) {
  int group_width = decimal_digits(ai->nr_groups);
  int cpu_width = decimal_digits(cpumask_weight(cpu_possible_mask));
  if (cpu_width > 8) cpu_width = 8;
  int upa = static_cast<int>(ai->alloc_size / ai->unit_size);
  int per_line_max = 60 / (upa * (cpu_width + 1) + group_width + 3);
  if (per_line_max < 1) per_line_max = 1;
  int apl = 1;
  while (apl * 2 <= per_line_max) apl *= 2;
  printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
         ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
  int alloc = 0;
  for (int group = 0; group < ai->nr_groups; ++group) {
    const pcpu_group_info* gi = &ai->groups[group];
    BUG_ON(gi->nr_units % upa);
    for (int end = 0, unit = 0; unit < gi->nr_units; ++alloc) {
      if (alloc % apl == 0) {
        printk("\n");
        printk("%spcpu-alloc: ", lvl);
      }
      printk("[%0*d] ", group_width, group);
      for (end += upa; unit < end; ++unit) {
        if (gi->cpu_map[unit] != EMPTY_UNIT) {
          printk("%0*d ", cpu_width, gi->cpu_map[unit]);
        } else {
          for (int d = 0; d < cpu_width; ++d) printk("-");
          printk(" ");
        }
      }
    }
  }
  printk("\n");
}

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                           pcpu_fc_cpu_distance_fn_t cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
                           pcpu_fc_free_fn_t free_fn) {
  pcpu_alloc_info* ai = build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
  if (!ai) return -ENOMEM;
  size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
  void* areas[NR_CPUS] = {};
  u8* base = nullptr;
  for (int group = 0; group < ai->nr_groups; ++group) {
    const pcpu_group_info* gi = &ai->groups[group];
    areas[group] = alloc_fn(gi->cpu_map[0], gi->nr_units * ai->unit_size, atom_size);
    if (!areas[group]) {
      free_group_areas(areas, ai, free_fn);
      pcpu_free_alloc_info(ai);
      return -ENOMEM;
    }
    if (!base || static_cast<u8*>(areas[group]) < base) base = static_cast<u8*>(areas[group]);
  }
  fill_units(areas, ai, size_sum, free_fn);

  size_t max_distance = 0;
  for (int group = 0; group < ai->nr_groups; ++group) {
    ai->groups[group].base_offset = static_cast<unsigned long>(static_cast<u8*>(areas[group]) - base);
    if (ai->groups[group].base_offset > max_distance) max_distance = ai->groups[group].base_offset;
  }
  max_distance += ai->unit_size;
  size_t vmalloc_space = VMALLOC_END - VMALLOC_START;
  if (max_distance > vmalloc_space / 4 * 3)
    printk(KERN_WARNING "PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n", max_distance,
           static_cast<unsigned long>(vmalloc_space));

  printk(KERN_INFO "PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", size_sum >> PAGE_SHIFT,
         static_cast<void*>(base), ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);
  int rc = pcpu_setup_first_chunk(ai, base);
  pcpu_free_alloc_info(ai);
  return rc;
}

}  // namespace zelvo
