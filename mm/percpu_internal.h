// The per-CPU allocator's internals shared between its files: the reclaim
// work item and the description of the first chunk's layout, which start-up
// builds from boot memory and the allocator then takes over.
#pragma once

#include <zelvo/types.h>
#include <zelvo/workqueue.h>

namespace zelvo {

extern work_struct pcpu_reclaim_work;

// A group of units allocated together; an empty unit's CPU is NR_CPUS.
struct pcpu_group_info {
  int nr_units;
  unsigned long base_offset;  // from the chunk's base
  u32* cpu_map;
};

struct pcpu_alloc_info {
  size_t static_size;
  size_t reserved_size;
  size_t dyn_size;
  size_t unit_size;
  size_t atom_size;
  size_t alloc_size;
  size_t __ai_size;  // the record's own size, with its groups and CPU maps
  int nr_groups;
  pcpu_group_info* groups;
};

using pcpu_fc_alloc_fn_t = void* (*)(u32 cpu, size_t size, size_t align);
using pcpu_fc_free_fn_t = void (*)(void* ptr, size_t size);
using pcpu_fc_cpu_distance_fn_t = int (*)(int from, int to);

pcpu_alloc_info* pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(pcpu_alloc_info* ai);
void pcpu_dump_alloc_info(const char* lvl, const pcpu_alloc_info* ai);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                           pcpu_fc_cpu_distance_fn_t cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
                           pcpu_fc_free_fn_t free_fn);
int pcpu_setup_first_chunk(const pcpu_alloc_info* ai, void* base_addr);

// The size of the static per-CPU section copied into every unit.
extern const size_t pcpu_static_size;

}  // namespace zelvo
