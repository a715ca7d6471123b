// Firmware requests: the built-in images first, then the cache of images by
// name (shared by concurrent and repeated requests), then the firmware
// directories of the root file system, and last a user-space agent.
#include <asm/atomic.h>
#include <asm/bitops.h>
#include <zelvo/binfmts.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/workqueue.h>

#include "firmware_loader_internal.h"

namespace zelvo {

char fw_path_para[256];

namespace {

const kparam_string fw_path_param = {sizeof fw_path_para, fw_path_para};
__module_param_call("firmware_class.path", path, param_ops_string, &fw_path_param, 0644, -1);

const char* const fw_path[] = {
    fw_path_para, "/lib/firmware/updates/3.9.6", "/lib/firmware/updates", "/lib/firmware/3.9.6", "/lib/firmware",
};

fw_cache fw_cache_ = {{}, {&fw_cache_.head, &fw_cache_.head}, 0};

const builtin_fw* find_builtin(const char* name) {
  for (const builtin_fw* b = __start_builtin_fw; b != builtin_fw_end; ++b)
    if (!strcmp(name, b->name)) return b;
  return nullptr;
}

bool is_builtin_data(const u8* data) {
  for (const builtin_fw* b = __start_builtin_fw; b != builtin_fw_end; ++b)
    if (data == b->data) return true;
  return false;
}

fw_buf* alloc_fw_buf(const char* name) {
  size_t len = strlen(name);
  auto* buf = static_cast<fw_buf*>(kzalloc(sizeof(fw_buf) + len + 1, GFP_ATOMIC));
  if (!buf) return nullptr;
  atomic_set(&buf->ref, 1);
  init_completion(&buf->done);
  buf->cache = &fw_cache_;
  memcpy(buf->name, name, len + 1);
  return buf;
}

// The cached buffer of that name with a new reference (true), or a new one
// at the head of the cache (false); null when memory runs out.
fw_buf* lookup_or_add(const char* name, bool* found) {
  spin_lock(&fw_cache_.lock);
  fw_buf* buf;
  list_for_each_entry(buf, &fw_cache_.head, list) {
    if (!strcmp(buf->name, name)) {
      atomic_inc(&buf->ref);
      spin_unlock(&fw_cache_.lock);
      *found = true;
      return buf;
    }
  }
  buf = alloc_fw_buf(name);
  if (buf) list_add(&buf->list, &fw_cache_.head);
  spin_unlock(&fw_cache_.lock);
  *found = false;
  return buf;
}

void fw_free_buf(fw_buf* buf) {
  spin_lock(&fw_cache_.lock);
  if (atomic_dec_return(&buf->ref)) {
    spin_unlock(&fw_cache_.lock);
    return;
  }
  list_del(&buf->list);
  spin_unlock(&fw_cache_.lock);
  if (buf->paged) {
    if (buf->data) vunmap(buf->data);
    for (u32 i = 0; i < buf->nr_pages; ++i) __free_page(buf->pages[i]);
    kfree(buf->pages);
  } else {
    vfree(buf->data);
  }
  kfree(buf);
}

void fw_set_page_data(fw_buf* buf, firmware* fw) {
  fw->pages = buf->pages;
  fw->size = buf->size;
  fw->data = buf->data;
}

void fw_done(fw_buf* buf) {
  mutex_lock(&fw_lock);
  set_bit(FW_STATUS_DONE, &buf->status);
  complete_all(&buf->done);
  mutex_unlock(&fw_lock);
}

// Reads size bytes from the start of the file, a page at a time through a
// directly mapped bounce page, so the copy into the image's mapped memory
// is a plain one.
bool read_whole(file* f, u8* data, u32 size) {
  auto* bounce = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  if (!bounce) return false;
  u32 done = 0;
  while (done < size) {
    u32 n = size - done < PAGE_SIZE ? size - done : PAGE_SIZE;
    if (kernel_read(f, done, bounce, n) != static_cast<int>(n)) break;
    memcpy(data + done, bounce, n);
    done += n;
  }
  free_page(reinterpret_cast<unsigned long>(bounce));
  return done == size;
}

// Reads the image from the firmware directories: true when one was found.
bool fw_get_filesystem_firmware(fw_buf* buf) {
  char* path = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
  if (!path) return false;
  bool found = false;
  for (const char* dir : fw_path) {
    if (!dir[0]) continue;
    snprintf(path, 4096, "%s/%s", dir, buf->name);
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) continue;
    inode* ino = file_inode(f);
    s64 size = ino->i_size;
    if (S_ISREG(ino->i_mode) && size > 0 && size <= 0x7fffffff) {
      auto* data = static_cast<u8*>(vmalloc(static_cast<size_t>(size)));
      if (data && read_whole(f, data, static_cast<u32>(size))) {
        buf->data = data;
        buf->size = static_cast<u32>(size);
        found = true;
      } else {
        vfree(data);
      }
    }
    fput(f);
    if (found) break;
  }
  kfree(path);
  if (found) fw_done(buf);
  return found;
}

// A firmware record for the request, 0 when a built-in image answered it
// (1 when the cache or a load must), or an error.
int request_prepare(firmware** out, const char* name, device* dev, fw_buf** bufp, bool* cached) {
  auto* fw = static_cast<firmware*>(kzalloc(sizeof(firmware), GFP_KERNEL));
  if (!fw) {
    dev_err(dev, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
    return -ENOMEM;
  }
  *out = fw;
  if (const builtin_fw* b = find_builtin(name)) {
    fw->size = b->size;
    fw->data = b->data;
    return 0;
  }
  fw_buf* buf = lookup_or_add(name, cached);
  if (!buf) return -ENOMEM;
  fw->buf = buf;
  *bufp = buf;
  return 1;
}

// Waits for a buffer another request is loading: 0 when it is done.
int wait_cached(fw_buf* buf, firmware* fw) {
  mutex_lock(&fw_lock);
  while (!test_bit(FW_STATUS_DONE, &buf->status)) {
    if (test_bit(FW_STATUS_ABORT, &buf->status)) {
      mutex_unlock(&fw_lock);
      return -ENOENT;
    }
    mutex_unlock(&fw_lock);
    wait_for_completion(&buf->done);
    mutex_lock(&fw_lock);
  }
  fw_set_page_data(buf, fw);
  mutex_unlock(&fw_lock);
  return 0;
}

int _request_firmware(const firmware** out, const char* name, device* dev, bool uevent, bool nowait) {
  if (!out) return -EINVAL;
  firmware* fw = nullptr;
  fw_buf* buf = nullptr;
  bool cached = false;
  int ret = request_prepare(&fw, name, dev, &buf, &cached);
  if (ret > 0 && cached) {
    ret = wait_cached(buf, fw);
  } else if (ret > 0) {
    long timeout = loading_timeout ? static_cast<long>(loading_timeout) * 1000 : 0x7fffffff;
    ret = 0;
    if (!fw_get_filesystem_firmware(buf)) ret = fw_load_from_user_helper(fw, buf, dev, uevent, nowait, timeout);
    if (!ret) {
      mutex_lock(&fw_lock);
      if (!buf->size || test_bit(FW_STATUS_ABORT, &buf->status)) ret = -ENOENT;
      else fw_set_page_data(buf, fw);
      mutex_unlock(&fw_lock);
    }
  }
  if (ret < 0) {
    release_firmware(fw);
    fw = nullptr;
  }
  *out = fw;
  return ret;
}

struct firmware_work {
  work_struct work;
  module* owner;
  const char* name;
  device* dev;
  void* context;
  void (*cont)(const firmware* fw, void* context);
  bool uevent;
};

void request_firmware_work_func(work_struct* work) {
  auto* fw_work = container_of(work, firmware_work, work);
  const firmware* fw;
  _request_firmware(&fw, fw_work->name, fw_work->dev, fw_work->uevent, true);
  fw_work->cont(fw, fw_work->context);
  put_device(fw_work->dev);
  module_put(fw_work->owner);
  kfree(fw_work);
}

int firmware_class_init() {
  spin_lock_init(&fw_cache_.lock);
  return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);

}  // namespace

mutex fw_lock;
int loading_timeout = 60;

int request_firmware(const firmware** fw, const char* name, device* dev) {
  return _request_firmware(fw, name, dev, true, false);
}

int request_firmware_nowait(module* owner, bool uevent, const char* name, device* dev, u32 gfp, void* context,
                            void (*cont)(const firmware* fw, void* context)) {
  auto* fw_work = static_cast<firmware_work*>(kzalloc(sizeof(firmware_work), gfp));
  if (!fw_work) return -ENOMEM;
  *fw_work = {{}, owner, name, dev, context, cont, uevent};
  if (!try_module_get(owner)) {
    kfree(fw_work);
    return -EFAULT;
  }
  get_device(fw_work->dev);
  INIT_WORK(&fw_work->work, request_firmware_work_func);
  schedule_work(&fw_work->work);
  return 0;
}

void release_firmware(const firmware* fw) {
  if (!fw) return;
  if (!fw->data || !is_builtin_data(fw->data)) {
    if (fw->buf) fw_free_buf(fw->buf);
    else vfree(const_cast<u8*>(fw->data));
  }
  kfree(const_cast<firmware*>(fw));
}

int cache_firmware(const char* name) {
  const firmware* fw;
  int ret = _request_firmware(&fw, name, nullptr, true, false);
  if (!ret) kfree(const_cast<firmware*>(fw));
  return ret;
}

int uncache_firmware(const char* name) {
  if (find_builtin(name)) return 0;
  bool found = false;
  spin_lock(&fw_cache_.lock);
  fw_buf* buf;
  list_for_each_entry(buf, &fw_cache_.head, list) {
    if (!strcmp(buf->name, name)) {
      found = true;
      break;
    }
  }
  spin_unlock(&fw_cache_.lock);
  if (!found) return -EINVAL;
  fw_free_buf(buf);
  return 0;
}

}  // namespace zelvo
