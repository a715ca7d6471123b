// The region allocator's lists: RAM ranges and reserved ranges, each kept
// sorted by base, disjoint, with adjacent ranges of one node merged. The
// lists start on static arrays of 128 regions, which double only once
// resizing has been allowed.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];
int memblock_can_resize;
bool memblock_memory_in_slab;
bool memblock_reserved_in_slab;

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
  // First pass counts the uncovered pieces (growing the array until they
  // fit); the second inserts them.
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
    if (!insert && type->cnt + pieces > type->max) {
      if (memblock_double_array(type, base, size) < 0) return -ENOMEM;
      --insert;  // count again: the list may have changed
    }
  }
  merge_regions(type);
  return 0;
}

}  // namespace

int memblock_isolate_range(memblock_type* type, u32 base, u32 size, u32* start_rgn, u32* end_rgn) {
  *start_rgn = *end_rgn = 0;
  if (!cap_size(base, &size)) return 0;
  while (type->cnt + 2 > type->max)
    if (memblock_double_array(type, base, size) < 0) return -ENOMEM;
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

namespace {

int remove_range(memblock_type* type, u32 base, u32 size) {
  u32 start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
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
  if (memblock_memory_in_slab) kfree(memblock.memory.regions);
  if (memblock_reserved_in_slab) kfree(memblock.reserved.regions);
  memblock_memory_in_slab = memblock_reserved_in_slab = false;
  memblock_can_resize = 0;
  memblock.memory.regions = memblock_memory_init_regions;
  memblock.reserved.regions = memblock_reserved_init_regions;
  memblock.memory.max = memblock.reserved.max = INIT_MEMBLOCK_REGIONS;
  make_empty(&memblock.memory);
  make_empty(&memblock.reserved);
  memblock.current_limit = ~0u;
}

int memblock_add_node(u32 base, u32 size, int nid) { return add_region(&memblock.memory, base, size, nid); }
int memblock_add(u32 base, u32 size) { return add_region(&memblock.memory, base, size, MAX_NUMNODES); }
int memblock_reserve(u32 base, u32 size) {
  if (memblock_debug)
    printk(KERN_INFO "memblock_reserve: [%#016llx-%#016llx] %pF\n", static_cast<unsigned long long>(base),
           static_cast<unsigned long long>(u64{base} + size), __builtin_return_address(0));
  return add_region(&memblock.reserved, base, size, MAX_NUMNODES);
}

int memblock_free(u32 base, u32 size) {
  if (memblock_debug)
    printk(KERN_INFO "   memblock_free: [%#016llx-%#016llx] %pF\n", static_cast<unsigned long long>(base),
           static_cast<unsigned long long>(u64{base} + size), __builtin_return_address(0));
  return remove_range(&memblock.reserved, base, size);
}

int memblock_set_node(u32 base, u32 size, int nid) {
  memblock_type* type = &memblock.memory;
  u32 start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (u32 i = start_rgn; i < end_rgn; ++i) type->regions[i].nid = nid;
  merge_regions(type);
  return 0;
}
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

namespace {

// The gap before reserved region ri (ri == cnt: the gap after the last),
// as [*start, *end) with 2^32 standing for the top of the address space.
void reserved_gap(u32 ri, u64* start, u64* end) {
  const memblock_type* rsv = &memblock.reserved;
  const memblock_region* r = rsv->regions;
  *start = ri ? u64{r[ri - 1].base} + r[ri - 1].size : 0;
  *end = ri < rsv->cnt ? u64{r[ri].base} : u64{1} << 32;
}

void store_range(u64 start, u64 end, int nid, u32* out_start, u32* out_end, int* out_nid) {
  if (out_start) *out_start = static_cast<u32>(start);
  if (out_end) *out_end = static_cast<u32>(end);
  if (out_nid) *out_nid = nid;
}

bool wanted_node(int nid, const memblock_region* m) { return nid == MAX_NUMNODES || nid == m->nid; }

const char* type_name(const memblock_type* type) {
  if (type == &memblock.memory) return "memory";
  if (type == &memblock.reserved) return "reserved";
  return "unknown";
}

}  // namespace

// The cursor holds the RAM-region index in its low half and the reserved
// gap index in its high half.
void __next_free_mem_range(u64* idx, int nid, u32* out_start, u32* out_end, int* out_nid) {
  const memblock_type* mem = &memblock.memory;
  u32 mi = static_cast<u32>(*idx);
  u32 ri = static_cast<u32>(*idx >> 32);
  for (; mi < mem->cnt; ++mi) {
    const memblock_region* m = &mem->regions[mi];
    u64 m_start = m->base, m_end = u64{m->base} + m->size;
    if (!wanted_node(nid, m)) continue;
    for (; ri < memblock.reserved.cnt + 1; ++ri) {
      u64 r_start, r_end;
      reserved_gap(ri, &r_start, &r_end);
      if (r_start >= m_end) break;
      u64 start = m_start > r_start ? m_start : r_start;
      u64 end = m_end < r_end ? m_end : r_end;
      if (start >= end) continue;
      store_range(start, end, m->nid, out_start, out_end, out_nid);
      // Advance whichever ends first.
      if (m_end <= r_end) ++mi;
      else ++ri;
      *idx = mi | u64{ri} << 32;
      return;
    }
  }
  *idx = ~u64{0};
}

// Starts from the top when *idx is all ones.
void __next_free_mem_range_rev(u64* idx, int nid, u32* out_start, u32* out_end, int* out_nid) {
  const memblock_type* mem = &memblock.memory;
  s64 mi, ri;
  if (*idx == ~u64{0}) {
    mi = static_cast<s64>(mem->cnt) - 1;
    ri = memblock.reserved.cnt;
  } else {
    mi = static_cast<s32>(static_cast<u32>(*idx));
    ri = static_cast<s32>(static_cast<u32>(*idx >> 32));
  }
  for (; mi >= 0; --mi) {
    const memblock_region* m = &mem->regions[mi];
    u64 m_start = m->base, m_end = u64{m->base} + m->size;
    if (!wanted_node(nid, m)) continue;
    for (; ri >= 0; --ri) {
      u64 r_start, r_end;
      reserved_gap(static_cast<u32>(ri), &r_start, &r_end);
      if (r_end <= m_start) break;
      u64 start = m_start > r_start ? m_start : r_start;
      u64 end = m_end < r_end ? m_end : r_end;
      if (start >= end) continue;
      store_range(start, end, m->nid, out_start, out_end, out_nid);
      // Step back whichever begins last.
      if (m_start >= r_start) --mi;
      else --ri;
      *idx = static_cast<u32>(mi) | u64{static_cast<u32>(ri)} << 32;
      if (*idx == ~u64{0}) *idx = 0xFFFFFFFFu;  // finished, but not the start
      return;
    }
  }
  *idx = ~u64{0};
}

u32 memblock_find_in_range_node(u32 start, u32 end, u32 size, u32 align, int nid) {
  if (!end) end = memblock.current_limit;
  if (start < PAGE_SIZE) start = PAGE_SIZE;  // page 0 is never handed out
  if (end < start) end = start;
  u64 i;
  u32 this_start, this_end;
  for_each_free_mem_range_reverse(i, nid, &this_start, &this_end, nullptr) {
    this_start = this_start < start ? start : this_start > end ? end : this_start;
    this_end = this_end < start ? start : this_end > end ? end : this_end;
    if (this_end < size) continue;
    u32 cand = (this_end - size) & ~(align - 1);
    if (cand >= this_start) return cand;
  }
  return 0;
}

u32 memblock_find_in_range(u32 start, u32 end, u32 size, u32 align) {
  return memblock_find_in_range_node(start, end, size, align, MAX_NUMNODES);
}

int memblock_double_array(memblock_type* type, u32 new_area_start, u32 new_area_size) {
  if (!memblock_can_resize) return -1;
  u32 old_size = type->max * static_cast<u32>(sizeof(memblock_region));
  u32 new_size = old_size << 1;
  u32 old_alloc_size = PAGE_ALIGN(old_size);
  u32 new_alloc_size = PAGE_ALIGN(new_size);
  bool* in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;
  bool use_slab = slab_is_available();
  memblock_region* new_array = nullptr;
  u32 addr = 0;
  if (use_slab) {
    new_array = static_cast<memblock_region*>(kmalloc(new_size, GFP_KERNEL));
    addr = new_array ? __pa(new_array) : 0;
  } else {
    // A new reserved array goes above the range being reserved, so that
    // reserving it does not overlap that range.
    if (type != &memblock.reserved) new_area_start = new_area_size = 0;
    addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit, new_alloc_size, PAGE_SIZE);
    if (!addr && new_area_size) {
      u32 below = new_area_start < memblock.current_limit ? new_area_start : memblock.current_limit;
      addr = memblock_find_in_range(0, below, new_alloc_size, PAGE_SIZE);
    }
    if (addr) new_array = static_cast<memblock_region*>(__va(addr));
  }
  if (!addr) {
    printk(KERN_ERR "memblock: Failed to double %s array from %ld to %ld entries !\n", type_name(type),
           static_cast<long>(type->max), static_cast<long>(type->max) * 2);
    return -1;
  }
  memcpy(new_array, type->regions, old_size);
  memset(new_array + type->max, 0, old_size);
  memblock_region* old_array = type->regions;
  type->regions = new_array;
  type->max <<= 1;
  if (*in_slab) {
    kfree(old_array);
  } else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions) {
    memblock_free(__pa(old_array), old_alloc_size);
  }
  if (!use_slab) BUG_ON(memblock_reserve(addr, new_alloc_size));
  *in_slab = use_slab;
  if (memblock_debug)
    printk(KERN_INFO "memblock: %s is doubled to %ld at [%#010llx-%#010llx]", type_name(type),
           static_cast<long>(type->max), static_cast<unsigned long long>(addr), static_cast<unsigned long long>(u64{addr} + new_size - 1));
  return 0;
}

void memblock_allow_resize() { memblock_can_resize = 1; }
void memblock_set_current_limit(u32 limit) { memblock.current_limit = limit; }

u32 memblock_alloc_base_nid(u32 size, u32 align, u32 max_addr, int nid) {
  size = (size + align - 1) & ~(align - 1);
  u32 found = memblock_find_in_range_node(0, max_addr, size, align, nid);
  if (found && !memblock_reserve(found, size)) return found;
  return 0;
}

u32 memblock_alloc_nid(u32 size, u32 align, int nid) { return memblock_alloc_base_nid(size, align, 0, nid); }

u32 __memblock_alloc_base(u32 size, u32 align, u32 max_addr) {
  return memblock_alloc_base_nid(size, align, max_addr, MAX_NUMNODES);
}

u32 memblock_alloc_base(u32 size, u32 align, u32 max_addr) {
  u32 alloc = __memblock_alloc_base(size, align, max_addr);
  if (!alloc)
    panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", static_cast<unsigned long long>(size),
          static_cast<unsigned long long>(max_addr));
  return alloc;
}

u32 memblock_alloc(u32 size, u32 align) { return memblock_alloc_base(size, align, 0); }

u32 memblock_alloc_try_nid(u32 size, u32 align, int nid) {
  u32 res = memblock_alloc_nid(size, align, nid);
  return res ? res : memblock_alloc_base(size, align, 0);
}

u32 memblock_mem_size(u32 limit_pfn) {
  u32 pages = 0;
  int i;
  u32 start_pfn, end_pfn;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
    if (start_pfn >= limit_pfn) continue;
    pages += (end_pfn < limit_pfn ? end_pfn : limit_pfn) - start_pfn;
  }
  return pages << PAGE_SHIFT;
}

void memblock_enforce_memory_limit(u32 limit) {
  if (!limit) return;
  // The address at which the RAM seen so far reaches the limit.
  u64 max_addr = ~u64{0};
  for (u32 i = 0; i < memblock.memory.cnt; ++i) {
    const memblock_region* r = &memblock.memory.regions[i];
    if (limit <= r->size) {
      max_addr = u64{r->base} + limit;
      break;
    }
    limit -= r->size;
  }
  if (max_addr >= u64{1} << 32) return;
  u32 from = static_cast<u32>(max_addr);
  memblock_remove(from, ~from);
  memblock_free(from, ~from);
}

void memblock_trim_memory(u32 align) {
  memblock_type* mem = &memblock.memory;
  for (u32 i = 0; i < mem->cnt; ++i) {
    memblock_region* r = &mem->regions[i];
    u64 orig_start = r->base, orig_end = u64{r->base} + r->size;
    u64 start = (orig_start + align - 1) & ~u64{align - 1};
    u64 end = orig_end & ~u64{align - 1};
    if (start == orig_start && end == orig_end) continue;
    if (start < end) {
      r->base = static_cast<u32>(start);
      r->size = static_cast<u32>(end - start);
      mem->total_size -= static_cast<u32>(orig_end - orig_start - (end - start));
    } else {
      remove_region(mem, i--);
      if (!mem->regions[0].size) break;  // the list is empty now
    }
  }
}

bool memblock_is_region_memory(u32 base, u32 size) {
  cap_size(base, &size);
  const memblock_type* mem = &memblock.memory;
  for (u32 i = 0; i < mem->cnt; ++i) {
    const memblock_region* r = &mem->regions[i];
    if (r->size && r->base <= base && u64{base} + size <= u64{r->base} + r->size) return true;
  }
  return false;
}

bool memblock_is_region_reserved(u32 base, u32 size) {
  cap_size(base, &size);
  const memblock_type* rsv = &memblock.reserved;
  for (u32 i = 0; i < rsv->cnt; ++i) {
    const memblock_region* r = &rsv->regions[i];
    if (r->size && r->base < u64{base} + size && base < u64{r->base} + r->size) return true;
  }
  return false;
}

u32 get_allocated_memblock_reserved_regions_info(u32* addr) {
  if (memblock.reserved.regions == memblock_reserved_init_regions) return 0;
  *addr = __pa(memblock.reserved.regions);
  return PAGE_ALIGN(sizeof(memblock_region) * memblock.reserved.max);
}

namespace {

void memblock_dump(const memblock_type* type, const char* name) {
  printk(KERN_INFO " %s.cnt  = 0x%lx\n", name, static_cast<unsigned long>(type->cnt));
  for (u32 i = 0; i < type->cnt; ++i) {
    const memblock_region* r = &type->regions[i];
    char nid_buf[32] = "";
    if (r->nid != MAX_NUMNODES) snprintf(nid_buf, sizeof(nid_buf), " on node %d", r->nid);
    printk(KERN_INFO " %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s\n", name, i,
           static_cast<unsigned long long>(r->base), static_cast<unsigned long long>(u64{r->base} + r->size - 1),
           static_cast<unsigned long long>(r->size), nid_buf);
  }
}

}  // namespace

void __memblock_dump_all() {
  printk(KERN_INFO "MEMBLOCK configuration:\n");
  printk(KERN_INFO " memory size = %#llx reserved size = %#llx\n",
         static_cast<unsigned long long>(memblock.memory.total_size),
         static_cast<unsigned long long>(memblock.reserved.total_size));
  memblock_dump(&memblock.memory, "memory");
  memblock_dump(&memblock.reserved, "reserved");
}

}  // namespace zelvo
