// Coherent memory areas that a device declares for its DMA buffers: a
// window of device-visible memory, mapped uncached, handed out in naturally
// aligned runs of pages tracked by a bitmap. The architecture's coherent
// allocator and free routine try the device's window first.
#include <asm/io.h>
#include <zelvo/bitmap.h>
#include <zelvo/device.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The smallest order whose run of pages holds size bytes.
int order_for(u32 size) {
  int order = 0;
  while (order < 31 && (u64{PAGE_SIZE} << order) < size) ++order;
  return order;
}

u32 window_bytes(const coherent_window* mem) { return mem->pages << PAGE_SHIFT; }

void* window_page(const coherent_window* mem, u32 page) {
  return from_kaddr(to_kaddr(mem->cpu_base) + (page << PAGE_SHIFT));
}

// Whether [vaddr, vaddr + size) lies inside the window.
bool in_window(const coherent_window* mem, const void* vaddr, u32 size) {
  u32 start = to_kaddr(mem->cpu_base), addr = to_kaddr(vaddr);
  return addr >= start && addr - start < window_bytes(mem) && size <= window_bytes(mem) - (addr - start);
}

void unmap_window(void __iomem* cpu_base) { iounmap(cpu_base); }

}  // namespace

int dma_declare_coherent_memory(device* dev, u32 phys_addr, dma_addr_t device_addr, u32 size, int flags) {
  if (!(flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) || !size || dev->dma_mem) return 0;
  void __iomem* mem_base = ioremap_nocache(phys_addr, size);
  if (!mem_base) return 0;
  u32 pages = size >> PAGE_SHIFT;
  auto* mem = static_cast<coherent_window*>(kzalloc(sizeof(coherent_window), GFP_KERNEL));
  u32* bitmap = mem ? static_cast<u32*>(kzalloc(((pages + 31) / 32) * sizeof(u32), GFP_KERNEL)) : nullptr;
  if (!bitmap) {
    kfree(mem);
    dev->dma_mem = nullptr;
    unmap_window(mem_base);
    return 0;
  }
  mem->cpu_base = mem_base;
  mem->dev_base = device_addr;
  mem->first_frame = phys_addr >> PAGE_SHIFT;
  mem->pages = pages;
  mem->flags = flags;
  mem->bitmap = bitmap;
  dev->dma_mem = mem;
  return flags & DMA_MEMORY_MAP ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}

void dma_release_declared_memory(device* dev) {
  coherent_window* mem = dev->dma_mem;
  if (!mem) return;
  dev->dma_mem = nullptr;
  unmap_window(mem->cpu_base);
  kfree(mem->bitmap);
  kfree(mem);
}

// Device addresses below the window or past its end have no place in the
// bitmap: they are refused rather than marking bits outside it.
void* dma_mark_declared_memory_occupied(device* dev, dma_addr_t device_addr, u32 size) {
  coherent_window* mem = dev->dma_mem;
  if (!mem || device_addr < mem->dev_base) return ERR_PTR(-EINVAL);
  size += device_addr & ~PAGE_MASK;
  u32 page = (device_addr - mem->dev_base) >> PAGE_SHIFT;
  int order = order_for(size);
  if (page >= mem->pages || (u64{1} << order) > mem->pages - page) return ERR_PTR(-EINVAL);
  int err = bitmap_allocate_region(mem->bitmap, static_cast<int>(page), order);
  if (err) return ERR_PTR(err);
  return window_page(mem, page);
}

int dma_alloc_from_coherent(device* dev, u32 size, dma_addr_t* dma_handle, void** ret) {
  if (!dev || !dev->dma_mem) return 0;
  coherent_window* mem = dev->dma_mem;
  *ret = nullptr;
  int order = order_for(size);
  if (size > window_bytes(mem)) return mem->flags & DMA_MEMORY_EXCLUSIVE;
  int page = bitmap_find_free_region(mem->bitmap, static_cast<int>(mem->pages), order);
  if (page < 0) return mem->flags & DMA_MEMORY_EXCLUSIVE;
  *dma_handle = mem->dev_base + (static_cast<u32>(page) << PAGE_SHIFT);
  *ret = window_page(mem, static_cast<u32>(page));
  memset(*ret, 0, size);
  return 1;
}

int dma_release_from_coherent(device* dev, int order, void* vaddr) {
  coherent_window* mem = dev ? dev->dma_mem : nullptr;
  if (!mem || !in_window(mem, vaddr, 1)) return 0;
  u32 page = (to_kaddr(vaddr) - to_kaddr(mem->cpu_base)) >> PAGE_SHIFT;
  bitmap_release_region(mem->bitmap, static_cast<int>(page), order);
  return 1;
}

int dma_mmap_from_coherent(device* dev, vm_area_struct* vma, void* vaddr, u32 size, int* ret) {
  coherent_window* mem = dev ? dev->dma_mem : nullptr;
  if (!mem || !in_window(mem, vaddr, size)) return 0;
  u32 start = (to_kaddr(vaddr) - to_kaddr(mem->cpu_base)) >> PAGE_SHIFT;
  u32 count = size >> PAGE_SHIFT;
  u32 user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
  u32 off = vma->vm_pgoff;
  *ret = -ENXIO;
  if (off < count && user_count <= count - off) {
    u32 pfn = mem->first_frame + start + off;
    *ret = remap_pfn_range(vma, vma->vm_start, pfn, user_count << PAGE_SHIFT, vma->vm_page_prot);
  }
  return 1;
}

}  // namespace zelvo
