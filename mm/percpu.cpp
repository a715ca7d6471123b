// The per-CPU allocator. Memory comes in chunks of one unit per possible
// CPU, the units of a chunk at the same distances as in the first chunk,
// so that one offset per CPU serves every allocation. The first chunk is
// laid out at start-up from boot memory: a reserved area for the static
// per-CPU data of modules, then a first dynamic area. Later chunks live in
// the vmalloc range and get pages only where allocations need them.
//
// Within a unit, an area map lists consecutive areas by size: positive
// free, negative in use.
#include <asm/cacheflush.h>
#include <asm/kpgtable.h>
#include <asm/tlbflush.h>
#include <zelvo/bitmap.h>
#include <zelvo/bootmem.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/workqueue.h>
#include <asm/traps.h>

#include "internal.h"
#include "percpu_internal.h"

namespace zelvo {

// No variable is declared per-CPU statically: CPU state lives in arrays
// indexed by CPU number, so the static section is empty.
const size_t pcpu_static_size = 0;
unsigned long __per_cpu_offset[NR_CPUS];
work_struct pcpu_reclaim_work;

namespace {

constexpr u32 PCPU_MIN_UNIT_SIZE = 32768;
constexpr u32 PERCPU_MODULE_RESERVE = 8192;
constexpr u32 PERCPU_DYNAMIC_EARLY_SIZE = 12288;
constexpr int PCPU_DFL_MAP_ALLOC = 16;
constexpr int PCPU_STATIC_MAP = 128;

struct pcpu_chunk {
  list_head list;
  int free_size;
  int contig_hint;
  u8* base_addr;
  int map_used;
  int map_alloc;
  int* map;
  vm_area** data;  // the chunk's areas, one per group (null for the first chunks)
  bool immutable;
  u32 populated;  // one bit per page of a unit
};

u32 pcpu_unit_pages;
u32 pcpu_unit_size;
int pcpu_nr_units;
constexpr u32 pcpu_atom_size = PAGE_SIZE;
int pcpu_nr_groups;
u32 pcpu_group_offsets[NR_CPUS];
u32 pcpu_group_sizes[NR_CPUS];
u32 pcpu_unit_map[NR_CPUS];
int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
int pcpu_nr_slots;
u32 pcpu_unit_offsets[NR_CPUS];
u8* pcpu_base_addr;
list_head* pcpu_slot;
pcpu_chunk* pcpu_first_chunk;
pcpu_chunk* pcpu_reserved_chunk;
int pcpu_reserved_chunk_limit;
spinlock pcpu_lock;
// Serialises allocators, chunk creation, population and reclaim.
mutex pcpu_alloc_mutex;
int warn_limit = 10;

void pcpu_reclaim(work_struct*);

int fls(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }
int abs_int(int x) { return x < 0 ? -x : x; }

// The first chunks' maps live in these static arrays: they are made
// before the slab allocator is up.
int smap[PCPU_STATIC_MAP];
int dmap[PCPU_STATIC_MAP];
bool is_boot_map(const int* map) { return map == smap || map == dmap; }

int size_to_slot(int size) {
  if (static_cast<u32>(size) == pcpu_unit_size) return pcpu_nr_slots - 1;
  int highbit = fls(static_cast<u32>(size));
  return highbit - 3 > 1 ? highbit - 3 : 1;
}

int chunk_slot(const pcpu_chunk* chunk) {
  if (chunk->free_size < 4 || chunk->contig_hint < 4) return 0;
  return size_to_slot(chunk->free_size);
}

void chunk_relocate(pcpu_chunk* chunk, int oslot) {
  int nslot = chunk_slot(chunk);
  if (chunk == pcpu_reserved_chunk || oslot == nslot) return;
  if (oslot < nslot) list_move(&chunk->list, &pcpu_slot[nslot]);
  else list_move_tail(&chunk->list, &pcpu_slot[nslot]);
}

pcpu_chunk* chunk_of(list_head* l) {
  return reinterpret_cast<pcpu_chunk*>(reinterpret_cast<u8*>(l) - __builtin_offsetof(pcpu_chunk, list));
}

void* pcpu_mem_zalloc(size_t size) {
  if (WARN_ON_ONCE(!slab_is_available())) return nullptr;
  if (size <= PAGE_SIZE) return kzalloc(size, GFP_KERNEL);
  return vzalloc(size);
}

void pcpu_mem_free(void* ptr, size_t size) {
  if (size <= PAGE_SIZE) kfree(ptr);
  else vfree(ptr);
}

int map_extend_needed(const pcpu_chunk* chunk) {
  if (chunk->map_alloc >= chunk->map_used + 2) return 0;
  int new_alloc = PCPU_DFL_MAP_ALLOC;
  while (new_alloc < chunk->map_used + 2) new_alloc *= 2;
  return new_alloc;
}

int extend_area_map(pcpu_chunk* chunk, int new_alloc) {
  int* new_map = static_cast<int*>(pcpu_mem_zalloc(static_cast<size_t>(new_alloc) * sizeof(int)));
  if (!new_map) return -ENOMEM;
  u32 flags = spin_lock_irqsave(&pcpu_lock);
  int* old = nullptr;
  size_t old_size = 0;
  if (new_alloc > chunk->map_alloc) {
    old_size = static_cast<size_t>(chunk->map_alloc) * sizeof(int);
    memcpy(new_map, chunk->map, old_size);
    if (!is_boot_map(chunk->map)) old = chunk->map;
    chunk->map_alloc = new_alloc;
    chunk->map = new_map;
    new_map = nullptr;
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
  if (new_map) pcpu_mem_free(new_map, static_cast<size_t>(new_alloc) * sizeof(int));
  if (old) pcpu_mem_free(old, old_size);
  return 0;
}

int pcpu_alloc_area(pcpu_chunk* chunk, int size, int align) {
  int oslot = chunk_slot(chunk);
  int max_contig = 0;
  int off = 0;
  for (int i = 0; i < chunk->map_used; off += abs_int(chunk->map[i++])) {
    bool is_last = i + 1 == chunk->map_used;
    int head = ((off + align - 1) & ~(align - 1)) - off;
    BUG_ON(i == 0 && head != 0);
    if (chunk->map[i] < 0) continue;
    if (chunk->map[i] < head + size) {
      if (chunk->map[i] > max_contig) max_contig = chunk->map[i];
      continue;
    }
    // A small head, or one next to a free area, joins the area before.
    if (head && (head < 4 || chunk->map[i - 1] > 0)) {
      if (chunk->map[i - 1] > 0) chunk->map[i - 1] += head;
      else {
        chunk->map[i - 1] -= head;
        chunk->free_size -= head;
      }
      chunk->map[i] -= head;
      off += head;
      head = 0;
    }
    int tail = chunk->map[i] - head - size;
    if (tail < 4) tail = 0;
    if (head || tail) {
      int nr_extra = !!head + !!tail;
      BUG_ON(chunk->map_alloc < chunk->map_used + nr_extra);
      memmove(&chunk->map[i + nr_extra], &chunk->map[i], sizeof(int) * static_cast<size_t>(chunk->map_used - i));
      chunk->map_used += nr_extra;
      if (head) {
        chunk->map[i + 1] = chunk->map[i] - head;
        chunk->map[i++] = head;
        off += head;
        if (head > max_contig) max_contig = head;
      }
      if (tail) {
        chunk->map[i++] -= tail;
        chunk->map[i] = tail;
        if (tail > max_contig) max_contig = tail;
      }
      i -= !!tail;
      is_last = i + 1 == chunk->map_used;
    }
    if (is_last) chunk->contig_hint = max_contig;
    else chunk->contig_hint = chunk->contig_hint > max_contig ? chunk->contig_hint : max_contig;
    chunk->free_size -= chunk->map[i];
    chunk->map[i] = -chunk->map[i];
    chunk_relocate(chunk, oslot);
    return off;
  }
  chunk->contig_hint = max_contig;
  chunk_relocate(chunk, oslot);
  return -1;
}

void pcpu_free_area(pcpu_chunk* chunk, int freeme) {
  int oslot = chunk_slot(chunk);
  int i = 0, off = 0;
  for (; i < chunk->map_used; ++i) {
    if (off == freeme) break;
    off += abs_int(chunk->map[i]);
  }
  BUG_ON(off != freeme || i == chunk->map_used);
  BUG_ON(chunk->map[i] > 0);
  chunk->map[i] = -chunk->map[i];
  chunk->free_size += chunk->map[i];
  if (i > 0 && chunk->map[i - 1] >= 0) {
    chunk->map[i - 1] += chunk->map[i];
    chunk->map_used--;
    memmove(&chunk->map[i], &chunk->map[i + 1], static_cast<size_t>(chunk->map_used - i) * sizeof(int));
    --i;
  }
  if (i + 1 < chunk->map_used && chunk->map[i + 1] >= 0) {
    chunk->map[i] += chunk->map[i + 1];
    chunk->map_used--;
    memmove(&chunk->map[i + 1], &chunk->map[i + 2], static_cast<size_t>(chunk->map_used - (i + 1)) * sizeof(int));
  }
  if (chunk->map[i] > chunk->contig_hint) chunk->contig_hint = chunk->map[i];
  chunk_relocate(chunk, oslot);
}

void pcpu_destroy_chunk(pcpu_chunk* chunk) {
  if (chunk->data) pcpu_free_vm_areas(chunk->data, pcpu_nr_groups);
  pcpu_mem_free(chunk->map, static_cast<size_t>(chunk->map_alloc) * sizeof(int));
  kfree(chunk);
}

pcpu_chunk* pcpu_create_chunk() {
  auto* chunk = static_cast<pcpu_chunk*>(pcpu_mem_zalloc(sizeof(pcpu_chunk)));
  if (!chunk) return nullptr;
  chunk->map = static_cast<int*>(pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(int)));
  if (!chunk->map) {
    kfree(chunk);
    return nullptr;
  }
  chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
  chunk->map[chunk->map_used++] = static_cast<int>(pcpu_unit_size);
  INIT_LIST_HEAD(&chunk->list);
  chunk->free_size = static_cast<int>(pcpu_unit_size);
  chunk->contig_hint = static_cast<int>(pcpu_unit_size);
  chunk->data = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups, pcpu_atom_size);
  if (!chunk->data) {
    pcpu_destroy_chunk(chunk);
    return nullptr;
  }
  chunk->base_addr = static_cast<u8*>(chunk->data[0]->addr) - pcpu_group_offsets[0];
  return chunk;
}

u32 unit_addr(const pcpu_chunk* chunk, int cpu, u32 page_idx) {
  return to_kaddr(chunk->base_addr + pcpu_unit_offsets[cpu] + page_idx * PAGE_SIZE);
}

// The chunk's address range from the lowest unit to the end of the highest.
void flush_chunk_tlb(const pcpu_chunk* chunk) {
  flush_tlb_kernel_range(unit_addr(chunk, pcpu_low_unit_cpu, 0),
                         unit_addr(chunk, pcpu_high_unit_cpu, 0) + pcpu_unit_size);
}

// Unmaps pages [start, end) of every CPU's unit and frees them.
void pcpu_unmap_and_free(pcpu_chunk* chunk, u32 start, u32 end) {
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    for (u32 p = start; p < end; ++p) {
      page* pg = vmalloc_to_page(from_kaddr(unit_addr(chunk, cpu, p)));
      WARN_ON(!pg);
      unmap_kernel_range_noflush(unit_addr(chunk, cpu, p), PAGE_SIZE);
      if (pg) __free_page(pg);
    }
  }
}

// Gives every CPU's unit pages over [start, end) where the chunk has none;
// on failure nothing of this attempt stays.
int pcpu_populate_chunk(pcpu_chunk* chunk, u32 start, u32 end) {
  u32 want = ((1u << end) - 1) & ~((1u << start) - 1);
  u32 missing = want & ~chunk->populated;
  if (!missing) return 0;
  WARN_ON(chunk->immutable);
  u32 done = 0;
  for (u32 p = start; p < end; ++p) {
    if (!(missing & (1u << p))) continue;
    page* pages[NR_CPUS] = {};
    bool ok = true;
    for (int cpu = 0; cpu < NR_CPUS && ok; ++cpu) {
      pages[cpu] = alloc_page(GFP_KERNEL | __GFP_HIGHMEM | __GFP_COLD);
      ok = pages[cpu] && map_kernel_range_noflush(unit_addr(chunk, cpu, p), PAGE_SIZE, PAGE_KERNEL, &pages[cpu]) >= 0;
    }
    if (!ok) {
      for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
        if (!pages[cpu]) break;
        if (vmalloc_to_page(from_kaddr(unit_addr(chunk, cpu, p))) == pages[cpu])
          unmap_kernel_range_noflush(unit_addr(chunk, cpu, p), PAGE_SIZE);
        __free_page(pages[cpu]);
      }
      for (u32 q = start; q < p; ++q)
        if (done & (1u << q)) pcpu_unmap_and_free(chunk, q, q + 1);
      flush_chunk_tlb(chunk);
      return -ENOMEM;
    }
    // Each page knows its chunk, for free_percpu.
    for (page* pg : pages) pg->index = to_kaddr(chunk);
    done |= 1u << p;
  }
  flush_cache_vmap(unit_addr(chunk, pcpu_low_unit_cpu, 0), unit_addr(chunk, pcpu_high_unit_cpu, 0) + pcpu_unit_size);
  chunk->populated |= done;
  return 0;
}

void pcpu_warn(size_t size, size_t align, const char* err) {
  if (warn_limit <= 0) return;
  printk(KERN_WARNING "PERCPU: allocation failed, size=%zu align=%zu, %s\n", size, align, err);
  dump_stack();
  if (!--warn_limit) printk(KERN_INFO "PERCPU: limit reached, disable warning\n");
}

void* pcpu_alloc(size_t size, size_t align, bool reserved) {
  if (!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE) {
    WARN_ON(true);
    printk(KERN_WARNING "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
    return nullptr;
  }
  if (align < 1) align = 1;
  int isize = static_cast<int>(size), ialign = static_cast<int>(align);
  pcpu_chunk* chunk = nullptr;
  int off = -1;
  const char* err = nullptr;
  mutex_guard alloc_guard(&pcpu_alloc_mutex);
  u32 flags = spin_lock_irqsave(&pcpu_lock);
  if (reserved && pcpu_reserved_chunk) {
    chunk = pcpu_reserved_chunk;
    for (int new_alloc; off < 0 && !err && (new_alloc = map_extend_needed(chunk)) != 0;) {
      spin_unlock_irqrestore(&pcpu_lock, flags);
      if (extend_area_map(chunk, new_alloc) < 0) err = "failed to extend area map of reserved chunk";
      flags = spin_lock_irqsave(&pcpu_lock);
    }
    if (!err && (isize > chunk->contig_hint || (off = pcpu_alloc_area(chunk, isize, ialign)) < 0))
      err = "alloc from reserved chunk failed";
  } else {
  restart:
    for (int slot = size_to_slot(isize); slot < pcpu_nr_slots && off < 0; ++slot) {
      for (list_head* l = pcpu_slot[slot].next; l != &pcpu_slot[slot]; l = l->next) {
        chunk = chunk_of(l);
        if (isize > chunk->contig_hint) continue;
        int new_alloc = map_extend_needed(chunk);
        if (new_alloc) {
          spin_unlock_irqrestore(&pcpu_lock, flags);
          if (extend_area_map(chunk, new_alloc) < 0) {
            err = "failed to extend area map";
            flags = spin_lock_irqsave(&pcpu_lock);
            break;
          }
          flags = spin_lock_irqsave(&pcpu_lock);
          goto restart;
        }
        off = pcpu_alloc_area(chunk, isize, ialign);
        if (off >= 0) break;
      }
      if (err) break;
    }
    if (off < 0 && !err) {
      spin_unlock_irqrestore(&pcpu_lock, flags);
      chunk = pcpu_create_chunk();
      flags = spin_lock_irqsave(&pcpu_lock);
      if (!chunk) err = "failed to allocate new chunk";
      else {
        list_add(&chunk->list, &pcpu_slot[chunk_slot(chunk)]);
        goto restart;
      }
    }
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
  if (err) {
    pcpu_warn(size, align, err);
    return nullptr;
  }
  u32 start = static_cast<u32>(off) / PAGE_SIZE;
  u32 end = (static_cast<u32>(off + isize) + PAGE_SIZE - 1) / PAGE_SIZE;
  if (pcpu_populate_chunk(chunk, start, end) < 0) {
    flags = spin_lock_irqsave(&pcpu_lock);
    pcpu_free_area(chunk, off);
    spin_unlock_irqrestore(&pcpu_lock, flags);
    pcpu_warn(size, align, "failed to populate");
    return nullptr;
  }
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) memset(chunk->base_addr + pcpu_unit_offsets[cpu] + off, 0, size);
  return chunk->base_addr + off;
}

pcpu_chunk* boot_chunk(u8* base, int* map, int used_before, int free_size) {
  auto* chunk = static_cast<pcpu_chunk*>(__alloc_bootmem(sizeof(pcpu_chunk), 32, 16u << 20));
  INIT_LIST_HEAD(&chunk->list);
  chunk->base_addr = base;
  chunk->map = map;
  chunk->map_alloc = PCPU_STATIC_MAP;
  chunk->immutable = true;
  chunk->populated = (1u << pcpu_unit_pages) - 1;
  if (used_before) chunk->map[chunk->map_used++] = -used_before;
  chunk->map[chunk->map_used++] = free_size;
  chunk->free_size = free_size;
  chunk->contig_hint = free_size;
  return chunk;
}

// Gives back every completely free chunk but the first of the last slot:
// its pages, its vmalloc areas and its record. The TLB is left to the lazy
// purge of the vmalloc layer.
void pcpu_reclaim(work_struct*) {
  list_head todo = {&todo, &todo};
  mutex_guard alloc_guard(&pcpu_alloc_mutex);
  {
    spin_lock_irq(&pcpu_lock);
    list_head* free_head = &pcpu_slot[pcpu_nr_slots - 1];
    for (list_head *l = free_head->next, *n = l->next; l != free_head; l = n, n = l->next) {
      pcpu_chunk* chunk = chunk_of(l);
      WARN_ON(chunk->immutable);
      if (l == free_head->next) continue;  // one free chunk stays
      list_move(&chunk->list, &todo);
    }
    spin_unlock_irq(&pcpu_lock);
  }
  while (!list_empty(&todo)) {
    pcpu_chunk* chunk = chunk_of(todo.next);
    list_del(&chunk->list);
    for (u32 p = 0; p < pcpu_unit_pages; ++p)
      if (chunk->populated & (1u << p)) pcpu_unmap_and_free(chunk, p, p + 1);
    chunk->populated = 0;
    pcpu_destroy_chunk(chunk);
  }
}

// A bad layout stops the system after saying what is wrong with it.
void check_layout(bool bad, const char* condition, const pcpu_alloc_info* ai) {
  if (!bad) return;
  char cpus[16];
  printk(KERN_EMERG "PERCPU: failed to initialize, %s", condition);
  bitmap_scnprintf(cpus, sizeof(cpus), cpu_possible_mask->bits, NR_CPUS);
  printk(KERN_EMERG "PERCPU: cpu_possible_mask=%s\n", cpus);
  pcpu_dump_alloc_info(KERN_EMERG, ai);
  BUG();
}

// Each possible CPU's unit: its index and its offset from the base.
void map_units(const pcpu_alloc_info* ai) {
  constexpr u32 NO_UNIT = 0xffffffffu;
  for (u32& unit : pcpu_unit_map) unit = NO_UNIT;
  pcpu_low_unit_cpu = pcpu_high_unit_cpu = NR_CPUS;
  u32 unit = 0;
  for (int group = 0; group < ai->nr_groups; ++group, unit += static_cast<u32>(ai->groups[group - 1].nr_units)) {
    const pcpu_group_info* gi = &ai->groups[group];
    pcpu_group_offsets[group] = static_cast<u32>(gi->base_offset);
    pcpu_group_sizes[group] = static_cast<u32>(gi->nr_units * ai->unit_size);
    for (int i = 0; i < gi->nr_units; ++i) {
      u32 cpu = gi->cpu_map[i];
      if (cpu == NR_CPUS) continue;
      int c = static_cast<int>(cpu);
      check_layout(c > nr_cpu_ids, "cpu > nr_cpu_ids", ai);
      check_layout(!cpu_possible(c), "!cpu_possible(cpu)", ai);
      check_layout(pcpu_unit_map[cpu] != NO_UNIT, "unit_map[cpu] != UINT_MAX", ai);
      pcpu_unit_map[cpu] = unit + static_cast<u32>(i);
      pcpu_unit_offsets[cpu] = static_cast<u32>(gi->base_offset + i * ai->unit_size);
      if (pcpu_low_unit_cpu == NR_CPUS || pcpu_unit_offsets[cpu] < pcpu_unit_offsets[pcpu_low_unit_cpu])
        pcpu_low_unit_cpu = c;
      if (pcpu_high_unit_cpu == NR_CPUS || pcpu_unit_offsets[cpu] > pcpu_unit_offsets[pcpu_high_unit_cpu])
        pcpu_high_unit_cpu = c;
    }
  }
  pcpu_nr_units = static_cast<int>(unit);
  int cpu;
  for_each_possible_cpu(cpu) check_layout(pcpu_unit_map[cpu] == NO_UNIT, "unit_map[cpu] == UINT_MAX", ai);
}

// Boot memory above 16 MB when there is some.
void* pcpu_dfl_fc_alloc(u32, size_t size, size_t align) { return __alloc_bootmem_nopanic(size, align, 16u << 20); }

void pcpu_dfl_fc_free(void* ptr, size_t size) {
  if (bootmem_has_nodes()) free_bootmem(__pa(ptr), static_cast<u32>(size));
}

}  // namespace

// Takes over the first chunk as the layout describes it: a reserved chunk
// for modules' static data and the first dynamic chunk, on the same units.
int pcpu_setup_first_chunk(const pcpu_alloc_info* ai, void* base_addr) {
  size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
  check_layout(ai->nr_groups <= 0, "ai->nr_groups <= 0", ai);
  check_layout(!base_addr, "!base_addr", ai);
  check_layout(reinterpret_cast<uintptr_t>(base_addr) & ~PAGE_MASK, "(unsigned long)base_addr & ~PAGE_MASK", ai);
  check_layout(ai->unit_size < size_sum, "ai->unit_size < size_sum", ai);
  check_layout(ai->unit_size & ~PAGE_MASK, "ai->unit_size & ~PAGE_MASK", ai);
  check_layout(ai->unit_size < PCPU_MIN_UNIT_SIZE, "ai->unit_size < PCPU_MIN_UNIT_SIZE", ai);
  check_layout(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE, "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE", ai);
  pcpu_nr_groups = ai->nr_groups;
  map_units(ai);
  pcpu_dump_alloc_info(KERN_DEBUG, ai);

  pcpu_unit_pages = static_cast<u32>(ai->unit_size >> PAGE_SHIFT);
  pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
  // The slot of the unit size, two more for full and completely free chunks.
  pcpu_nr_slots = (fls(pcpu_unit_size) - 3 > 1 ? fls(pcpu_unit_size) - 3 : 1) + 2;
  pcpu_slot = static_cast<list_head*>(__alloc_bootmem(sizeof(list_head) * static_cast<size_t>(pcpu_nr_slots), 32, 16u << 20));
  for (int i = 0; i < pcpu_nr_slots; ++i) INIT_LIST_HEAD(&pcpu_slot[i]);
  INIT_WORK(&pcpu_reclaim_work, pcpu_reclaim);

  auto* base = static_cast<u8*>(base_addr);
  int static_size = static_cast<int>(ai->static_size), reserved = static_cast<int>(ai->reserved_size);
  int dyn = static_cast<int>(ai->dyn_size);
  if (reserved) {
    pcpu_reserved_chunk = boot_chunk(base, smap, static_size, reserved);
    pcpu_reserved_chunk_limit = static_size + reserved;
    pcpu_first_chunk = boot_chunk(base, dmap, static_size + reserved, dyn);
  } else {
    pcpu_first_chunk = boot_chunk(base, smap, static_size, dyn);
  }
  chunk_relocate(pcpu_first_chunk, -1);
  pcpu_base_addr = base;
  return 0;
}

void setup_per_cpu_areas() {
  if (pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_EARLY_SIZE, PAGE_SIZE, nullptr, pcpu_dfl_fc_alloc,
                             pcpu_dfl_fc_free) < 0)
    panic("Failed to initialize percpu areas.");
  // Handles are unit-0 addresses; each CPU's copy is its unit's offset on.
  int cpu;
  for_each_possible_cpu(cpu) __per_cpu_offset[cpu] = pcpu_unit_offsets[cpu];
}

void percpu_init_late() {
  pcpu_chunk* boot_chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk};
  for (pcpu_chunk* chunk : boot_chunks) {
    if (!chunk) continue;
    int* map = static_cast<int*>(pcpu_mem_zalloc(PCPU_STATIC_MAP * sizeof(int)));
    BUG_ON(!map);
    u32 flags = spin_lock_irqsave(&pcpu_lock);
    memcpy(map, chunk->map, PCPU_STATIC_MAP * sizeof(int));
    chunk->map = map;
    spin_unlock_irqrestore(&pcpu_lock, flags);
  }
}

void* __alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false); }
void* __alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true); }

void free_percpu(void* handle) {
  if (!handle) return;
  auto* addr = static_cast<u8*>(handle);
  u32 flags = spin_lock_irqsave(&pcpu_lock);
  pcpu_chunk* chunk;
  if (addr >= pcpu_base_addr && addr < pcpu_base_addr + pcpu_unit_size) {
    chunk = addr < pcpu_base_addr + pcpu_reserved_chunk_limit ? pcpu_reserved_chunk : pcpu_first_chunk;
  } else {
    page* pg = vmalloc_to_page(addr + pcpu_unit_offsets[smp_processor_id()]);
    BUG_ON(!pg);
    chunk = from_kaddr<pcpu_chunk>(pg->index);
  }
  pcpu_free_area(chunk, static_cast<int>(addr - chunk->base_addr));
  // A chunk that became free while another free one exists goes back.
  if (chunk->free_size == static_cast<int>(pcpu_unit_size)) {
    list_head* free_head = &pcpu_slot[pcpu_nr_slots - 1];
    for (list_head* l = free_head->next; l != free_head; l = l->next) {
      // Before the workqueues run, a later free queues it.
      if (chunk_of(l) != chunk && keventd_up()) {
        schedule_work(&pcpu_reclaim_work);
        break;
      }
    }
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
}

u32 per_cpu_ptr_to_phys(void* addr) {
  auto* a = static_cast<u8*>(addr);
  bool in_first_chunk = false;
  const u8* first_low = pcpu_base_addr + pcpu_unit_offsets[pcpu_low_unit_cpu];
  const u8* first_high = pcpu_base_addr + pcpu_unit_offsets[pcpu_high_unit_cpu] + pcpu_unit_size;
  if (a >= first_low && a < first_high) {
    for (int cpu = 0; cpu < NR_CPUS && !in_first_chunk; ++cpu) {
      const u8* start = pcpu_base_addr + pcpu_unit_offsets[cpu];
      in_first_chunk = a >= start && a < start + pcpu_unit_size;
    }
  }
  if (in_first_chunk && !is_vmalloc_or_module_addr(addr)) return __pa(addr);
  return page_to_pfn(vmalloc_to_page(addr)) * PAGE_SIZE + offset_in_page(addr);
}

bool is_kernel_percpu_address(const void* addr) {
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    const u8* start = pcpu_base_addr + pcpu_unit_offsets[cpu];
    if (addr >= start && addr < start + pcpu_static_size) return true;
  }
  return false;
}

int percpu_alloc_setup(const char* str) {
  if (!str) return -EINVAL;
  printk(KERN_WARNING "PERCPU: unknown allocator %s specified\n", str);
  return 0;
}

namespace {

int percpu_alloc_option(char* str) { return percpu_alloc_setup(str); }
early_param("percpu_alloc", percpu_alloc_option);

}  // namespace

}  // namespace zelvo
