// Kernel virtual mappings.
#include <asm/kpgtable.h>
#include <asm/pgtable.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/radix_tree.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "../kernel/printk/log_capture.h"
#include "vmalloc_internal.h"

namespace zelvo {
namespace {

KTEST(vmalloc, pages_are_contiguous_through_the_mapping) {
  constexpr u32 size = 5 * PAGE_SIZE + 100;
  auto* p = static_cast<u8*>(vzalloc(size));
  KASSERT(p != nullptr);
  KEXPECT(is_vmalloc_or_module_addr(p));
  KEXPECT_EQ(p[size - 1], 0);
  memset(p, 0x5A, size);
  // Each page is a frame of its own, seen through its direct address too.
  for (u32 off = 0; off < size; off += PAGE_SIZE) {
    page* pg = vmalloc_to_page(p + off);
    KASSERT(pg != nullptr);
    KEXPECT_EQ(static_cast<u8*>(page_address(pg))[off ? 0 : 1], 0x5A);
  }
  vm_area* area = find_vm_area(p);
  KASSERT(area != nullptr);
  KEXPECT_EQ(area->nr_pages, 6u);
  KEXPECT_EQ(area->size, 7ul * PAGE_SIZE);  // with the guard page
  vfree(p);
  KEXPECT(find_vm_area(p) == nullptr);
}

KTEST(vmalloc, kernel_page_tables_fill_only_empty_directory_slots) {
  u32 other_table = to_kaddr(reinterpret_cast<void*>(get_zeroed_page(GFP_KERNEL)));
  struct {
    u32 slot;
    bool gets_new_table;
  } cases[] = {{0, true}, {invalid_pte_table.kaddr(), true}, {other_table, false}};
  for (auto& c : cases) {
    u32 slot = c.slot;
    KEXPECT_EQ(__pte_alloc_kernel(&slot, 0xE0000000u), 0);
    KEXPECT_EQ(slot != c.slot, c.gets_new_table);
    KASSERT(slot != 0 && !pgd_none(slot));
    const u32* entries = from_kaddr<u32>(slot);
    bool empty = true;
    for (u32 i = 0; i < PAGE_SIZE / 4; ++i) empty &= entries[i] == 0;
    KEXPECT(empty);
    if (c.gets_new_table) free_page(reinterpret_cast<unsigned long>(from_kaddr(slot)));
  }
  free_page(reinterpret_cast<unsigned long>(from_kaddr(other_table)));
}

KTEST(vmalloc, vmap_shows_pages_in_the_given_order) {
  page* pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  KASSERT(pages[0] && pages[1]);
  static_cast<u8*>(page_address(pages[0]))[0] = 1;
  static_cast<u8*>(page_address(pages[1]))[0] = 2;
  page* reversed[2] = {pages[1], pages[0]};
  auto* p = static_cast<u8*>(vmap(reversed, 2, VM_MAP, PAGE_KERNEL));
  KASSERT(p != nullptr);
  KEXPECT_EQ(p[0], 2);
  KEXPECT_EQ(p[PAGE_SIZE], 1);
  vunmap(p);
  // The pages stay the caller's.
  KEXPECT_EQ(static_cast<u8*>(page_address(pages[0]))[0], 1);
  __free_page(pages[0]);
  __free_page(pages[1]);
}

KTEST(vmalloc, freed_addresses_are_reused_only_after_the_purge) {
  void* a = vmalloc(PAGE_SIZE);
  void* b = vmalloc(3 * PAGE_SIZE);
  KASSERT(a && b);
  KEXPECT(static_cast<u8*>(b) >= static_cast<u8*>(a) + 2 * PAGE_SIZE);  // a's guard page between
  vfree(a);
  KEXPECT(find_vmap_area(to_kaddr(a)) != nullptr);  // reserved until the TLB is flushed
  KEXPECT(find_vm_area(a) == nullptr);
  void* c = vmalloc(PAGE_SIZE);
  KEXPECT(c != a);
  vm_unmap_aliases();
  KEXPECT(find_vmap_area(to_kaddr(a)) == nullptr);
  KEXPECT_EQ(atomic_read(&vmap_lazy_nr), 0);
  vfree(c);
  vfree(b);
  vfree(nullptr);
}

// Intervals wait until their pages pass the lazy limit; the free that
// passes it purges them all with one flush.
KTEST(vmalloc, lazy_frees_purge_past_the_limit) {
  vm_unmap_aliases();
  u32 half = lazy_max_pages() / 2;
  vm_area* first = get_vm_area(half * PAGE_SIZE, VM_IOREMAP);
  vm_area* second = get_vm_area(half * PAGE_SIZE, VM_IOREMAP);
  KASSERT(first && second);
  free_vm_area(first);
  KEXPECT_EQ(static_cast<u32>(atomic_read(&vmap_lazy_nr)), half + 1);
  free_vm_area(second);
  KEXPECT_EQ(atomic_read(&vmap_lazy_nr), 0);
}

KTEST(vmalloc, bad_frees_and_sizes_are_reported) {
  u64 seq = log_capture::mark();
  auto* p = static_cast<u8*>(vmalloc(2 * PAGE_SIZE));
  KASSERT(p != nullptr);
  vfree(p + 1);
  vfree(p + PAGE_SIZE);
  KEXPECT(vmalloc(0) == nullptr);
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "Trying to vfree() bad address ("));
  KEXPECT(log_capture::contains(log, "Trying to vfree() nonexistent vm area ("));
  KEXPECT(log_capture::contains(log, "vmalloc: allocation failure: 0 bytes"));
  KEXPECT(find_vm_area(p) != nullptr);
  vfree(p);
}

KTEST(vmalloc, device_areas_are_aligned_to_their_size) {
  vm_area* big = get_vm_area(1 << 20, VM_IOREMAP);
  vm_area* small = get_vm_area(8192, VM_IOREMAP);
  KASSERT(big && small);
  KEXPECT_EQ(to_kaddr(big->addr) & (512 * 1024 - 1), 0u);
  KEXPECT_EQ(to_kaddr(small->addr) & (8192 - 1), 0u);
  free_vm_area(big);
  free_vm_area(small);
}

KTEST(vmalloc, small_ram_mappings_come_from_blocks) {
  radix_tree_init();  // start-up's, for the index of the blocks
  page* pages[33];
  for (page*& pg : pages) {
    pg = alloc_page(GFP_KERNEL);
    KASSERT(pg != nullptr);
  }
  auto* small = static_cast<u8*>(vm_map_ram(pages, 32, -1, PAGE_KERNEL));
  auto* one = static_cast<u8*>(vm_map_ram(pages, 1, -1, PAGE_KERNEL));
  auto* large = static_cast<u8*>(vm_map_ram(pages, 33, -1, PAGE_KERNEL));
  KASSERT(small && one && large);
  KEXPECT_EQ(vmalloc_to_page(small + 31 * PAGE_SIZE), pages[31]);
  KEXPECT_EQ(vmalloc_to_page(large + 32 * PAGE_SIZE), pages[32]);
  // The small ones share a 4 MB block; the large one is an interval of its
  // own.
  KEXPECT_EQ(to_kaddr(small) >> 22, to_kaddr(one) >> 22);
  KEXPECT(find_vmap_area(to_kaddr(small)) == nullptr || to_kaddr(small) % (4u << 20) == 0);
  vmap_area* va = find_vmap_area(to_kaddr(large));
  KASSERT(va != nullptr);
  KEXPECT_EQ(va->va_end - va->va_start, 33 * PAGE_SIZE);
  vm_unmap_ram(small, 32);
  vm_unmap_ram(one, 1);
  vm_unmap_ram(large, 33);
  KEXPECT(vmalloc_to_page(small) == nullptr);
  KEXPECT(vm_map_ram(pages, 0, -1, PAGE_KERNEL) == nullptr);
  vm_unmap_aliases();
  for (page* pg : pages) __free_page(pg);
}

KTEST(vmalloc, per_cpu_groups_keep_their_offsets) {
  const u32 offsets[2] = {0, 0x10000};
  const u32 sizes[2] = {0x8000, 0x8000};
  vm_area** vms = pcpu_get_vm_areas(offsets, sizes, 2, 0x8000);
  KASSERT(vms != nullptr);
  KEXPECT_EQ(to_kaddr(vms[1]->addr) - to_kaddr(vms[0]->addr), 0x10000u);
  KEXPECT_EQ(to_kaddr(vms[0]->addr) & 0x7fff, 0u);
  KEXPECT(to_kaddr(vms[1]->addr) + sizes[1] <= VMALLOC_END);
  KEXPECT_EQ(find_vm_area(vms[1]->addr), vms[1]);
  pcpu_free_vm_areas(vms, 2);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

KTEST(vmalloc, info_and_reading_through_areas) {
  auto* p = static_cast<u8*>(vmalloc(5000));
  KASSERT(p != nullptr);
  memset(p, 'v', 5000);
  static char text[4096];
  vmallocinfo_show(text, sizeof(text));
  KEXPECT(strstr(text, "   12288 ") != nullptr);
  KEXPECT(strstr(text, " pages=2 vmalloc\n") != nullptr);
  // Reading across the area's end: its bytes, then zeros for the guard.
  static char buf[3 * PAGE_SIZE];
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(vread(buf, p + 4000, 5000), 5000l);
  KEXPECT_EQ(buf[0], 'v');
  KEXPECT_EQ(buf[999], 'v');
  KEXPECT_EQ(buf[8192 - 4000], 0);  // the guard page
  KEXPECT_EQ(buf[4999], 0);
  buf[0] = 'w';
  KEXPECT_EQ(vwrite(buf, p + 4000, 1), 1l);
  KEXPECT_EQ(p[4000], 'w');
  vfree(p);
  KEXPECT_EQ(vwrite(buf, p, 16), 0l);  // only holes: nothing written
  KEXPECT_EQ(vread(buf, from_kaddr(VMALLOC_END - 16), 16), 0l);  // above every area: nothing to read
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

KTEST(vmalloc, holes_are_found_and_areas_stay_apart) {
  void* areas[24];
  for (int i = 0; i < 24; ++i) {
    areas[i] = vmalloc(static_cast<unsigned long>(1 + i % 3) * PAGE_SIZE);
    KASSERT(areas[i] != nullptr);
  }
  for (int i = 1; i < 24; i += 2) vfree(areas[i]);
  for (int i = 1; i < 24; i += 2) {
    areas[i] = vmalloc(PAGE_SIZE);  // fits any hole left behind
    KASSERT(areas[i] != nullptr);
  }
  int overlaps = 0;
  for (int i = 0; i < 24; ++i) {
    vm_area* a = find_vm_area(areas[i]);
    KASSERT(a != nullptr);
    for (int j = i + 1; j < 24; ++j) {
      vm_area* b = find_vm_area(areas[j]);
      u8* as = static_cast<u8*>(a->addr);
      u8* bs = static_cast<u8*>(b->addr);
      overlaps += as < bs + b->size && bs < as + a->size;
    }
  }
  KEXPECT_EQ(overlaps, 0);
  for (auto* p : areas) vfree(p);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

KTEST(vmalloc, probing_kernel_memory_stops_at_unmapped_pages) {
  auto* p = static_cast<u8*>(vmalloc(PAGE_SIZE));
  KASSERT(p != nullptr);
  p[10] = 0x5c;
  u8 byte = 0;
  KEXPECT_EQ(probe_kernel_read(&byte, p + 10, 1), 0l);
  KEXPECT_EQ(byte, 0x5c);
  u8 value = 0x77;
  KEXPECT_EQ(probe_kernel_write(p + 11, &value, 1), 0l);
  KEXPECT_EQ(p[11], 0x77);
  KEXPECT_EQ(probe_kernel_read(&byte, p + PAGE_SIZE, 1), static_cast<long>(-EFAULT));  // the guard page
  vfree(p);
}

}  // namespace
}  // namespace zelvo
