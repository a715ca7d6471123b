// The device file of the frame buffers (/dev/fbN, major 29, minor = slot):
// open and release with a reference on the record, read and write of the
// frame-buffer memory through a bounce buffer, mapping of the memory and the
// register area, the ioctls, and /proc/fb.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <zelvo/cdev.h>
#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/fb.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/module.h>
#include <zelvo/proc_fs.h>
#include <zelvo/read_write.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "fb_internal.h"

namespace zelvo {

namespace {

constexpr u32 CHUNK = 4096;

// The record of an open file, or null when its slot no longer holds it.
fb_info* file_fb_info(file* f) {
  u32 idx = MINOR(file_inode(f)->i_rdev);
  auto* info = static_cast<fb_info*>(f->private_data);
  if (idx >= FB_MAX || registered_fb[idx] != info) return nullptr;
  return info;
}

// Frame-buffer memory may be device memory: copied with the I/O accessors.
void copy_from_fb(u8* to, const u8* fb, u32 n) {
  for (u32 i = 0; i < n; ++i) to[i] = readb(fb + i);
}
void copy_to_fb(u8* fb, const u8* from, u32 n) {
  for (u32 i = 0; i < n; ++i) writeb(from[i], fb + i);
}

u32 fb_total(const fb_info* info) { return info->mapped_len ? static_cast<u32>(info->mapped_len) : info->fix.mem_len; }

// The record of a file for a read or write of its memory, or the error.
long fb_io_info(file* f, fb_info** out) {
  fb_info* info = file_fb_info(f);
  if (!info || !info->mapped_mem) return -ENODEV;
  if (info->state != FBINFO_STATE_RUNNING) return -EPERM;
  *out = info;
  return 0;
}

ssize_t fb_read(file* f, u32 buf, size_t count, s64* ppos) {
  fb_info* info;
  if (long err = fb_io_info(f, &info)) return err;
  if (info->ops && info->ops->read) return info->ops->read(info, buf, count, ppos);
  u64 p = static_cast<u64>(*ppos);
  u32 total = fb_total(info);
  if (p >= total) return 0;
  if (count > total) count = total;
  if (count + p > total) count = total - static_cast<u32>(p);
  u32 left = static_cast<u32>(count);
  auto* bounce = static_cast<u8*>(kmalloc(left < CHUNK ? left : CHUNK, GFP_KERNEL));
  if (!bounce) return -ENOMEM;
  if (info->ops && info->ops->sync) info->ops->sync(info);
  const u8* src = info->mapped_mem + p;
  ssize_t done = 0;
  int err = 0;
  while (left) {
    u32 c = left < CHUNK ? left : CHUNK;
    copy_from_fb(bounce, src, c);
    src += c;
    if (copy_to_user(buf, bounce, c)) {
      err = -EFAULT;
      break;
    }
    *ppos += c;
    buf += c;
    done += c;
    left -= c;
  }
  kfree(bounce);
  return err ? err : done;
}

ssize_t fb_write(file* f, u32 buf, size_t count, s64* ppos) {
  fb_info* info;
  if (long err = fb_io_info(f, &info)) return err;
  if (info->ops && info->ops->write) return info->ops->write(info, buf, count, ppos);
  u64 p = static_cast<u64>(*ppos);
  u32 total = fb_total(info);
  if (p > total) return -EFBIG;
  int err = 0;
  if (count > total) {
    err = -EFBIG;
    count = total;
  }
  if (count + p > total) {
    if (!err) err = -ENOSPC;
    count = total - static_cast<u32>(p);
  }
  u32 left = static_cast<u32>(count);
  auto* bounce = static_cast<u8*>(kmalloc(left < CHUNK ? left : CHUNK, GFP_KERNEL));
  if (!bounce) return -ENOMEM;
  if (info->ops && info->ops->sync) info->ops->sync(info);
  u8* dst = info->mapped_mem + p;
  ssize_t done = 0;
  while (left) {
    u32 c = left < CHUNK ? left : CHUNK;
    if (copy_from_user(bounce, buf, c)) {
      err = -EFAULT;
      break;
    }
    copy_to_fb(dst, bounce, c);
    dst += c;
    *ppos += c;
    buf += c;
    done += c;
    left -= c;
  }
  kfree(bounce);
  return done ? done : err;
}

u32 uncached_prot(u32 prot) {
  u32 cache_mask = 7u << current_pte_layout().cache_shift;
  return (prot & ~cache_mask) | _cache_uncached();
}

int fb_mmap(file* f, vm_area_struct* vma) {
  fb_info* info = file_fb_info(f);
  if (!info || !info->ops) return -ENODEV;
  mutex_lock(&info->mm_lock);
  if (info->ops->mmap) {
    int res = info->ops->mmap(info, vma);
    mutex_unlock(&info->mm_lock);
    return res;
  }
  u32 start = info->fix.mem_start, len = info->fix.mem_len;
  u32 mmio_pgoff = PAGE_ALIGN((start & ~PAGE_MASK) + len) >> PAGE_SHIFT;
  u32 pgoff = vma->vm_pgoff;
  if (pgoff >= mmio_pgoff) {
    pgoff -= mmio_pgoff;
    start = info->fix.regs_start;
    len = info->fix.regs_len;
  }
  mutex_unlock(&info->mm_lock);
  vma->vm_page_prot = uncached_prot(vma->vm_page_prot);
  // The area must lie within the range's pages.
  u32 pages = static_cast<u32>((u64{start & ~PAGE_MASK} + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
  u32 want = vma_pages(vma);
  if (!len || pgoff > pages || want > pages - pgoff) return -EINVAL;
  u32 pfn = (start >> PAGE_SHIFT) + pgoff;
  return remap_pfn_range(vma, vma->vm_start, pfn, want << PAGE_SHIFT, vma->vm_page_prot);
}

int fb_open(inode* ino, file* f) {
  u32 idx = MINOR(ino->i_rdev);
  if (idx >= FB_MAX) return -ENODEV;
  fb_info* info = get_fb_info(idx);
  if (!info) {
    __request_module(true, "fb%d", idx);
    info = get_fb_info(idx);
    if (!info) return -ENODEV;
  }
  mutex_lock(&info->lock);
  int res = 0;
  if (!info->ops || !try_module_get(info->ops->owner)) {
    res = -ENODEV;
  } else {
    f->private_data = info;
    if (info->ops->open) {
      res = info->ops->open(info, 1);
      if (res) module_put(info->ops->owner);
    }
  }
  mutex_unlock(&info->lock);
  if (res) put_fb_info(info);
  return res;
}

int fb_release(inode*, file* f) {
  auto* info = static_cast<fb_info*>(f->private_data);
  mutex_lock(&info->lock);
  if (info->ops) {
    if (info->ops->release) info->ops->release(info, 1);
    module_put(info->ops->owner);
  }
  mutex_unlock(&info->lock);
  put_fb_info(info);
  return 0;
}

// Runs op with the record's lock and the console lock held, with the flag
// that marks a change as coming from user space set around it.
template <typename Op> long locked_user_change(fb_info* info, Op op) {
  if (!lock_fb_info(info)) return -ENODEV;
  console_lock();
  info->flags |= FBINFO_MISC_USEREVENT;
  long ret = op();
  info->flags &= ~FBINFO_MISC_USEREVENT;
  console_unlock();
  unlock_fb_info(info);
  return ret;
}

long do_fb_ioctl(fb_info* info, u32 cmd, u32 arg) {
  fb_var_screeninfo var;
  fb_fix_screeninfo fix;
  fb_cmap_user cmap;
  fb_console_map con2fb;
  long ret = 0;
  switch (cmd) {
    case FBIOGET_VSCREENINFO:
      if (!lock_fb_info(info)) return -ENODEV;
      var = info->var;
      unlock_fb_info(info);
      return copy_to_user(arg, &var, sizeof var) ? -EFAULT : 0;
    case FBIOPUT_VSCREENINFO:
      if (copy_from_user(&var, arg, sizeof var)) return -EFAULT;
      ret = locked_user_change(info, [&] { return static_cast<long>(fb_set_var(info, &var)); });
      if (!ret && copy_to_user(arg, &var, sizeof var)) ret = -EFAULT;
      return ret;
    case FBIOGET_FSCREENINFO:
      if (!lock_fb_info(info)) return -ENODEV;
      fix = info->fix;
      unlock_fb_info(info);
      return copy_to_user(arg, &fix, sizeof fix) ? -EFAULT : 0;
    case FBIOPUTCMAP:
      if (copy_from_user(&cmap, arg, sizeof cmap)) return -EFAULT;
      return fb_set_user_cmap(&cmap, info);
    case FBIOGETCMAP: {
      if (copy_from_user(&cmap, arg, sizeof cmap)) return -EFAULT;
      if (!lock_fb_info(info)) return -ENODEV;
      fb_cmap from = info->cmap;
      unlock_fb_info(info);
      return fb_cmap_to_user(&from, &cmap);
    }
    case FBIOPAN_DISPLAY:
      if (copy_from_user(&var, arg, sizeof var)) return -EFAULT;
      if (!lock_fb_info(info)) return -ENODEV;
      console_lock();
      ret = fb_pan_display(info, &var);
      console_unlock();
      unlock_fb_info(info);
      if (!ret && copy_to_user(arg, &var, sizeof var)) return -EFAULT;
      return ret;
    case FBIO_CURSOR:
      return -EINVAL;
    case FBIOGET_CON2FBMAP: {
      if (copy_from_user(&con2fb, arg, sizeof con2fb)) return -EFAULT;
      if (con2fb.console < 1 || con2fb.console > 63) return -EINVAL;
      con2fb.framebuffer = 0xffffffffu;
      fb_event event = {info, &con2fb};
      if (!lock_fb_info(info)) return -ENODEV;
      fb_notifier_call_chain(FB_EVENT_GET_CONSOLE_MAP, &event);
      unlock_fb_info(info);
      return copy_to_user(arg, &con2fb, sizeof con2fb) ? -EFAULT : 0;
    }
    case FBIOPUT_CON2FBMAP: {
      if (copy_from_user(&con2fb, arg, sizeof con2fb)) return -EFAULT;
      if (con2fb.console < 1 || con2fb.console > 63) return -EINVAL;
      if (con2fb.framebuffer >= FB_MAX) return -EINVAL;
      if (!registered_fb[con2fb.framebuffer]) __request_module(true, "fb%d", con2fb.framebuffer);
      if (!registered_fb[con2fb.framebuffer]) return -EINVAL;
      fb_event event = {info, &con2fb};
      if (!lock_fb_info(info)) return -ENODEV;
      console_lock();
      ret = fb_notifier_call_chain(FB_EVENT_SET_CONSOLE_MAP, &event);
      console_unlock();
      unlock_fb_info(info);
      return ret;
    }
    case FBIOBLANK:
      return locked_user_change(info, [&] { return static_cast<long>(fb_blank(info, static_cast<int>(arg))); });
    default:
      if (!lock_fb_info(info)) return -ENODEV;
      ret = info->ops->ioctl ? info->ops->ioctl(info, cmd, arg) : -ENOTTY;
      unlock_fb_info(info);
      return ret;
  }
}

s32 fb_ioctl(file* f, u32 cmd, u32 arg) {
  fb_info* info = file_fb_info(f);
  if (!info) return -ENODEV;
  return static_cast<s32>(do_fb_ioctl(info, cmd, arg));
}

const file_operations fb_fops = {
    .llseek = default_llseek,
    .read = fb_read,
    .write = fb_write,
    .unlocked_ioctl = fb_ioctl,
    .mmap = fb_mmap,
    .open = fb_open,
    .release = fb_release,
};

// ---- /proc/fb ------------------------------------------------------------------

void* fb_seq_start(seq_file*, s64* pos) {
  mutex_lock(&registration_lock);
  return *pos < FB_MAX ? pos : nullptr;
}

void* fb_seq_next(seq_file*, void*, s64* pos) {
  ++*pos;
  return *pos < FB_MAX ? pos : nullptr;
}

void fb_seq_stop(seq_file*, void*) { mutex_unlock(&registration_lock); }

int fb_seq_show(seq_file* m, void* v) {
  s64 i = *static_cast<s64*>(v);
  fb_info* fi = registered_fb[i];
  if (fi) seq_printf(m, "%d %s\n", fi->index, fi->fix.id);
  return 0;
}

int proc_fb_open(inode*, file* f) { return seq_open(f, &proc_fb_seq_ops); }

const file_operations fb_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_fb_open,
    .release = seq_release,
};

}  // namespace

const seq_operations proc_fb_seq_ops = {
    .start = fb_seq_start,
    .stop = fb_seq_stop,
    .next = fb_seq_next,
    .show = fb_seq_show,
};

void fb_proc_init() { proc_create("fb", 0, nullptr, &fb_proc_fops); }

int fb_chrdev_init() { return __register_chrdev(FB_MAJOR, 0, 256, "fb", &fb_fops); }

}  // namespace zelvo
