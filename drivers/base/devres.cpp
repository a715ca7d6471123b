// Managed resources: records tied to a device, each with the function that
// undoes it. They are kept in the order they were added, under the device's
// managed-resource lock, and released newest first when the driver detaches.
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

struct devres {
  list_head entry;
  dr_release_t release;
  alignas(16) u8 data[];  // what the owner keeps in the record
};

devres* record_of(void* data) {
  return reinterpret_cast<devres*>(static_cast<u8*>(data) - __builtin_offsetof(devres, data));
}
devres* entry_record(list_head* e) { return reinterpret_cast<devres*>(e); }

void unlink(list_head* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  INIT_LIST_HEAD(e);
}

// Newest first; the caller holds the lock.
devres* find_locked(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
  for (list_head* e = dev->devres_head.prev; e != &dev->devres_head; e = e->prev) {
    devres* dr = entry_record(e);
    if (dr->release != release) continue;
    if (match && !match(dev, dr->data, match_data)) continue;
    return dr;
  }
  return nullptr;
}

}  // namespace

void* devres_alloc(dr_release_t release, size_t size, gfp_t gfp) {
  auto* dr = static_cast<devres*>(kzalloc(sizeof(devres) + size, gfp));
  if (!dr) return nullptr;
  INIT_LIST_HEAD(&dr->entry);
  dr->release = release;
  return dr->data;
}

void devres_free(void* res) {
  if (res) kfree(record_of(res));
}

void devres_add(device* dev, void* res) {
  spin_irqsave_guard guard(&dev->devres_lock);
  list_add_tail(&record_of(res)->entry, &dev->devres_head);
}

void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
  spin_irqsave_guard guard(&dev->devres_lock);
  devres* dr = find_locked(dev, release, match, match_data);
  return dr ? dr->data : nullptr;
}

void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data) {
  devres* fresh = record_of(new_res);
  devres* dr;
  {
    spin_irqsave_guard guard(&dev->devres_lock);
    dr = find_locked(dev, fresh->release, match, match_data);
    if (!dr) {
      list_add_tail(&fresh->entry, &dev->devres_head);
      dr = fresh;
      fresh = nullptr;
    }
  }
  if (fresh) kfree(fresh);
  return dr->data;
}

void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
  spin_irqsave_guard guard(&dev->devres_lock);
  devres* dr = find_locked(dev, release, match, match_data);
  if (!dr) return nullptr;
  unlink(&dr->entry);
  return dr->data;
}

int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
  void* res = devres_remove(dev, release, match, match_data);
  if (!res) return -ENOENT;
  devres_free(res);
  return 0;
}

int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
  void* res = devres_remove(dev, release, match, match_data);
  if (!res) return -ENOENT;
  release(dev, res);
  devres_free(res);
  return 0;
}

int devres_release_all(device* dev) {
  int count = 0;
  for (;;) {
    devres* dr;
    {
      spin_irqsave_guard guard(&dev->devres_lock);
      if (list_empty(&dev->devres_head)) break;
      dr = entry_record(dev->devres_head.prev);
      unlink(&dr->entry);
    }
    dr->release(dev, dr->data);
    kfree(dr);
    ++count;
  }
  return count;
}

}  // namespace zelvo
