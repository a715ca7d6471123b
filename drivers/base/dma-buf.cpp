// Shared DMA buffers. A buffer lives as long as its anonymous file: every
// descriptor and every dma_buf_get holds a file reference, and the last
// drop releases the buffer through the exporter. The buffer's mutex guards
// the attachment list and the shared kernel mapping; every other operation
// is forwarded to the exporter as it comes.
#include <zelvo/anon_inodes.h>
#include <zelvo/bug.h>
#include <zelvo/dma-buf.h>
#include <zelvo/err.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

int dma_buf_release(inode* ino, file* f);
int dma_buf_mmap_internal(file* f, vm_area_struct* vma);

// The buffer file cannot be read or written: it is mapped or passed on.
const file_operations dma_buf_fops = {.mmap = dma_buf_mmap_internal, .release = dma_buf_release};

bool is_dma_buf_file(const file* f) { return f->f_op == &dma_buf_fops; }

int dma_buf_release(inode*, file* f) {
  if (!is_dma_buf_file(f)) return -EINVAL;
  auto* buf = static_cast<dma_buf*>(f->private_data);
  BUG_ON(buf->vmap_count);
  buf->ops->release(buf);
  kfree(buf);
  return 0;
}

// Whether pages [pgoff, pgoff + count) lie inside the buffer, without
// wrap-around.
bool pages_fit(const dma_buf* buf, u32 pgoff, u32 count) {
  u32 pages = buf->size >> PAGE_SHIFT;
  return pgoff <= pages && count <= pages - pgoff;
}

u32 area_pages(const vm_area_struct* vma) { return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT; }

int dma_buf_mmap_internal(file* f, vm_area_struct* vma) {
  if (!is_dma_buf_file(f)) return -EINVAL;
  auto* buf = static_cast<dma_buf*>(f->private_data);
  if (!pages_fit(buf, vma->vm_pgoff, area_pages(vma))) return -EINVAL;
  return buf->ops->mmap(buf, vma);
}

bool has_required_ops(const dma_buf_ops* ops) {
  return ops->map_attachment && ops->unmap_attachment && ops->release && ops->kmap_atomic && ops->kmap &&
         ops->mmap;
}

}  // namespace

dma_buf* dma_buf_export(void* priv, const dma_buf_ops* ops, u32 size, u32 flags) {
  if (WARN_ON(!priv || !ops || !has_required_ops(ops))) return static_cast<dma_buf*>(ERR_PTR(-EINVAL));
  auto* buf = static_cast<dma_buf*>(kzalloc(sizeof(dma_buf), GFP_KERNEL));
  if (!buf) return static_cast<dma_buf*>(ERR_PTR(-ENOMEM));
  buf->priv = priv;
  buf->ops = ops;
  buf->size = size;
  file* f = anon_inode_getfile("dmabuf", &dma_buf_fops, buf, flags);
  if (IS_ERR(f)) {
    kfree(buf);
    return static_cast<dma_buf*>(ERR_PTR(PTR_ERR(f)));
  }
  buf->file = f;
  mutex_init(&buf->lock);
  INIT_LIST_HEAD(&buf->attachments);
  return buf;
}

int dma_buf_fd(dma_buf* buf, u32 flags) {
  if (!buf || !buf->file) return -EINVAL;
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) return fd;
  fd_install(static_cast<u32>(fd), buf->file);
  return fd;
}

dma_buf* dma_buf_get(int fd) {
  file* f = fget(static_cast<u32>(fd));
  if (!f) return static_cast<dma_buf*>(ERR_PTR(-EBADF));
  if (!is_dma_buf_file(f)) {
    fput(f);
    return static_cast<dma_buf*>(ERR_PTR(-EINVAL));
  }
  return static_cast<dma_buf*>(f->private_data);
}

void dma_buf_put(dma_buf* buf) {
  if (WARN_ON(!buf || !buf->file)) return;
  fput(buf->file);
}

dma_buf_attachment* dma_buf_attach(dma_buf* buf, device* dev) {
  if (WARN_ON(!buf || !dev)) return static_cast<dma_buf_attachment*>(ERR_PTR(-EINVAL));
  auto* attach = static_cast<dma_buf_attachment*>(kzalloc(sizeof(dma_buf_attachment), GFP_KERNEL));
  if (!attach) return static_cast<dma_buf_attachment*>(ERR_PTR(-ENOMEM));
  attach->dev = dev;
  attach->dmabuf = buf;
  mutex_lock(&buf->lock);
  if (buf->ops->attach) {
    int err = buf->ops->attach(buf, dev, attach);
    if (err) {
      mutex_unlock(&buf->lock);
      kfree(attach);
      return static_cast<dma_buf_attachment*>(ERR_PTR(err));
    }
  }
  list_add(&attach->node, &buf->attachments);
  mutex_unlock(&buf->lock);
  return attach;
}

void dma_buf_detach(dma_buf* buf, dma_buf_attachment* attach) {
  if (WARN_ON(!buf || !attach)) return;
  mutex_lock(&buf->lock);
  list_del(&attach->node);
  if (buf->ops->detach) buf->ops->detach(buf, attach);
  mutex_unlock(&buf->lock);
  kfree(attach);
}

sg_table* dma_buf_map_attachment(dma_buf_attachment* attach, dma_data_direction dir) {
  if (WARN_ON(!attach || !attach->dmabuf)) return static_cast<sg_table*>(ERR_PTR(-EINVAL));
  return attach->dmabuf->ops->map_attachment(attach, dir);
}

void dma_buf_unmap_attachment(dma_buf_attachment* attach, sg_table* table, dma_data_direction dir) {
  if (WARN_ON(!attach || !attach->dmabuf || !table)) return;
  attach->dmabuf->ops->unmap_attachment(attach, table, dir);
}

int dma_buf_begin_cpu_access(dma_buf* buf, u32 start, u32 len, dma_data_direction dir) {
  if (WARN_ON(!buf)) return -EINVAL;
  return buf->ops->begin_cpu_access ? buf->ops->begin_cpu_access(buf, start, len, dir) : 0;
}

void dma_buf_end_cpu_access(dma_buf* buf, u32 start, u32 len, dma_data_direction dir) {
  WARN_ON(!buf);
  if (buf && buf->ops->end_cpu_access) buf->ops->end_cpu_access(buf, start, len, dir);
}

void* dma_buf_kmap_atomic(dma_buf* buf, unsigned long page_num) {
  if (WARN_ON(!buf)) return nullptr;
  return buf->ops->kmap_atomic(buf, page_num);
}

void dma_buf_kunmap_atomic(dma_buf* buf, unsigned long page_num, void* addr) {
  if (WARN_ON(!buf)) return;
  if (buf->ops->kunmap_atomic) buf->ops->kunmap_atomic(buf, page_num, addr);
}

void* dma_buf_kmap(dma_buf* buf, unsigned long page_num) {
  if (WARN_ON(!buf)) return nullptr;
  return buf->ops->kmap(buf, page_num);
}

void dma_buf_kunmap(dma_buf* buf, unsigned long page_num, void* addr) {
  if (WARN_ON(!buf)) return;
  if (buf->ops->kunmap) buf->ops->kunmap(buf, page_num, addr);
}

int dma_buf_mmap(dma_buf* buf, vm_area_struct* vma, u32 pgoff) {
  if (WARN_ON(!buf || !vma)) return -EINVAL;
  u32 end = pgoff + area_pages(vma);
  if (end < pgoff) return -EOVERFLOW;
  if (end > buf->size >> PAGE_SHIFT) return -EINVAL;
  // The area now belongs to the buffer's file; on failure the old file
  // comes back (the page offset stays as set).
  get_file(buf->file);
  file* oldfile = vma->vm_file;
  vma->vm_file = buf->file;
  vma->vm_pgoff = pgoff;
  int ret = buf->ops->mmap(buf, vma);
  if (ret) {
    vma->vm_file = oldfile;
    fput(buf->file);
  } else if (oldfile) {
    fput(oldfile);
  }
  return ret;
}

void* dma_buf_vmap(dma_buf* buf) {
  if (WARN_ON(!buf)) return nullptr;
  if (!buf->ops->vmap) return nullptr;
  mutex_lock(&buf->lock);
  void* ptr;
  if (buf->vmap_count) {
    BUG_ON(!buf->vmap_addr);
    buf->vmap_count++;
    ptr = buf->vmap_addr;
  } else {
    BUG_ON(buf->vmap_addr);
    ptr = buf->ops->vmap(buf);
    if (!IS_ERR_OR_NULL(ptr)) {
      buf->vmap_addr = ptr;
      buf->vmap_count = 1;
    }
  }
  mutex_unlock(&buf->lock);
  return ptr;
}

void dma_buf_vunmap(dma_buf* buf, void* vaddr) {
  if (WARN_ON(!buf)) return;
  mutex_lock(&buf->lock);
  BUG_ON(!buf->vmap_addr || !buf->vmap_count || buf->vmap_addr != vaddr);
  if (--buf->vmap_count == 0) {
    if (buf->ops->vunmap) buf->ops->vunmap(buf, vaddr);
    buf->vmap_addr = nullptr;
  }
  mutex_unlock(&buf->lock);
}

}  // namespace zelvo
