// The boot-time bitmap allocator. Each node's bitmap has one bit per frame,
// set while the frame is reserved; the architecture frees its usable RAM
// into it and reserves what it keeps. Allocations search for clear runs;
// small ones share a partly used page. free_all_bootmem finally hands every
// clear frame and the bitmaps to the page allocator.
//
// Before any node exists (the boot path until the architecture describes
// its memory), allocations come from one reserve in the image.
#include <zelvo/bootmem.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kseg0.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

u32 min_low_pfn;
u32 max_low_pfn;
u32 max_pfn;
int bootmem_debug;

namespace {

int bootmem_debug_setup(char*) {
  bootmem_debug = 1;
  return 0;
}
early_param("bootmem_debug", bootmem_debug_setup);

}  // namespace

namespace {

bootmem_data bootmem_node_data[1];
list_head bdata_list = {&bdata_list, &bdata_list};

constexpr size_t IMAGE_RESERVE = 256 * 1024;
struct image_reserve {
  u8 bytes[IMAGE_RESERVE];
};
KSEG0_OBJECT_ALIGNED(image_reserve, early_reserve, 4096);
size_t early_reserve_used;

void* alloc_early_reserve(size_t size, size_t align) {
  size_t start = (early_reserve_used + align - 1) & ~(align - 1);
  if (start > IMAGE_RESERVE || size > IMAGE_RESERVE - start) return nullptr;
  early_reserve_used = start + size;
  u8* p = early_reserve->bytes + start;
  memset(p, 0, size);
  return p;
}

bootmem_data* bdata_of(list_head* l) {
  return reinterpret_cast<bootmem_data*>(reinterpret_cast<u8*>(l) - __builtin_offsetof(bootmem_data, list));
}
#define for_each_bdata(b) \
  for (bootmem_data* b = bdata_of(bdata_list.next); &b->list != &bdata_list; b = bdata_of(b->list.next))

u32* map_of(bootmem_data* b) { return static_cast<u32*>(b->map); }
bool test_bit32(const u32* map, u32 i) { return (map[i / 32] >> (i % 32)) & 1; }
bool test_and_set_bit32(u32* map, u32 i) {
  bool old = test_bit32(map, i);
  map[i / 32] |= 1u << (i % 32);
  return old;
}
bool test_and_clear_bit32(u32* map, u32 i) {
  bool old = test_bit32(map, i);
  map[i / 32] &= ~(1u << (i % 32));
  return old;
}

u32 bootmap_bytes(u32 pages) { return ((pages + 7) / 8 + 3) & ~3u; }

void link_bdata(bootmem_data* bdata) {
  list_head* pos = &bdata_list;
  for_each_bdata(ent) {
    if (bdata->first_pfn < ent->first_pfn) {
      pos = &ent->list;
      break;
    }
  }
  list_add_tail(&bdata->list, pos);
}

void free_range(bootmem_data* bdata, u32 sidx, u32 eidx) {
  if (bdata->hint > sidx) bdata->hint = sidx;
  for (u32 idx = sidx; idx < eidx; ++idx)
    if (!test_and_clear_bit32(map_of(bdata), idx)) BUG();
}

int reserve_range(bootmem_data* bdata, u32 sidx, u32 eidx, int flags) {
  for (u32 idx = sidx; idx < eidx; ++idx) {
    if (!test_and_set_bit32(map_of(bdata), idx)) continue;
    if (flags & BOOTMEM_EXCLUSIVE) {
      if (idx > sidx) free_range(bdata, sidx, idx);
      return -16;  // EBUSY
    }
    if (bootmem_debug)
      printk(KERN_INFO "bootmem::%s silent double reserve of PFN %lx\n", "__reserve",
             static_cast<unsigned long>(idx + bdata->first_pfn));
  }
  return 0;
}

int mark_bootmem_node(bootmem_data* bdata, u32 start, u32 end, bool reserve, int flags) {
  if (bootmem_debug)
    printk(KERN_INFO "bootmem::%s nid=%td start=%lx end=%lx reserve=%d flags=%x\n", "mark_bootmem_node",
           static_cast<ptrdiff_t>(bdata - bootmem_node_data), static_cast<unsigned long>(start),
           static_cast<unsigned long>(end), reserve, flags);
  BUG_ON(start < bdata->first_pfn || end > bdata->end_pfn);
  u32 sidx = start - bdata->first_pfn;
  u32 eidx = end - bdata->first_pfn;
  if (reserve) return reserve_range(bdata, sidx, eidx, flags);
  free_range(bdata, sidx, eidx);
  return 0;
}

// Splits [start, end) across the nodes; a range outside every node is a
// bug in the start-up code.
int mark_bootmem(u32 start, u32 end, bool reserve, int flags) {
  u32 pos = start;
  for_each_bdata(bdata) {
    if (pos < bdata->first_pfn || pos >= bdata->end_pfn) {
      BUG_ON(pos != start);
      continue;
    }
    u32 max = bdata->end_pfn < end ? bdata->end_pfn : end;
    int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
    if (reserve && err) {
      mark_bootmem(start, pos, false, 0);
      return err;
    }
    if (max == end) return 0;
    pos = bdata->end_pfn;
  }
  BUG();
}

u32 align_idx(const bootmem_data* bdata, u32 idx, u32 step) {
  u32 base = bdata->first_pfn;
  return ((base + idx + step - 1) & ~(step - 1)) - base;
}

u32 align_off(const bootmem_data* bdata, u32 off, u32 align) {
  u32 base = PFN_PHYS(bdata->first_pfn);
  return ((base + off + align - 1) & ~(align - 1)) - base;
}

u32 find_next_clear(const u32* map, u32 size, u32 idx) {
  while (idx < size && test_bit32(map, idx)) ++idx;
  return idx;
}

void* alloc_bootmem_bdata(bootmem_data* bdata, size_t size, size_t align, u32 goal, u32 limit) {
  BUG_ON(!size);
  BUG_ON(align & (align - 1));
  BUG_ON(limit && goal + size > limit);
  if (!bdata->map) return nullptr;
  if (bootmem_debug)
    printk(KERN_INFO "bootmem::%s nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n",
           "alloc_bootmem_bdata", static_cast<ptrdiff_t>(bdata - bootmem_node_data),
           static_cast<unsigned long>(size), static_cast<unsigned long>(PAGE_ALIGN(static_cast<u32>(size)) >> PAGE_SHIFT),
           static_cast<unsigned long>(align), static_cast<unsigned long>(goal), static_cast<unsigned long>(limit));

  u32 min = bdata->first_pfn;
  u32 max = bdata->end_pfn;
  goal >>= PAGE_SHIFT;
  limit >>= PAGE_SHIFT;
  if (limit && max > limit) max = limit;
  if (max <= min) return nullptr;
  u32 step = align >> PAGE_SHIFT ? static_cast<u32>(align >> PAGE_SHIFT) : 1;
  if (!align) align = 1;

  u32 start;
  if (goal && min < goal && goal < max) start = (goal + step - 1) & ~(step - 1);
  else start = (min + step - 1) & ~(step - 1);
  u32 sidx = start - bdata->first_pfn;
  u32 midx = max - bdata->first_pfn;
  u32 fallback = 0;
  if (bdata->hint > sidx) {
    fallback = sidx + 1;  // 0 means none
    sidx = align_idx(bdata, bdata->hint, step);
  }

  u32 npages = static_cast<u32>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  for (;;) {
    bool found = false;
    u32 eidx = 0;
    while (true) {
      sidx = find_next_clear(map_of(bdata), midx, sidx);
      sidx = align_idx(bdata, sidx, step);
      eidx = sidx + npages;
      if (sidx >= midx || eidx > midx) break;
      u32 i = sidx;
      while (i < eidx && !test_bit32(map_of(bdata), i)) ++i;
      if (i == eidx) {
        found = true;
        break;
      }
      u32 next = align_idx(bdata, i, step);
      sidx = next == sidx ? sidx + step : next;
    }
    if (found) {
      u32 start_off;
      if (bdata->last_end & (PAGE_SIZE - 1) && PFN_DOWN(bdata->last_end) + 1 == sidx)
        start_off = align_off(bdata, bdata->last_end, static_cast<u32>(align));
      else
        start_off = PFN_PHYS(sidx);
      u32 merge = PFN_DOWN(start_off) < sidx;
      u32 end_off = start_off + static_cast<u32>(size);
      bdata->last_end = end_off;
      bdata->hint = PFN_UP(end_off);
      if (reserve_range(bdata, PFN_DOWN(start_off) + merge, PFN_UP(end_off), BOOTMEM_EXCLUSIVE)) BUG();
      void* region = __va(PFN_PHYS(bdata->first_pfn) + start_off);
      memset(region, 0, size);
      return region;
    }
    if (!fallback) return nullptr;
    sidx = align_idx(bdata, fallback - 1, step);
    fallback = 0;
  }
}

void* alloc_from_heap(size_t size) {
  WARN_ON_ONCE(true);
  return kzalloc(size, 0);
}

void* alloc_bootmem_core(size_t size, size_t align, u32 goal, u32 limit) {
  if (slab_is_available()) return alloc_from_heap(size);
  for_each_bdata(bdata) {
    if (goal && bdata->end_pfn <= PFN_DOWN(goal)) continue;
    if (limit && bdata->first_pfn >= PFN_DOWN(limit)) break;
    void* region = alloc_bootmem_bdata(bdata, size, align, goal, limit);
    if (region) return region;
  }
  return nullptr;
}

void* ___alloc_bootmem_nopanic(size_t size, size_t align, u32 goal, u32 limit) {
  if (list_empty(&bdata_list)) return alloc_early_reserve(size, align ? align : 1);
  void* ptr = alloc_bootmem_core(size, align, goal, limit);
  if (!ptr && goal) ptr = alloc_bootmem_core(size, align, 0, limit);
  return ptr;
}

void* ___alloc_bootmem(size_t size, size_t align, u32 goal, u32 limit) {
  void* mem = ___alloc_bootmem_nopanic(size, align, goal, limit);
  if (mem) return mem;
  printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", static_cast<unsigned long>(size));
  panic("Out of memory");
}


// Hands the clear frames of one node to the page allocator, 32 at a time
// where a whole aligned word is clear.
unsigned long free_all_bootmem_core(bootmem_data* bdata) {
  if (!bdata->map) return 0;
  u32 start = bdata->first_pfn;
  u32 end = bdata->end_pfn;
  u32* map = map_of(bdata);
  if (bootmem_debug)
    printk(KERN_INFO "bootmem::%s nid=%td start=%lx end=%lx\n", "free_all_bootmem_core",
           static_cast<ptrdiff_t>(bdata - bootmem_node_data), static_cast<unsigned long>(start),
           static_cast<unsigned long>(end));
  unsigned long count = 0;
  while (start < end) {
    u32 idx = start - bdata->first_pfn;
    u32 shift = idx & 31;
    u32 vec = ~map[idx / 32];
    if (shift) {
      vec >>= shift;
      if (end - start >= 32) vec |= ~map[idx / 32 + 1] << (32 - shift);
    }
    if (end - start < 32) vec &= (1u << (end - start)) - 1;
    if ((start & 31) == 0 && vec == ~0u) {
      __free_pages_bootmem(pfn_to_page(start), 5);
      count += 32;
      start += 32;
      continue;
    }
    u32 cur = start;
    start = (start + 32) & ~31u;
    while (vec && cur < end) {
      if (vec & 1) {
        __free_pages_bootmem(pfn_to_page(cur), 0);
        ++count;
      }
      vec >>= 1;
      ++cur;
    }
  }
  // The bitmap itself is free memory now.
  page* pg = virt_to_page(bdata->map);
  u32 pages = PAGE_ALIGN(bootmap_bytes(bdata->end_pfn - bdata->first_pfn)) >> PAGE_SHIFT;
  count += pages;
  for (u32 i = 0; i < pages; ++i) __free_pages_bootmem(nth_page(pg, i), 0);
  bdata->map = nullptr;
  if (bootmem_debug)
    printk(KERN_INFO "bootmem::%s nid=%td released=%lx\n", "free_all_bootmem_core",
           static_cast<ptrdiff_t>(bdata - bootmem_node_data), count);
  return count;
}

void reset_managed_pages(pglist_data* pgdat) {
  for (int i = 0; i < MAX_NR_ZONES; ++i) pgdat->node_zones[i].managed_pages = 0;
}

}  // namespace

bool bootmem_has_nodes() { return !list_empty(&bdata_list); }

u32 bootmem_bootmap_pages(u32 pages) { return PAGE_ALIGN(bootmap_bytes(pages)) >> PAGE_SHIFT; }

void mminit_validate_memmodel_limits(u32* start_pfn, u32* end_pfn);

u32 init_bootmem_node(pglist_data* pgdat, u32 freepfn, u32 startpfn, u32 endpfn) {
  bootmem_data* bdata = pgdat->bdata ? pgdat->bdata : &bootmem_node_data[0];
  pgdat->bdata = bdata;
  mminit_validate_memmodel_limits(&startpfn, &endpfn);
  bdata->map = __va(PFN_PHYS(freepfn));
  bdata->first_pfn = startpfn;
  bdata->end_pfn = endpfn;
  bdata->last_end = 0;
  bdata->hint = 0;
  link_bdata(bdata);
  u32 mapsize = bootmap_bytes(endpfn - startpfn);
  memset(bdata->map, 0xff, mapsize);
  if (bootmem_debug)
    printk(KERN_INFO "bootmem::%s nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", "init_bootmem_core",
           static_cast<ptrdiff_t>(bdata - bootmem_node_data), static_cast<unsigned long>(startpfn),
           static_cast<unsigned long>(freepfn), static_cast<unsigned long>(endpfn),
           static_cast<unsigned long>(mapsize));
  return mapsize;
}

u32 init_bootmem(u32 start, u32 pages) {
  max_low_pfn = pages;
  min_low_pfn = start;
  return init_bootmem_node(&contig_page_data, start, 0, pages);
}

void free_bootmem(u32 addr, u32 size) { mark_bootmem(PFN_UP(addr), PFN_DOWN(addr + size), false, 0); }

void free_bootmem_node(pglist_data* pgdat, u32 physaddr, u32 size) {
  u32 start = PFN_UP(physaddr);
  u32 end = PFN_DOWN(physaddr + size);
  if (start < end) mark_bootmem_node(pgdat->bdata, start, end, false, 0);
}

int reserve_bootmem(u32 addr, u32 size, int flags) {
  return mark_bootmem(PFN_DOWN(addr), PFN_UP(addr + size), true, flags);
}

int reserve_bootmem_node(pglist_data* pgdat, u32 physaddr, u32 size, int flags) {
  return mark_bootmem_node(pgdat->bdata, PFN_DOWN(physaddr), PFN_UP(physaddr + size), true, flags);
}

void* ___alloc_bootmem_node_nopanic(pglist_data* pgdat, size_t size, size_t align, u32 goal, u32 limit) {
  if (slab_is_available()) return alloc_from_heap(size);
  if (list_empty(&bdata_list)) return alloc_early_reserve(size, align ? align : 1);
  for (;;) {
    if (limit && goal + size > limit) limit = 0;
    void* ptr = alloc_bootmem_bdata(pgdat->bdata, size, align, goal, limit);
    if (ptr) return ptr;
    ptr = alloc_bootmem_core(size, align, goal, limit);
    if (ptr) return ptr;
    if (!goal) return nullptr;
    goal = 0;
  }
}

void* ___alloc_bootmem_node(pglist_data* pgdat, size_t size, size_t align, u32 goal, u32 limit) {
  void* ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, limit);
  if (ptr) return ptr;
  printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", static_cast<unsigned long>(size));
  panic("Out of memory");
}

void* __alloc_bootmem_nopanic(size_t size, size_t align, u32 goal) { return ___alloc_bootmem_nopanic(size, align, goal, 0); }
void* __alloc_bootmem(size_t size, size_t align, u32 goal) { return ___alloc_bootmem(size, align, goal, 0); }
void* __alloc_bootmem_low(size_t size, size_t align, u32 goal) { return ___alloc_bootmem(size, align, goal, 0xFFFFFFFFu); }

void* __alloc_bootmem_node_nopanic(pglist_data* pgdat, size_t size, size_t align, u32 goal) {
  return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, 0);
}

void* __alloc_bootmem_low_nopanic(size_t size, size_t align, u32 goal) {
  return ___alloc_bootmem_nopanic(size, align, goal, 0xFFFFFFFFu);
}

void* __alloc_bootmem_node(pglist_data* pgdat, size_t size, size_t align, u32 goal) {
  if (slab_is_available()) return alloc_from_heap(size);
  return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

void* __alloc_bootmem_low_node(pglist_data* pgdat, size_t size, size_t align, u32 goal) {
  if (slab_is_available()) return alloc_from_heap(size);
  return ___alloc_bootmem_node(pgdat, size, align, goal, 0xFFFFFFFFu);
}

// No frame lies above 4 GB here, so there is no higher part to try first.
void* __alloc_bootmem_node_high(pglist_data* pgdat, size_t size, size_t align, u32 goal) {
  return __alloc_bootmem_node(pgdat, size, align, goal);
}

unsigned long free_all_bootmem_node(pglist_data* pgdat) {
  reset_managed_pages(pgdat);
  return free_all_bootmem_core(pgdat->bdata);
}

unsigned long free_all_bootmem() {
  reset_managed_pages(&contig_page_data);
  unsigned long total = 0;
  for_each_bdata(bdata) total += free_all_bootmem_core(bdata);
  return total;
}

void free_bootmem_late(u32 addr, u32 size) {
  for (u32 pfn = PFN_UP(addr); pfn < PFN_DOWN(addr + size); ++pfn) {
    __free_pages_bootmem(pfn_to_page(pfn), 0);
    ++totalram_pages;
  }
}

void bootmem_reset() {
  INIT_LIST_HEAD(&bdata_list);
  bootmem_node_data[0] = {};
  contig_page_data.bdata = nullptr;
}

u64 bootmem_free_bytes() {
  u64 free_pages = 0;
  for (bootmem_data* b = bdata_of(bdata_list.next); &b->list != &bdata_list; b = bdata_of(b->list.next)) {
    const u8* map = static_cast<const u8*>(b->map);
    if (!map) continue;
    for (u32 i = 0; i < b->end_pfn - b->first_pfn; ++i)
      if (!(map[i / 8] >> (i % 8) & 1)) ++free_pages;
  }
  return free_pages * PAGE_SIZE;
}

}  // namespace zelvo
