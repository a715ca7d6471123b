// The boot-time bitmap allocator, on a node of its own over 32 frames taken
// from the page allocator (the start-up node is handed over already). The
// heap is hidden meanwhile, so that allocations use boot memory.
#include <zelvo/bootmem.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>

#include "internal.h"
#include "slab.h"

namespace zelvo {
namespace {

struct scratch_node {
  page* block = alloc_pages(GFP_KERNEL, 5);
  u32 first = page_to_pfn(block);
  pglist_data pgdat{};
  bootmem_data bdata{};
  slab_state_t saved_state = slab_state;
  // The start-up node spans these frames too: it steps aside meanwhile.
  bootmem_data* startup_node = contig_page_data.bdata;
  list_head* list_head_ = startup_node->list.prev;

  scratch_node() {
    list_del(&startup_node->list);
    pgdat.bdata = &bdata;
    // The bitmap lives in the first frame; the other 31 are free RAM.
    init_bootmem_node(&pgdat, first, first, first + 32);
    free_bootmem(PFN_PHYS(first + 1), 31 * PAGE_SIZE);
    slab_state = DOWN;
  }
  ~scratch_node() {
    slab_state = saved_state;
    list_del(&bdata.list);
    list_add(&startup_node->list, list_head_);
    __free_pages(block, 5);
  }
  u32 phys(u32 frame) const { return PFN_PHYS(first + frame); }
};

KTEST(bootmem, small_allocations_share_a_page) {
  scratch_node node;
  KASSERT(node.block != nullptr);
  u8* a = static_cast<u8*>(__alloc_bootmem(100, 32, 0));
  u8* b = static_cast<u8*>(__alloc_bootmem(100, 32, 0));
  KEXPECT_EQ(__pa(a), node.phys(1));
  KEXPECT_EQ(b, a + 128);
  KEXPECT_EQ(b[99], 0);
  // A page-sized request starts on the next whole page.
  u8* c = static_cast<u8*>(__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0));
  KEXPECT_EQ(__pa(c), node.phys(2));
}

KTEST(bootmem, marking_rounds_as_specified) {
  scratch_node node;
  KASSERT(node.block != nullptr);
  // A reservation covers every frame it touches.
  KEXPECT_EQ(reserve_bootmem(node.phys(1) + 0x800, 0x1000, BOOTMEM_DEFAULT), 0);
  // Only whole frames are freed: this range holds none.
  free_bootmem(node.phys(1) + 0x800, 0x1000);
  // An exclusive reservation over a partly reserved range fails and
  // leaves the bitmap as it was.
  KEXPECT_EQ(reserve_bootmem(node.phys(2), 3 * PAGE_SIZE, BOOTMEM_EXCLUSIVE), -16);
  u8* p = static_cast<u8*>(__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0));
  KEXPECT_EQ(__pa(p), node.phys(3));
  free_bootmem(node.phys(1), 2 * PAGE_SIZE);
  u8* q = static_cast<u8*>(__alloc_bootmem(2 * PAGE_SIZE, PAGE_SIZE, node.phys(1)));
  KEXPECT_EQ(__pa(q), node.phys(1));
}

KTEST(bootmem, running_out_fails_without_panic_when_asked) {
  scratch_node node;
  KASSERT(node.block != nullptr);
  KEXPECT(__alloc_bootmem_nopanic(32 * PAGE_SIZE, PAGE_SIZE, 0) == nullptr);
  KEXPECT(__alloc_bootmem_nopanic(31 * PAGE_SIZE, PAGE_SIZE, 0) != nullptr);
  KEXPECT(__alloc_bootmem_nopanic(16, 8, 0) == nullptr);
  KEXPECT_EQ(bootmem_bootmap_pages(32), 1u);
  KEXPECT_EQ(bootmem_bootmap_pages(32769), 2u);
}

}  // namespace
}  // namespace zelvo
