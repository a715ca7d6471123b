// The DMA operations: the cache maintenance each direction gets (recorded
// through the cache hooks), the addresses devices are given, coherent
// buffers through the uncached window, and the collapsed-hole translation.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/vodedav_dma.h>
#include <zelvo/device.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/scatterlist.h>
#include <zelvo/smp.h>
#include <zelvo/vmstat.h>

namespace zelvo {
namespace {

enum cache_op : u32 { WBACK = 1, INV = 2, WBACK_INV = 3 };
struct cache_call {
  cache_op op;
  u32 addr, size;
};
cache_call calls[8];
u32 ncalls;

void record(cache_op op, u32 addr, u32 size) {
  if (ncalls < 8) calls[ncalls] = {op, addr, size};
  ++ncalls;
}
void rec_wback(u32 a, u32 s) { record(WBACK, a, s); }
void rec_inv(u32 a, u32 s) { record(INV, a, s); }
void rec_wback_inv(u32 a, u32 s) { record(WBACK_INV, a, s); }

// Records the DMA cache hooks instead of running them.
struct recorded_caches {
  void (*wback)(u32, u32) = _dma_cache_wback;
  void (*inv)(u32, u32) = _dma_cache_inv;
  void (*wback_inv)(u32, u32) = _dma_cache_wback_inv;
  u32 cputype = cpu_data[0].cputype;
  recorded_caches() {
    _dma_cache_wback = rec_wback;
    _dma_cache_inv = rec_inv;
    _dma_cache_wback_inv = rec_wback_inv;
    ncalls = 0;
  }
  ~recorded_caches() {
    _dma_cache_wback = wback;
    _dma_cache_inv = inv;
    _dma_cache_wback_inv = wback_inv;
    cpu_data[0].cputype = cputype;
  }
};

unsigned long free_pages_now() {
  zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
  return zone_page_state_snapshot(z, NR_FREE_PAGES) + z->pageset[smp_processor_id()].count;
}

KTEST(dma, coherent_buffers_are_zeroed_uncached_and_sized_by_order) {
  recorded_caches rc;
  device dev{};
  struct {
    u32 size, pages;
  } cases[] = {{4096, 1}, {4097, 2}, {3 * 4096, 4}};
  for (const auto& c : cases) {
    ncalls = 0;
    unsigned long before = free_pages_now();
    dma_addr_t handle = 0;
    void* buf = get_dma_ops(&dev)->alloc(&dev, c.size, &handle, GFP_KERNEL | __GFP_HIGHMEM);
    KASSERT(buf != nullptr);
    KEXPECT_EQ(before - free_pages_now(), static_cast<unsigned long>(c.pages));
    u32 k = to_kaddr(buf);
    KEXPECT(k >= 0xA0000000u && k < 0xC0000000u);  // the first window's uncached alias
    u32 cached = k - 0x20000000u;
    KEXPECT_EQ(handle, cached - 0x80000000u);  // this device sees physical addresses
    KEXPECT_EQ(ncalls, 1u);
    KEXPECT_EQ(calls[0].op, WBACK_INV);
    KEXPECT_EQ(calls[0].addr, cached);
    KEXPECT_EQ(calls[0].size, c.size);
    const u8* bytes = static_cast<const u8*>(buf);
    KEXPECT(bytes[0] == 0 && bytes[c.size - 1] == 0);
    get_dma_ops(&dev)->free(&dev, c.size, buf, handle);
    drain_local_pages(nullptr);
  }
}

KTEST(dma, each_direction_gets_its_cache_maintenance) {
  recorded_caches rc;
  device dev{};
  dma_map_ops* ops = get_dma_ops(&dev);
  page* pg = alloc_pages(GFP_KERNEL, 0);
  KASSERT(pg != nullptr);
  u32 k = to_kaddr(page_address(pg));
  u32 phys = page_to_pfn(pg) << PAGE_SHIFT;
  struct {
    dma_data_direction dir;
    cache_op op;
  } cases[] = {{DMA_BIDIRECTIONAL, WBACK_INV}, {DMA_TO_DEVICE, WBACK}, {DMA_FROM_DEVICE, INV}};
  for (const auto& c : cases) {
    ncalls = 0;
    dma_addr_t a = ops->map_page(&dev, pg, 0x10, 0x100, c.dir);
    KEXPECT_EQ(a, phys + 0x10);
    KEXPECT_EQ(ncalls, 1u);
    KEXPECT_EQ(calls[0].op, c.op);
    KEXPECT_EQ(calls[0].addr, k + 0x10);
    // Afterwards this core needs no maintenance; the speculating R10000 does.
    ops->unmap_page(&dev, a, 0x100, c.dir);
    ops->sync_single_for_cpu(&dev, a, 0x100, c.dir);
    KEXPECT_EQ(ncalls, 1u);
    cpu_data[0].cputype = 28;
    ops->unmap_page(&dev, a, 0x100, c.dir);
    KEXPECT_EQ(ncalls, 2u);
    KEXPECT_EQ(calls[1].addr, k + 0x10);
    cpu_data[0].cputype = rc.cputype;
    ops->sync_single_for_device(&dev, a, 0x100, c.dir);
    KEXPECT_EQ(calls[2].op, c.op);
    KEXPECT_EQ(calls[2].addr, k + 0x10);
  }
  ncalls = 0;
  dma_cache_sync(&dev, page_address(pg), 64, DMA_TO_DEVICE);
  KEXPECT_EQ(calls[0].op, WBACK);
  __free_pages(pg, 0);
}

KTEST(dma, scatter_lists_get_device_addresses) {
  recorded_caches rc;
  device dev{};
  dma_map_ops* ops = get_dma_ops(&dev);
  page* pg = alloc_pages(GFP_KERNEL, 1);
  KASSERT(pg != nullptr);
  u32 phys = page_to_pfn(pg) << PAGE_SHIFT;
  scatterlist sg[2];
  sg_init_table(sg, 2);
  sg_set_page(&sg[0], pg, 100, 8);
  sg_set_page(&sg[1], nth_page(pg, 1), 200, 0);
  KEXPECT_EQ(ops->map_sg(&dev, sg, 2, DMA_TO_DEVICE), 2);
  KEXPECT_EQ(sg[0].dma_address, phys + 8);
  KEXPECT_EQ(sg[1].dma_address, phys + 4096);
  KEXPECT_EQ(ncalls, 2u);
  KEXPECT_EQ(calls[1].op, WBACK);
  KEXPECT_EQ(calls[1].size, 200u);
  ops->unmap_sg(&dev, sg, 2, DMA_TO_DEVICE);  // the device only read: nothing to do
  KEXPECT_EQ(ncalls, 2u);
  ops->unmap_sg(&dev, sg, 2, DMA_FROM_DEVICE);
  KEXPECT_EQ(ncalls, 4u);
  KEXPECT_EQ(calls[3].op, INV);
  ops->sync_sg_for_device(&dev, sg, 2, DMA_BIDIRECTIONAL);
  KEXPECT_EQ(ncalls, 6u);
  KEXPECT_EQ(calls[5].op, WBACK_INV);
  __free_pages(pg, 1);
}

KTEST(dma, masks_and_addresses) {
  device dev{};
  dma_map_ops* ops = get_dma_ops(&dev);
  KEXPECT_EQ(ops->dma_supported(&dev, 0xFFFFFF), 1);
  KEXPECT_EQ(ops->dma_supported(&dev, 0xFFFFFE), 0);
  KEXPECT_EQ(ops->dma_supported(&dev, 0x100000000ull), 1);
  KEXPECT_EQ(ops->mapping_error(&dev, 0), 0);
  // Devices that do not see the register hole.
  struct {
    u32 phys, dma;
  } hole[] = {{0x0FFFF000, 0x0FFFF000}, {0x20100000, 0x10100000}, {0x4FFFF000, 0x3FFFF000}, {0x60000000, 0x40000000}};
  for (const auto& h : hole) {
    KEXPECT_EQ(srvt_phys_to_collapsed_dma(h.phys), h.dma);
    KEXPECT_EQ(srvt_collapsed_dma_to_phys(h.dma), h.phys);
  }
  // Everyone else sees physical addresses, the upper window's too.
  KEXPECT_EQ(plat_map_dma_mem(&dev, from_kaddr(0xC0100000u), 4), 0x20100000u);
  KEXPECT_EQ(plat_map_dma_mem(&dev, from_kaddr(0x80100000u), 4), 0x00100000u);
  KEXPECT_EQ(plat_dma_addr_to_phys(&dev, 0x20100000u), 0x20100000u);
}

}  // namespace
}  // namespace zelvo
