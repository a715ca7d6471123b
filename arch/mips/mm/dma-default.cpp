// The architecture's DMA operations. Devices here do not snoop the CPU
// caches, so every mapping writes back or invalidates the buffer's lines
// as its direction needs before the device touches it; the device's view
// of the address comes from the platform. Coherent buffers are used
// through the uncached window.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/vodedav_dma.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The processors whose caches may refill speculatively during a transfer,
// so that a buffer needs maintenance after it as well.
constexpr u32 CPU_R10000 = 28, CPU_R12000 = 29;

bool cpu_needs_post_dma_flush() {
  u32 type = cpu_data[0].cputype;
  return type == CPU_R10000 || type == CPU_R12000;
}

// The smallest order of pages that holds size bytes.
u32 dma_order(u32 size) {
  u32 pages = (size - 1) >> PAGE_SHIFT;
  return pages ? 32 - static_cast<u32>(__builtin_clz(pages)) : 0;
}

gfp_t massage_gfp_flags(gfp_t gfp) { return (gfp & ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32)) | __GFP_NORETRY; }

// The uncached alias of a direct-window address and back: the first window
// (0x80000000) has its alias 512 MB higher, the upper-memory window
// (0xC0000000) 256 MB higher.
u32 uncached_alias(u32 kaddr) { return kaddr < 0xC0000000u ? kaddr + 0x20000000u : kaddr + 0x10000000u; }
u32 cached_alias(u32 kaddr) { return kaddr < 0xD0000000u ? kaddr - 0x20000000u : kaddr - 0x10000000u; }

// The cache maintenance a direction needs before the device runs.
void __dma_sync_virtual(u32 addr, u32 size, dma_data_direction dir) {
  switch (dir) {
    case DMA_TO_DEVICE: _dma_cache_wback(addr, size); break;
    case DMA_FROM_DEVICE: _dma_cache_inv(addr, size); break;
    case DMA_BIDIRECTIONAL: _dma_cache_wback_inv(addr, size); break;
    default: BUG();
  }
}

u32 page_kaddr(page* pg) { return to_kaddr(page_address(pg)); }

// The kernel address behind a DMA address.
u32 dma_addr_to_kaddr(device* dev, dma_addr_t dma_addr) {
  u32 phys = plat_dma_addr_to_phys(dev, dma_addr) & PAGE_MASK;
  return to_kaddr(__va(phys)) + (dma_addr & ~PAGE_MASK);
}

void sync_sg(scatterlist* sg, int nents, dma_data_direction dir) {
  for (int i = 0; i < nents; ++i, sg = sg_next(sg)) __dma_sync_virtual(page_kaddr(sg_page(sg)) + sg->offset, sg->length, dir);
}

}  // namespace

void plat_unmap_dma_mem(device*, dma_addr_t dma_addr, u32 size, dma_data_direction dir) {
  // The device may have written memory behind the read-ahead cache.
  if (dir != DMA_TO_DEVICE) srvt_inv_prefetch(dma_addr, size);
}

void* mips_dma_alloc_coherent(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp) {
  void* ret;
  if (dma_alloc_from_coherent(dev, size, dma_handle, &ret)) return ret;
  unsigned long addr = __get_free_pages(massage_gfp_flags(gfp), dma_order(size));
  if (!addr) return nullptr;
  void* buf = reinterpret_cast<void*>(addr);
  memset(buf, 0, size);
  *dma_handle = plat_map_dma_mem(dev, buf, size);
  _dma_cache_wback_inv(to_kaddr(buf), size);
  return from_kaddr(uncached_alias(to_kaddr(buf)));
}

void mips_dma_free_coherent(device* dev, u32 size, void* vaddr, dma_addr_t dma_handle) {
  u32 order = dma_order(size);
  if (dma_release_from_coherent(dev, static_cast<int>(order), vaddr)) return;
  plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);
  free_pages(reinterpret_cast<unsigned long>(from_kaddr(cached_alias(to_kaddr(vaddr)))), order);
}

dma_addr_t mips_dma_map_page(device* dev, page* pg, u32 offset, u32 size, dma_data_direction dir) {
  __dma_sync_virtual(page_kaddr(pg) + offset, size, dir);
  return plat_map_dma_mem_page(dev, pg) + offset;
}

void mips_dma_unmap_page(device* dev, dma_addr_t dma_addr, u32 size, dma_data_direction dir) {
  if (cpu_needs_post_dma_flush()) __dma_sync_virtual(dma_addr_to_kaddr(dev, dma_addr), size, dir);
  plat_unmap_dma_mem(dev, dma_addr, size, dir);
}

int mips_dma_map_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir) {
  scatterlist* s = sg;
  for (int i = 0; i < nents; ++i, s = sg_next(s)) {
    __dma_sync_virtual(page_kaddr(sg_page(s)) + s->offset, s->length, dir);
    s->dma_address = plat_map_dma_mem_page(dev, sg_page(s)) + s->offset;
  }
  return nents;
}

void mips_dma_unmap_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir) {
  scatterlist* s = sg;
  for (int i = 0; i < nents; ++i, s = sg_next(s)) {
    if (dir != DMA_TO_DEVICE) __dma_sync_virtual(page_kaddr(sg_page(s)) + s->offset, s->length, dir);
    plat_unmap_dma_mem(dev, s->dma_address, s->length, dir);
  }
}

void mips_dma_sync_single_for_cpu(device* dev, dma_addr_t dma_handle, u32 size, dma_data_direction dir) {
  if (cpu_needs_post_dma_flush()) __dma_sync_virtual(dma_addr_to_kaddr(dev, dma_handle), size, dir);
}

void mips_dma_sync_single_for_device(device* dev, dma_addr_t dma_handle, u32 size, dma_data_direction dir) {
  __dma_sync_virtual(dma_addr_to_kaddr(dev, dma_handle), size, dir);
}

void mips_dma_sync_sg_for_cpu(device*, scatterlist* sg, int nents, dma_data_direction dir) {
  if (cpu_needs_post_dma_flush()) sync_sg(sg, nents, dir);
}

void mips_dma_sync_sg_for_device(device*, scatterlist* sg, int nents, dma_data_direction dir) {
  sync_sg(sg, nents, dir);
}

int mips_dma_mapping_error(device*, dma_addr_t) { return 0; }

// Devices that reach at least the first 16 MB.
int mips_dma_supported(device*, u64 mask) { return mask >= 0xffffffull; }

dma_map_ops mips_default_dma_map_ops = {
    .alloc = mips_dma_alloc_coherent,
    .free = mips_dma_free_coherent,
    .mmap = nullptr,
    .get_sgtable = nullptr,
    .map_page = mips_dma_map_page,
    .unmap_page = mips_dma_unmap_page,
    .map_sg = mips_dma_map_sg,
    .unmap_sg = mips_dma_unmap_sg,
    .sync_single_for_cpu = mips_dma_sync_single_for_cpu,
    .sync_single_for_device = mips_dma_sync_single_for_device,
    .sync_sg_for_cpu = mips_dma_sync_sg_for_cpu,
    .sync_sg_for_device = mips_dma_sync_sg_for_device,
    .mapping_error = mips_dma_mapping_error,
    .dma_supported = mips_dma_supported,
    .set_dma_mask = nullptr,
    .is_phys = 0,
};

dma_map_ops* mips_dma_map_ops = &mips_default_dma_map_ops;

void dma_cache_sync(device*, void* vaddr, u32 size, dma_data_direction dir) {
  BUG_ON(dir == DMA_NONE);
  __dma_sync_virtual(to_kaddr(vaddr), size, dir);
}

void* dma_alloc_noncoherent(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp) {
  unsigned long addr = __get_free_pages(massage_gfp_flags(gfp), dma_order(size));
  if (!addr) return nullptr;
  void* buf = reinterpret_cast<void*>(addr);
  memset(buf, 0, size);
  *dma_handle = plat_map_dma_mem(dev, buf, size);
  return buf;
}

void dma_free_noncoherent(device* dev, u32 size, void* vaddr, dma_addr_t dma_handle) {
  plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);
  free_pages(reinterpret_cast<unsigned long>(vaddr), dma_order(size));
}

namespace {

int mips_dma_init() { return 0; }
fs_initcall(mips_dma_init);

}  // namespace

}  // namespace zelvo
