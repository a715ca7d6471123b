// Managed DMA allocations and declarations: each successful call leaves a
// record with the device, so whatever a driver still holds is freed when
// it detaches. Also the generic helpers that map a coherent buffer into
// user space and describe it as a scatter table.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/vodedav_dma.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/scatterlist.h>

namespace zelvo {

namespace {

struct dmam_record {
  u32 size;
  void* cpu_addr;
  dma_addr_t dma_addr;
};

void dmam_coherent_release(device* dev, void* res) {
  auto* r = static_cast<dmam_record*>(res);
  get_dma_ops(dev)->free(dev, r->size, r->cpu_addr, r->dma_addr);
}

void dmam_noncoherent_release(device* dev, void* res) {
  auto* r = static_cast<dmam_record*>(res);
  dma_free_noncoherent(dev, r->size, r->cpu_addr, r->dma_addr);
}

// A record matches by address; a different size or handle is a driver bug
// worth a warning, and still matches.
int dmam_match(device*, void* res, void* match_data) {
  auto* r = static_cast<dmam_record*>(res);
  auto* want = static_cast<dmam_record*>(match_data);
  if (r->cpu_addr != want->cpu_addr) return 0;
  WARN_ON(r->size != want->size || r->dma_addr != want->dma_addr);
  return 1;
}

void dmam_coherent_decl_release(device* dev, void*) { dma_release_declared_memory(dev); }

using allocator = void* (*)(device*, u32, dma_addr_t*, gfp_t);

void* managed_alloc(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp, dr_release_t release, allocator alloc) {
  auto* r = static_cast<dmam_record*>(devres_alloc(release, sizeof(dmam_record), gfp));
  if (!r) return nullptr;
  void* vaddr = alloc(dev, size, dma_handle, gfp);
  if (!vaddr) {
    devres_free(r);
    return nullptr;
  }
  r->size = size;
  r->cpu_addr = vaddr;
  r->dma_addr = *dma_handle;
  devres_add(dev, r);
  return vaddr;
}

void* coherent_alloc(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp) {
  return get_dma_ops(dev)->alloc(dev, size, dma_handle, gfp);
}

// The frame of a coherent buffer, from the address the device sees: the
// CPU's address of such a buffer is an uncached alias, whose page record
// would be another frame's.
u32 buffer_frame(device* dev, dma_addr_t dma_addr) { return plat_dma_addr_to_phys(dev, dma_addr) >> PAGE_SHIFT; }

u32 uncached_prot(u32 prot) {
  u32 cache_mask = 7u << current_pte_layout().cache_shift;
  return (prot & ~cache_mask) | _cache_uncached();
}

}  // namespace

void* dmam_alloc_coherent(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp) {
  return managed_alloc(dev, size, dma_handle, gfp, dmam_coherent_release, coherent_alloc);
}

void dmam_free_coherent(device* dev, u32 size, void* vaddr, dma_addr_t dma_handle) {
  dmam_record match = {size, vaddr, dma_handle};
  get_dma_ops(dev)->free(dev, size, vaddr, dma_handle);
  WARN_ON(devres_destroy(dev, dmam_coherent_release, dmam_match, &match));
}

void* dmam_alloc_noncoherent(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp) {
  return managed_alloc(dev, size, dma_handle, gfp, dmam_noncoherent_release, dma_alloc_noncoherent);
}

void dmam_free_noncoherent(device* dev, u32 size, void* vaddr, dma_addr_t dma_handle) {
  dmam_record match = {size, vaddr, dma_handle};
  dma_free_noncoherent(dev, size, vaddr, dma_handle);
  WARN_ON(devres_destroy(dev, dmam_noncoherent_release, dmam_match, &match));
}

int dmam_declare_coherent_memory(device* dev, u32 phys_addr, dma_addr_t device_addr, u32 size, int flags) {
  void* res = devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL);
  if (!res) return -ENOMEM;
  int rc = dma_declare_coherent_memory(dev, phys_addr, device_addr, size, flags);
  if (rc) devres_add(dev, res);
  else devres_free(res);
  return rc;
}

void dmam_release_declared_memory(device* dev) {
  WARN_ON(devres_destroy(dev, dmam_coherent_decl_release, nullptr, nullptr));
}

int dma_common_mmap(device* dev, vm_area_struct* vma, void* cpu_addr, dma_addr_t dma_addr, u32 size) {
  vma->vm_page_prot = uncached_prot(vma->vm_page_prot);
  int ret = -ENXIO;
  if (dma_mmap_from_coherent(dev, vma, cpu_addr, size, &ret)) return ret;
  u32 count = PAGE_ALIGN(size) >> PAGE_SHIFT;
  u32 user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
  u32 off = vma->vm_pgoff;
  if (off >= count || user_count > count - off) return -ENXIO;
  return remap_pfn_range(vma, vma->vm_start, buffer_frame(dev, dma_addr) + off, user_count << PAGE_SHIFT,
                         vma->vm_page_prot);
}

int dma_common_get_sgtable(device* dev, sg_table* sgt, void*, dma_addr_t dma_addr, u32 size) {
  int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
  if (ret) return ret;
  sg_set_page(sgt->sgl, pfn_to_page(buffer_frame(dev, dma_addr)), PAGE_ALIGN(size), 0);
  return 0;
}

}  // namespace zelvo
