// Shared DMA buffers: an exporter's memory represented by an anonymous file,
// passed between drivers and to user space as a descriptor. The core keeps
// the bookkeeping (the file, the attached devices, the shared kernel
// mapping) and forwards every data operation to the exporter's table.
#pragma once

#include <zelvo/dma-mapping.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/types.h>

namespace zelvo {

struct device;
struct file;
struct sg_table;
struct vm_area_struct;
struct dma_buf;
struct dma_buf_attachment;

// The exporter's operations. map_attachment, unmap_attachment, release,
// kmap_atomic, kmap and mmap are required; the others may be empty.
struct dma_buf_ops {
  int (*attach)(dma_buf* buf, device* dev, dma_buf_attachment* attach);
  void (*detach)(dma_buf* buf, dma_buf_attachment* attach);
  sg_table* (*map_attachment)(dma_buf_attachment* attach, dma_data_direction dir);
  void (*unmap_attachment)(dma_buf_attachment* attach, sg_table* table, dma_data_direction dir);
  void (*release)(dma_buf* buf);
  int (*begin_cpu_access)(dma_buf* buf, u32 start, u32 len, dma_data_direction dir);
  void (*end_cpu_access)(dma_buf* buf, u32 start, u32 len, dma_data_direction dir);
  void* (*kmap_atomic)(dma_buf* buf, unsigned long page_num);
  void (*kunmap_atomic)(dma_buf* buf, unsigned long page_num, void* addr);
  void* (*kmap)(dma_buf* buf, unsigned long page_num);
  void (*kunmap)(dma_buf* buf, unsigned long page_num, void* addr);
  int (*mmap)(dma_buf* buf, vm_area_struct* vma);
  void* (*vmap)(dma_buf* buf);
  void (*vunmap)(dma_buf* buf, void* vaddr);
};

struct dma_buf {
  u32 size;
  file* file;
  list_head attachments;  // newest first
  const dma_buf_ops* ops;
  mutex lock;  // the attachment list and the kernel mapping
  s32 vmap_count;
  void* vmap_addr;  // while vmap_count is above 0
  void* priv;
};

struct dma_buf_attachment {
  dma_buf* dmabuf;
  device* dev;
  list_head node;
  void* priv;
};

dma_buf* dma_buf_export(void* priv, const dma_buf_ops* ops, u32 size, u32 flags);
int dma_buf_fd(dma_buf* buf, u32 flags);
dma_buf* dma_buf_get(int fd);
void dma_buf_put(dma_buf* buf);

dma_buf_attachment* dma_buf_attach(dma_buf* buf, device* dev);
void dma_buf_detach(dma_buf* buf, dma_buf_attachment* attach);
sg_table* dma_buf_map_attachment(dma_buf_attachment* attach, dma_data_direction dir);
void dma_buf_unmap_attachment(dma_buf_attachment* attach, sg_table* table, dma_data_direction dir);

int dma_buf_begin_cpu_access(dma_buf* buf, u32 start, u32 len, dma_data_direction dir);
void dma_buf_end_cpu_access(dma_buf* buf, u32 start, u32 len, dma_data_direction dir);
void* dma_buf_kmap_atomic(dma_buf* buf, unsigned long page_num);
void dma_buf_kunmap_atomic(dma_buf* buf, unsigned long page_num, void* addr);
void* dma_buf_kmap(dma_buf* buf, unsigned long page_num);
void dma_buf_kunmap(dma_buf* buf, unsigned long page_num, void* addr);

// Maps the buffer into an importer's user area from page pgoff: the area
// then belongs to the buffer's file. 0, -EINVAL, -EOVERFLOW or the
// exporter's error.
int dma_buf_mmap(dma_buf* buf, vm_area_struct* vma, u32 pgoff);
// The shared kernel mapping, counted: null when the exporter has none.
void* dma_buf_vmap(dma_buf* buf);
void dma_buf_vunmap(dma_buf* buf, void* vaddr);

}  // namespace zelvo
