// Kernel virtual mappings.
#include <asm/kpgtable.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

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

KTEST(vmalloc, areas_do_not_overlap_and_addresses_are_reused) {
  void* a = vmalloc(PAGE_SIZE);
  void* b = vmalloc(3 * PAGE_SIZE);
  KASSERT(a && b);
  KEXPECT(static_cast<u8*>(b) >= static_cast<u8*>(a) + 2 * PAGE_SIZE);  // a's guard page between
  vfree(a);
  void* c = vmalloc(PAGE_SIZE);
  KEXPECT_EQ(c, a);
  vfree(c);
  vfree(b);
  vfree(nullptr);
  KEXPECT(vmalloc(0) == nullptr);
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
  KEXPECT_EQ(vread(buf, p, 16), 0l);  // nothing there any more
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
