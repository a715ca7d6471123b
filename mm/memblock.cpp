// The region allocator's lists: RAM ranges and reserved ranges, each kept
// sorted by base, disjoint, with adjacent ranges of one node merged. The
// lists live on static arrays of 128 regions and never grow.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

void make_empty(memblock_type* type) {
  type->cnt = 1;
  type->total_size = 0;
  type->regions[0] = {0, 0, MAX_NUMNODES};
}

// The size capped so that base + size stays inside the address space.
u32 cap_size(u32 base, u32* size) { return *size = *size < ~base ? *size : ~base; }

void remove_region(memblock_type* type, u32 r) {
  type->total_size -= type->regions[r].size;
  memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - r - 1) * sizeof(memblock_region));
  if (--type->cnt == 0) {
    WARN_ON(type->total_size != 0);
    make_empty(type);
  }
}

void merge_regions(memblock_type* type) {
  u32 i = 0;
  while (i + 1 < type->cnt) {
    memblock_region* this_r = &type->regions[i];
    memblock_region* next = &type->regions[i + 1];
    BUG_ON(this_r->base + this_r->size > next->base);
    if (this_r->base + this_r->size != next->base || this_r->nid != next->nid) {
      ++i;
      continue;
    }
    this_r->size += next->size;
    memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
    --type->cnt;
  }
}

void insert_region(memblock_type* type, u32 idx, u32 base, u32 size, int nid) {
  memmove(&type->regions[idx + 1], &type->regions[idx], (type->cnt - idx) * sizeof(memblock_region));
  type->regions[idx] = {base, size, nid};
  ++type->cnt;
  type->total_size += size;
}

// Adds the parts of [base, base + size) that no region covers yet.
int add_region(memblock_type* type, u32 base, u32 size, int nid) {
  if (!cap_size(base, &size)) return 0;
  if (type->regions[0].size == 0) {
    WARN_ON(type->cnt != 1 || type->total_size);
    type->regions[0] = {base, size, nid};
    type->total_size = size;
    return 0;
  }
  u64 end = u64{base} + size;
  // First pass counts the uncovered pieces; the second inserts them.
  for (int insert = 0; insert < 2; ++insert) {
    u64 cur = base;
    u32 pieces = 0;
    for (u32 i = 0; i < type->cnt && cur < end; ++i) {
      memblock_region* r = &type->regions[i];
      u64 rbase = r->base, rend = u64{r->base} + r->size;
      if (rbase >= end) break;
      if (rend <= cur) continue;
      if (rbase > cur) {
        ++pieces;
        if (insert) {
          insert_region(type, i, static_cast<u32>(cur), static_cast<u32>(rbase - cur), nid);
          ++i;
        }
      }
      cur = rend < end ? rend : end;
    }
    if (cur < end) {
      ++pieces;
      if (insert) {
        u32 idx = type->cnt;
        while (idx > 0 && type->regions[idx - 1].base > cur) --idx;
        insert_region(type, idx, static_cast<u32>(cur), static_cast<u32>(end - cur), nid);
      }
    }
    if (!insert && type->cnt + pieces > type->max) return -ENOMEM;
  }
  merge_regions(type);
  return 0;
}

// Splits the regions at base and base + size; [*start, *end) are the
// regions inside.
int isolate_range(memblock_type* type, u32 base, u32 size, u32* start_rgn, u32* end_rgn) {
  *start_rgn = *end_rgn = 0;
  if (!cap_size(base, &size)) return 0;
  if (type->cnt + 2 > type->max) return -ENOMEM;
  u64 end = u64{base} + size;
  for (u32 i = 0; i < type->cnt; ++i) {
    memblock_region* r = &type->regions[i];
    u64 rbase = r->base, rend = u64{r->base} + r->size;
    if (rbase >= end) break;
    if (rend <= base) continue;
    if (rbase < base) {
      r->base = base;
      r->size = static_cast<u32>(rend - base);
      type->total_size -= static_cast<u32>(base - rbase);
      insert_region(type, i, static_cast<u32>(rbase), static_cast<u32>(base - rbase), r->nid);
    } else if (rend > end) {
      r->base = static_cast<u32>(end);
      r->size = static_cast<u32>(rend - end);
      type->total_size -= static_cast<u32>(end - rbase);
      insert_region(type, i--, static_cast<u32>(rbase), static_cast<u32>(end - rbase), r->nid);
    } else {
      if (!*end_rgn) *start_rgn = i;
      *end_rgn = i + 1;
    }
  }
  return 0;
}

int remove_range(memblock_type* type, u32 base, u32 size) {
  u32 start_rgn, end_rgn;
  int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (u32 i = end_rgn; i > start_rgn; --i) remove_region(type, i - 1);
  return 0;
}

}  // namespace

int memblock_debug;

namespace {

int early_memblock(char* p) {
  if (p && strstr(p, "debug")) memblock_debug = 1;
  return 0;
}
early_param("memblock", early_memblock);

}  // namespace

memblock_t memblock = {
    ~0u,
    {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions},
    {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions},
};

void memblock_reset() {
  make_empty(&memblock.memory);
  make_empty(&memblock.reserved);
  memblock.current_limit = ~0u;
}

int memblock_add_node(u32 base, u32 size, int nid) { return add_region(&memblock.memory, base, size, nid); }
int memblock_add(u32 base, u32 size) { return add_region(&memblock.memory, base, size, MAX_NUMNODES); }
int memblock_reserve(u32 base, u32 size) { return add_region(&memblock.reserved, base, size, MAX_NUMNODES); }
int memblock_free(u32 base, u32 size) { return remove_range(&memblock.reserved, base, size); }
int memblock_remove(u32 base, u32 size) { return remove_range(&memblock.memory, base, size); }

u32 memblock_phys_mem_size() { return memblock.memory.total_size; }
u32 memblock_start_of_DRAM() { return memblock.memory.regions[0].base; }
u32 memblock_end_of_DRAM() {
  const memblock_region* last = &memblock.memory.regions[memblock.memory.cnt - 1];
  return last->base + last->size;
}

namespace {

bool search(const memblock_type* type, u32 addr) {
  u32 lo = 0, hi = type->cnt;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    const memblock_region* r = &type->regions[mid];
    if (addr < r->base) hi = mid;
    else if (addr - r->base >= r->size) lo = mid + 1;
    else return true;
  }
  return false;
}

}  // namespace

bool memblock_is_memory(u32 addr) { return search(&memblock.memory, addr); }
bool memblock_is_reserved(u32 addr) { return search(&memblock.reserved, addr); }

void __next_mem_pfn_range(int* idx, int nid, u32* out_start_pfn, u32* out_end_pfn, int* out_nid) {
  const memblock_type* type = &memblock.memory;
  while (++*idx < static_cast<int>(type->cnt)) {
    const memblock_region* r = &type->regions[*idx];
    u32 start = PFN_UP(r->base);
    u32 end = static_cast<u32>((u64{r->base} + r->size) >> PAGE_SHIFT);
    if (start >= end) continue;
    if (nid != MAX_NUMNODES && nid != r->nid) continue;
    if (out_start_pfn) *out_start_pfn = start;
    if (out_end_pfn) *out_end_pfn = end;
    if (out_nid) *out_nid = r->nid;
    return;
  }
  *idx = -1;
}

}  // namespace zelvo
