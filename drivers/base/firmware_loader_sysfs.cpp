// Loading an image through a user-space agent: a temporary device of the
// "firmware" class whose "loading" file brackets the writes of the image to
// its "data" file, with a time-out that aborts an agent that never ends.
#include <asm/bitops.h>
#include <asm/kpgtable.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "firmware_loader_internal.h"

namespace zelvo {

namespace {

void fw_dev_release(device* dev) {
  auto* req = container_of(dev, fw_load_request, dev);
  kfree(req);
}

// Frees every page of a partial image.
void fw_free_pages(fw_buf* buf) {
  for (u32 i = 0; i < buf->nr_pages; ++i) __free_page(buf->pages[i]);
  kfree(buf->pages);
  buf->pages = nullptr;
  buf->page_array_size = 0;
  buf->nr_pages = 0;
}

// Makes room for pages_needed pages; 0 or -ENOMEM. Under fw_lock.
int fw_realloc_buffer(fw_buf* buf, u32 pages_needed) {
  if (buf->page_array_size < pages_needed) {
    u32 new_size = pages_needed > buf->page_array_size * 2 ? pages_needed : buf->page_array_size * 2;
    auto** pages = static_cast<page**>(kmalloc(new_size * sizeof(page*), GFP_KERNEL));
    if (!pages) return -ENOMEM;
    for (u32 i = 0; i < new_size; ++i) pages[i] = i < buf->page_array_size ? buf->pages[i] : nullptr;
    kfree(buf->pages);
    buf->pages = pages;
    buf->page_array_size = new_size;
  }
  while (buf->nr_pages < pages_needed) {
    buf->pages[buf->nr_pages] = alloc_page(GFP_KERNEL);
    if (!buf->pages[buf->nr_pages]) return -ENOMEM;
    buf->nr_pages++;
  }
  return 0;
}

ssize_t data_read_hook(file*, kobject*, bin_attribute* attr, char* buffer, s64 off, size_t count) {
  return firmware_data_read(static_cast<fw_load_request*>(attr->private_data), buffer, off, count);
}

ssize_t data_write_hook(file*, kobject*, bin_attribute* attr, char* buffer, s64 off, size_t count) {
  return firmware_data_write(static_cast<fw_load_request*>(attr->private_data), buffer, off, count);
}

device_attribute dev_attr_loading = {{"loading", 0644}, firmware_loading_show, firmware_loading_store};

void fw_timeout_work(work_struct* work) {
  auto* req = container_of(work, fw_load_request, timeout_work.work);
  mutex_lock(&fw_lock);
  if (req->buf && !test_bit(FW_STATUS_DONE, &req->buf->status)) fw_load_abort(req->buf);
  mutex_unlock(&fw_lock);
}

}  // namespace

device_class firmware_class = {.name = "firmware", .dev_uevent = firmware_uevent};

void fw_load_abort(fw_buf* buf) {
  set_bit(FW_STATUS_ABORT, &buf->status);
  complete_all(&buf->done);
}

fw_load_request* fw_request_of(device* dev) {
  if (!dev || dev->class_ != &firmware_class) return nullptr;
  return container_of(dev, fw_load_request, dev);
}

long firmware_loading_show(device* dev, device_attribute*, char* buf) {
  fw_load_request* req = fw_request_of(dev);
  int loading = 0;
  mutex_lock(&fw_lock);
  if (req && req->buf) loading = test_bit(FW_STATUS_LOADING, &req->buf->status);
  mutex_unlock(&fw_lock);
  return snprintf(buf, PAGE_SIZE, "%d\n", loading);
}

long firmware_loading_store(device* dev, device_attribute*, const char* text, size_t count) {
  fw_load_request* req = fw_request_of(dev);
  int loading = static_cast<int>(simple_strtol(text, nullptr, 10));
  mutex_lock(&fw_lock);
  fw_buf* buf = req ? req->buf : nullptr;
  if (!buf) {
    mutex_unlock(&fw_lock);
    return static_cast<long>(count);
  }
  switch (loading) {
    case 1:
      if (!test_bit(FW_STATUS_DONE, &buf->status)) {
        fw_free_pages(buf);
        set_bit(FW_STATUS_LOADING, &buf->status);
      }
      break;
    case 0:
      if (test_bit(FW_STATUS_LOADING, &buf->status)) {
        set_bit(FW_STATUS_DONE, &buf->status);
        clear_bit(FW_STATUS_LOADING, &buf->status);
        if (buf->paged) {
          if (buf->data) vunmap(buf->data);
          buf->data = static_cast<u8*>(vmap(buf->pages, buf->nr_pages, VM_MAP, PAGE_KERNEL));
        }
        complete_all(&buf->done);
        break;
      }
      [[fallthrough]];
    default:
      dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
      [[fallthrough]];
    case -1:
      fw_load_abort(buf);
      break;
  }
  mutex_unlock(&fw_lock);
  return static_cast<long>(count);
}

ssize_t firmware_data_read(fw_load_request* req, char* buffer, s64 offset, size_t count) {
  mutex_lock(&fw_lock);
  fw_buf* buf = req->buf;
  ssize_t ret;
  if (!buf || test_bit(FW_STATUS_DONE, &buf->status)) {
    ret = -ENODEV;
  } else if (offset < 0 || offset > buf->size) {
    ret = 0;
  } else {
    u32 off = static_cast<u32>(offset);
    if (count > buf->size - off) count = buf->size - off;
    ret = static_cast<ssize_t>(count);
    while (count) {
      u32 page_ofs = off & (PAGE_SIZE - 1);
      u32 n = PAGE_SIZE - page_ofs < count ? PAGE_SIZE - page_ofs : static_cast<u32>(count);
      memcpy(buffer, static_cast<u8*>(page_address(buf->pages[off >> PAGE_SHIFT])) + page_ofs, n);
      buffer += n;
      off += n;
      count -= n;
    }
  }
  mutex_unlock(&fw_lock);
  return ret;
}

ssize_t firmware_data_write(fw_load_request* req, const char* buffer, s64 offset, size_t count) {
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  mutex_lock(&fw_lock);
  fw_buf* buf = req->buf;
  ssize_t ret;
  // The end is computed in 64 bits: an image cannot reach past 4 GB, and
  // an end that would wrap must not look like a small one.
  u64 end = static_cast<u64>(offset) + count;
  if (!buf || test_bit(FW_STATUS_DONE, &buf->status)) {
    ret = -ENODEV;
  } else if (offset < 0 || end > 0xffffffffull) {
    fw_load_abort(buf);
    ret = -ENOMEM;
  } else if (fw_realloc_buffer(buf, static_cast<u32>((end + PAGE_SIZE - 1) >> PAGE_SHIFT))) {
    fw_load_abort(buf);
    ret = -ENOMEM;
  } else {
    u32 off = static_cast<u32>(offset);
    ret = static_cast<ssize_t>(count);
    while (count) {
      u32 page_ofs = off & (PAGE_SIZE - 1);
      u32 n = PAGE_SIZE - page_ofs < count ? PAGE_SIZE - page_ofs : static_cast<u32>(count);
      memcpy(static_cast<u8*>(page_address(buf->pages[off >> PAGE_SHIFT])) + page_ofs, buffer, n);
      buffer += n;
      off += n;
      count -= n;
    }
    if (static_cast<u32>(end) > buf->size) buf->size = static_cast<u32>(end);
  }
  mutex_unlock(&fw_lock);
  return ret;
}

int fw_load_from_user_helper(firmware* fw, fw_buf* buf, device* parent, bool uevent, bool nowait, long timeout) {
  auto* req = static_cast<fw_load_request*>(kzalloc(sizeof(fw_load_request), GFP_KERNEL));
  if (!req) {
    dev_err(parent, "%s: kmalloc failed\n", "_request_firmware_load");
    return -ENOMEM;
  }
  req->nowait = nowait;
  req->fw = fw;
  INIT_DELAYED_WORK(&req->timeout_work, fw_timeout_work);
  device* dev = &req->dev;
  device_initialize(dev);
  dev_set_name(dev, "%s", buf->name);
  dev->parent = parent;
  dev->class_ = &firmware_class;
  dev->release = fw_dev_release;
  req->buf = buf;
  buf->paged = true;
  req->data_attr = {{"data", 0644}, 0, req, data_read_hook, data_write_hook, nullptr};
  int err = device_add(dev);
  if (err) {
    dev_err(parent, "%s: device_register failed\n", "_request_firmware_load");
    put_device(dev);
    return err;
  }
  err = device_create_bin_file(dev, &req->data_attr);
  if (err) {
    dev_err(parent, "%s: sysfs_create_bin_file failed\n", "_request_firmware_load");
    device_del(dev);
    put_device(dev);
    return err;
  }
  err = device_create_file(dev, &dev_attr_loading);
  if (err) {
    dev_err(parent, "%s: device_create_file failed\n", "_request_firmware_load");
    device_remove_bin_file(dev, &req->data_attr);
    device_del(dev);
    put_device(dev);
    return err;
  }
  if (uevent && timeout != 0x7fffffff) schedule_delayed_work(&req->timeout_work, static_cast<u32>(timeout));
  wait_for_completion(&buf->done);
  cancel_delayed_work_sync(&req->timeout_work);
  mutex_lock(&fw_lock);
  req->buf = nullptr;
  mutex_unlock(&fw_lock);
  device_remove_file(dev, &dev_attr_loading);
  device_remove_bin_file(dev, &req->data_attr);
  device_del(dev);
  put_device(dev);
  return 0;
}

int firmware_uevent(device* dev, uevent_env* env) {
  fw_load_request* req = fw_request_of(dev);
  if (!req || !req->buf) return 0;
  if (add_uevent_var(env, "FIRMWARE=%s", req->buf->name)) return -ENOMEM;
  if (add_uevent_var(env, "TIMEOUT=%i", loading_timeout)) return -ENOMEM;
  if (add_uevent_var(env, "ASYNC=%d", req->nowait)) return -ENOMEM;
  return 0;
}

}  // namespace zelvo
