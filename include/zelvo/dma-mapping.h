// DMA mapping: how drivers hand buffers to devices that read and write
// memory on their own. The architecture supplies one table of operations
// (`dma_map_ops`); each does the cache maintenance its transfer direction
// needs and gives the address at which the device sees the buffer.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/types.h>

namespace zelvo {

struct device;
struct page;
struct scatterlist;
struct sg_table;
struct vm_area_struct;

using dma_addr_t = u32;

enum dma_data_direction : int {
  DMA_BIDIRECTIONAL = 0,
  DMA_TO_DEVICE = 1,
  DMA_FROM_DEVICE = 2,
  DMA_NONE = 3,
};

// Sizes are the board's 32-bit byte counts. An empty slot has no operation.
struct dma_map_ops {
  void* (*alloc)(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp);
  void (*free)(device* dev, u32 size, void* vaddr, dma_addr_t dma_handle);
  int (*mmap)(device* dev, vm_area_struct* vma, void* cpu_addr, dma_addr_t dma_addr, u32 size);
  int (*get_sgtable)(device* dev, sg_table* sgt, void* cpu_addr, dma_addr_t dma_addr, u32 size);
  dma_addr_t (*map_page)(device* dev, page* pg, u32 offset, u32 size, dma_data_direction dir);
  void (*unmap_page)(device* dev, dma_addr_t dma_addr, u32 size, dma_data_direction dir);
  int (*map_sg)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
  void (*unmap_sg)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
  void (*sync_single_for_cpu)(device* dev, dma_addr_t dma_handle, u32 size, dma_data_direction dir);
  void (*sync_single_for_device)(device* dev, dma_addr_t dma_handle, u32 size, dma_data_direction dir);
  void (*sync_sg_for_cpu)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
  void (*sync_sg_for_device)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
  int (*mapping_error)(device* dev, dma_addr_t dma_addr);
  int (*dma_supported)(device* dev, u64 mask);
  int (*set_dma_mask)(device* dev, u64 mask);
  int is_phys;
};

// The architecture's table, which every device uses.
extern dma_map_ops* mips_dma_map_ops;
inline dma_map_ops* get_dma_ops(device*) { return mips_dma_map_ops; }

// Cache maintenance of a buffer the CPU reaches at vaddr (DMA_NONE is a
// kernel bug).
void dma_cache_sync(device* dev, void* vaddr, u32 size, dma_data_direction dir);
// Cached pages for a device whose driver does its own cache maintenance.
void* dma_alloc_noncoherent(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp);
void dma_free_noncoherent(device* dev, u32 size, void* vaddr, dma_addr_t dma_handle);

// ---- Per-device coherent memory -------------------------------------------

// Declaration flags: the window is ordinary memory that may be handed out
// as a CPU pointer, or I/O memory; children (accepted, not acted on);
// allocations that do not fit fail instead of falling back to pages.
inline constexpr int DMA_MEMORY_MAP = 0x01;
inline constexpr int DMA_MEMORY_IO = 0x02;
inline constexpr int DMA_MEMORY_INCLUDES_CHILDREN = 0x04;
inline constexpr int DMA_MEMORY_EXCLUSIVE = 0x08;

// A device's declared window: mapped uncached at cpu_base, seen by the
// device at dev_base, one bitmap bit per page in use.
struct coherent_window {
  void* cpu_base;  // the uncached mapping of the window
  dma_addr_t dev_base;
  u32 first_frame;
  u32 pages;
  int flags;
  u32* bitmap;
};

// 1 (map) or 2 (I/O) once the window is declared, 0 on failure.
int dma_declare_coherent_memory(device* dev, u32 phys_addr, dma_addr_t device_addr, u32 size, int flags);
void dma_release_declared_memory(device* dev);
// Reserves the window's pages under [device_addr, device_addr + size): their
// kernel address, or -EINVAL (no window, or a range outside it) or -EBUSY.
void* dma_mark_declared_memory_occupied(device* dev, dma_addr_t device_addr, u32 size);

// A device's declared coherent memory: 1 when the request was served from
// it (*ret holds the buffer, null when the area had no room and may not be
// bypassed), 0 when the caller allocates ordinary pages.
int dma_alloc_from_coherent(device* dev, u32 size, dma_addr_t* dma_handle, void** ret);
// 1 when vaddr lies in the device's declared area and its 2^order pages
// went back there, else 0.
int dma_release_from_coherent(device* dev, int order, void* vaddr);
// 1 when [vaddr, vaddr + size) lies in the device's window: *ret then holds
// the user mapping's result (0, -ENXIO past the buffer, or remap's error).
int dma_mmap_from_coherent(device* dev, vm_area_struct* vma, void* vaddr, u32 size, int* ret);

// Maps a coherent buffer into a user area, uncached; 0, -ENXIO or remap's
// error. Describes one as a one-entry scatter table; 0 or -ENOMEM.
int dma_common_mmap(device* dev, vm_area_struct* vma, void* cpu_addr, dma_addr_t dma_addr, u32 size);
int dma_common_get_sgtable(device* dev, sg_table* sgt, void* cpu_addr, dma_addr_t dma_addr, u32 size);

// ---- Managed allocations: freed when the driver detaches ------------------

void* dmam_alloc_coherent(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp);
void dmam_free_coherent(device* dev, u32 size, void* vaddr, dma_addr_t dma_handle);
void* dmam_alloc_noncoherent(device* dev, u32 size, dma_addr_t* dma_handle, gfp_t gfp);
void dmam_free_noncoherent(device* dev, u32 size, void* vaddr, dma_addr_t dma_handle);
// dma_declare_coherent_memory's result, or -ENOMEM without a record.
int dmam_declare_coherent_memory(device* dev, u32 phys_addr, dma_addr_t device_addr, u32 size, int flags);
// Forgets the managed declaration; the window stays.
void dmam_release_declared_memory(device* dev);

}  // namespace zelvo
