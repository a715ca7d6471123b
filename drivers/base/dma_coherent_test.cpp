// A device's declared coherent window over 16 pages of test RAM: the
// declaration's results, allocations in naturally aligned runs (zeroed,
// exclusive or falling back), reservations, user-mapping bounds, and the
// managed forms released when the driver detaches.
#include <asm/cacheflush.h>
#include <asm/dma-coherent.h>
#include <asm/ktest_user_mode.h>
#include <asm/pgtable.h>
#include <zelvo/device.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

constexpr u32 WINDOW_ORDER = 4;  // 16 pages, 64 KB
constexpr u32 WINDOW_SIZE = PAGE_SIZE << WINDOW_ORDER;
constexpr dma_addr_t DEV_BASE = 0x40000000u;

void no_cache_op(u32, u32) {}

// 64 KB of RAM filled with junk, and a device to declare it for. Buffers
// that fall back to ordinary pages get their cache maintenance skipped.
struct window_fixture {
  page* ram = alloc_pages(GFP_KERNEL, WINDOW_ORDER);
  device dev{};
  void (*saved_wback_inv)(u32, u32) = _dma_cache_wback_inv;
  window_fixture() {
    _dma_cache_wback_inv = no_cache_op;
    device_initialize(&dev);
    dev.coherent_dma_mask = 0xffffffffu;
    memset(page_address(ram), 0xa5, WINDOW_SIZE);
  }
  ~window_fixture() {
    devres_release_all(&dev);
    dma_release_declared_memory(&dev);
    __free_pages(ram, WINDOW_ORDER);
    _dma_cache_wback_inv = saved_wback_inv;
  }
  u32 phys() const { return page_to_pfn(ram) << PAGE_SHIFT; }
  int declare(int flags) { return dma_declare_coherent_memory(&dev, phys(), DEV_BASE, WINDOW_SIZE, flags); }
  u32 page_of(const void* p) const { return (to_kaddr(p) - to_kaddr(dev.dma_mem->cpu_base)) >> PAGE_SHIFT; }
};

KTEST(dma_coherent, declaration_results) {
  struct {
    int flags;
    u32 size;
    int result;
  } cases[] = {
      {DMA_MEMORY_MAP, WINDOW_SIZE, 1},
      {DMA_MEMORY_IO, WINDOW_SIZE, 2},
      {DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE, WINDOW_SIZE, 1},
      {0, WINDOW_SIZE, 0},
      {DMA_MEMORY_INCLUDES_CHILDREN, WINDOW_SIZE, 0},
      {DMA_MEMORY_MAP, 0, 0},
      {DMA_MEMORY_MAP, WINDOW_SIZE + 100, 1},  // pages rounded down
  };
  for (const auto& c : cases) {
    window_fixture f;
    KEXPECT_EQ(dma_declare_coherent_memory(&f.dev, f.phys(), DEV_BASE, c.size, c.flags), c.result);
    KEXPECT_EQ(f.dev.dma_mem != nullptr, c.result != 0);
    if (!f.dev.dma_mem) continue;
    KEXPECT_EQ(f.dev.dma_mem->pages, 16u);
    KEXPECT_EQ(f.dev.dma_mem->first_frame, page_to_pfn(f.ram));
    KEXPECT_EQ(f.declare(DMA_MEMORY_MAP), 0);  // one window per device
  }
}

KTEST(dma_coherent, allocations_take_aligned_runs_zeroed) {
  window_fixture f;
  KASSERT_EQ(f.declare(DMA_MEMORY_MAP), 1);
  dma_addr_t h1 = 0, h2 = 0;
  void* one = dma_alloc_coherent(&f.dev, 100, &h1, GFP_KERNEL);
  void* four = dma_alloc_coherent(&f.dev, 3 * PAGE_SIZE, &h2, GFP_KERNEL);  // order 2: 4 pages
  KASSERT(one && four);
  KEXPECT_EQ(f.page_of(one), 0u);
  KEXPECT_EQ(f.page_of(four), 4u);  // naturally aligned: not at page 1
  KEXPECT_EQ(h2, DEV_BASE + 4 * PAGE_SIZE);
  const u8* b = static_cast<const u8*>(four);
  KEXPECT(b[0] == 0 && b[3 * PAGE_SIZE - 1] == 0);
  KEXPECT_EQ(b[3 * PAGE_SIZE], 0xa5u);  // only the requested size is cleared
  KEXPECT_EQ(f.dev.dma_mem->bitmap[0], 0xf1u);
  dma_free_coherent(&f.dev, 3 * PAGE_SIZE, four, h2);
  dma_free_coherent(&f.dev, 100, one, h1);
  KEXPECT_EQ(f.dev.dma_mem->bitmap[0], 0u);

  // Too large for the window: ordinary pages, unless the window is exclusive.
  dma_addr_t h = 0;
  void* big = dma_alloc_coherent(&f.dev, 128 * 1024, &h, GFP_KERNEL);
  KASSERT(big);
  KEXPECT(h < DEV_BASE);
  dma_free_coherent(&f.dev, 128 * 1024, big, h);
  window_fixture g;
  KASSERT_EQ(g.declare(DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE), 1);
  KEXPECT(dma_alloc_coherent(&g.dev, 128 * 1024, &h, GFP_KERNEL) == nullptr);
  void* whole = dma_alloc_coherent(&g.dev, WINDOW_SIZE, &h, GFP_KERNEL);
  KEXPECT(whole != nullptr);
  KEXPECT(dma_alloc_coherent(&g.dev, 1, &h, GFP_KERNEL) == nullptr);  // full, exclusive
}

KTEST(dma_coherent, reservations_stay_inside_the_window) {
  window_fixture f;
  KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(&f.dev, DEV_BASE, 100)), -EINVAL);  // no window
  KASSERT_EQ(f.declare(DMA_MEMORY_MAP), 1);
  void* p = dma_mark_declared_memory_occupied(&f.dev, DEV_BASE + PAGE_SIZE + 8, 100);
  KASSERT(!IS_ERR(p));
  KEXPECT_EQ(f.page_of(p), 1u);
  KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(&f.dev, DEV_BASE + PAGE_SIZE, 1)), -EBUSY);
  KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(&f.dev, DEV_BASE - PAGE_SIZE, 100)), -EINVAL);
  KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(&f.dev, DEV_BASE + WINDOW_SIZE, 100)), -EINVAL);
  KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(&f.dev, DEV_BASE + 12 * PAGE_SIZE, 8 * PAGE_SIZE)),
             -EINVAL);  // runs past the end
  KEXPECT_EQ(f.dev.dma_mem->bitmap[0], 0x2u);
}

KTEST(dma_coherent, user_mappings_of_window_buffers_are_bounded) {
  window_fixture f;
  KASSERT_EQ(f.declare(DMA_MEMORY_MAP), 1);
  dma_addr_t h = 0;
  void* buf = dma_alloc_coherent(&f.dev, 2 * PAGE_SIZE, &h, GFP_KERNEL);
  KASSERT(buf);
  vm_area_struct vma = {};
  vma.vm_start = 0x400000;
  vma.vm_end = 0x401000;
  vma.vm_pgoff = 2;  // the buffer's page count
  int ret = 0;
  KEXPECT_EQ(dma_mmap_from_coherent(&f.dev, &vma, buf, 2 * PAGE_SIZE, &ret), 1);
  KEXPECT_EQ(ret, -ENXIO);
  vma.vm_pgoff = 1;
  vma.vm_end = 0x402000;  // two pages from the second: one too many
  KEXPECT_EQ(dma_common_mmap(&f.dev, &vma, buf, h, 2 * PAGE_SIZE), -ENXIO);
  u8 outside[8];
  KEXPECT_EQ(dma_mmap_from_coherent(&f.dev, &vma, outside, 8, &ret), 0);  // not the window's
  dma_free_coherent(&f.dev, 2 * PAGE_SIZE, buf, h);
}

// The frame a user area gets, and its cache attribute.
struct mapped_frame {
  u32 frame, cache;
};
mapped_frame frame_at(mm_struct* mm, u32 addr) {
  pte_t* pte = pte_offset_map(pgd_offset(mm->pgd, addr), addr);
  mapped_frame m = {pte_frame(*pte), (*pte >> current_pte_layout().cache_shift) & 7};
  set_pte(pte, 0);  // the fixture's teardown knows nothing of raw frames
  return m;
}

vm_area_struct user_area(mm_struct* mm, u32 pages, u32 pgoff) {
  vm_area_struct vma = {};
  vma.vm_start = 0x40000000u;
  vma.vm_end = vma.vm_start + pages * PAGE_SIZE;
  vma.vm_mm = mm;
  vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
  vma.vm_page_prot = ktest_user::user_mode_fixture::USER_PROT;
  vma.vm_pgoff = pgoff;
  return vma;
}

// Mapped into a user area, uncached: a window buffer from the window's own
// frames, an ordinary coherent buffer from the frames behind its device
// address (its kernel address is an uncached alias, whose page record
// would be another frame's).
KTEST(dma_coherent, user_mappings_reach_the_buffer_frames) {
  ktest_user::user_mode_fixture um;
  window_fixture f;
  KASSERT_EQ(f.declare(DMA_MEMORY_MAP), 1);
  dma_addr_t h = 0;
  dma_alloc_coherent(&f.dev, PAGE_SIZE, &h, GFP_KERNEL);  // page 0 taken
  void* buf = dma_alloc_coherent(&f.dev, 2 * PAGE_SIZE, &h, GFP_KERNEL);
  KASSERT(buf);
  vm_area_struct vma = user_area(&um.mm, 1, 1);
  KEXPECT_EQ(dma_common_mmap(&f.dev, &vma, buf, h, 2 * PAGE_SIZE), 0);
  mapped_frame m = frame_at(&um.mm, vma.vm_start);
  KEXPECT_EQ(m.frame, page_to_pfn(f.ram) + 2 + 1);  // the buffer's run starts at page 2
  KEXPECT_EQ(m.cache, _CACHE_UNCACHED_VALUE);

  device plain{};
  plain.coherent_dma_mask = 0xffffffffu;
  void* ordinary = dma_alloc_coherent(&plain, 2 * PAGE_SIZE, &h, GFP_KERNEL);
  KASSERT(ordinary);
  vma = user_area(&um.mm, 2, 0);
  KEXPECT_EQ(dma_common_mmap(&plain, &vma, ordinary, h, 2 * PAGE_SIZE), 0);
  u32 first = (to_kaddr(ordinary) - 0xa0000000u) >> PAGE_SHIFT;  // behind the uncached alias
  m = frame_at(&um.mm, vma.vm_start + PAGE_SIZE);
  KEXPECT_EQ(m.frame, first + 1);
  frame_at(&um.mm, vma.vm_start);
  sg_table sgt;
  KEXPECT_EQ(dma_common_get_sgtable(&plain, &sgt, ordinary, h, 5000), 0);
  KEXPECT_EQ(page_to_pfn(sg_page(sgt.sgl)), first);
  KEXPECT_EQ(sgt.sgl->length, 2 * PAGE_SIZE);
  sg_free_table(&sgt);
  dma_free_coherent(&plain, 2 * PAGE_SIZE, ordinary, h);
}

KTEST(dma_coherent, managed_forms_go_with_the_driver) {
  window_fixture f;
  KEXPECT_EQ(dmam_declare_coherent_memory(&f.dev, f.phys(), DEV_BASE, WINDOW_SIZE, 0), 0);
  KEXPECT(list_empty(&f.dev.devres_head));
  KEXPECT_EQ(dmam_declare_coherent_memory(&f.dev, f.phys(), DEV_BASE, WINDOW_SIZE, DMA_MEMORY_MAP), 1);
  dma_addr_t h1 = 0, h2 = 0, h3 = 0;
  void* kept = dmam_alloc_coherent(&f.dev, PAGE_SIZE, &h1, GFP_KERNEL);
  void* freed = dmam_alloc_coherent(&f.dev, PAGE_SIZE, &h2, GFP_KERNEL);
  KASSERT(kept && freed);
  KEXPECT_EQ(f.dev.dma_mem->bitmap[0], 0x3u);
  dmam_free_coherent(&f.dev, PAGE_SIZE, freed, h2);
  KEXPECT_EQ(f.dev.dma_mem->bitmap[0], 0x1u);
  // Not from the managed call: freed all the same (with a warning).
  void* plain = dma_alloc_coherent(&f.dev, PAGE_SIZE, &h3, GFP_KERNEL);
  KEXPECT_EQ(f.page_of(plain), 1u);
  dmam_free_coherent(&f.dev, PAGE_SIZE, plain, h3);
  KEXPECT_EQ(f.dev.dma_mem->bitmap[0], 0x1u);
  // Detaching frees the buffer (newest first), then the window goes.
  KEXPECT_EQ(devres_release_all(&f.dev), 2);
  KEXPECT(f.dev.dma_mem == nullptr);
  KEXPECT(dmam_alloc_noncoherent(&f.dev, PAGE_SIZE, &h1, GFP_KERNEL) != nullptr);
  KEXPECT_EQ(devres_release_all(&f.dev), 1);
}

}  // namespace
}  // namespace zelvo
