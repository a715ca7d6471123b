// Managed resources: records tied to a device, each with the function that
// undoes it. They are kept in the order they were added, under the device's
// managed-resource lock, and released newest first when the driver detaches.
// Groups mark a stretch of the list that can be released or kept together.
#include <zelvo/bug.h>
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

void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
                         void (*fn)(device* dev, void* res, void* data), void* data) {
  if (!fn) return;
  spin_irqsave_guard guard(&dev->devres_lock);
  for (list_head* e = dev->devres_head.prev; e != &dev->devres_head; e = e->prev) {
    devres* dr = entry_record(e);
    if (dr->release != release) continue;
    if (match && !match(dev, dr->data, match_data)) continue;
    fn(dev, dr->data, data);
  }
}

// ---- Groups ----------------------------------------------------------------------------

namespace {

// A group is two markers on the list, recognised by their release
// functions, which do nothing; the group record is the open marker's
// allocation.
void group_open_release(device*, void*) {}
void group_close_release(device*, void*) {}

struct devres_group {
  devres markers[2];  // open, close (records without data)
  void* id;
  int color;
};

devres_group* node_to_group(devres* dr) {
  if (dr->release == group_open_release) return container_of(dr, devres_group, markers[0]);
  if (dr->release == group_close_release) return container_of(dr, devres_group, markers[1]);
  return nullptr;
}

bool is_open(devres_group* grp) { return list_empty(&grp->markers[1].entry); }

// Newest first: the group with that id, or the innermost open one.
devres_group* find_group(device* dev, void* id) {
  for (list_head* e = dev->devres_head.prev; e != &dev->devres_head; e = e->prev) {
    devres* dr = entry_record(e);
    if (dr->release != group_open_release) continue;
    devres_group* grp = node_to_group(dr);
    if (id) {
      if (grp->id == id) return grp;
    } else if (is_open(grp)) {
      return grp;
    }
  }
  return nullptr;
}

// Moves the records of [first, end) to todo, with the groups that lie
// wholly inside; returns the count of ordinary records.
int remove_nodes(list_head* first, list_head* end, list_head* todo) {
  int cnt = 0, nr_groups = 0;
  for (list_head* cur = first; cur != end;) {
    devres* dr = entry_record(cur);
    cur = cur->next;
    devres_group* grp = node_to_group(dr);
    if (grp) {
      grp->color = 0;
      nr_groups++;
    } else {
      if (&dr->entry == first) first = first->next;
      list_move_tail(&dr->entry, todo);
      cnt++;
    }
  }
  if (!nr_groups) return cnt;
  for (list_head* cur = first; cur != end;) {
    devres* dr = entry_record(cur);
    cur = cur->next;
    devres_group* grp = node_to_group(dr);
    BUG_ON(!grp || list_empty(&grp->markers[0].entry));
    grp->color++;
    if (is_open(grp)) grp->color++;
    BUG_ON(grp->color <= 0 || grp->color > 2);
    if (grp->color == 2) {
      list_move_tail(&grp->markers[0].entry, todo);
      list_del_init(&grp->markers[1].entry);
    }
  }
  return cnt;
}

// Entered with the lock held (flags saved); releases it, then runs the
// releases newest first.
int release_nodes(device* dev, list_head* first, list_head* end, u32 flags) {
  list_head todo = {&todo, &todo};
  int cnt = remove_nodes(first, end, &todo);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  while (!list_empty(&todo)) {
    devres* dr = entry_record(todo.prev);
    list_del_init(&dr->entry);
    dr->release(dev, dr->data);
    devres_group* grp = node_to_group(dr);
    kfree(grp ? static_cast<void*>(grp) : static_cast<void*>(dr));
  }
  return cnt;
}

}  // namespace

int devres_release_all(device* dev) {
  if (WARN_ON(dev->devres_head.next == nullptr)) return -ENODEV;
  u32 flags = spin_lock_irqsave(&dev->devres_lock);
  return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

void* devres_open_group(device* dev, void* id, gfp_t gfp) {
  auto* grp = static_cast<devres_group*>(kzalloc(sizeof(devres_group), gfp));
  if (!grp) return nullptr;
  grp->markers[0].release = group_open_release;
  grp->markers[1].release = group_close_release;
  INIT_LIST_HEAD(&grp->markers[0].entry);
  INIT_LIST_HEAD(&grp->markers[1].entry);
  grp->id = id ? id : grp;
  spin_irqsave_guard guard(&dev->devres_lock);
  list_add_tail(&grp->markers[0].entry, &dev->devres_head);
  return grp->id;
}

void devres_close_group(device* dev, void* id) {
  spin_irqsave_guard guard(&dev->devres_lock);
  devres_group* grp = find_group(dev, id);
  if (grp)
    list_add_tail(&grp->markers[1].entry, &dev->devres_head);
  else
    WARN_ON(1);
}

void devres_remove_group(device* dev, void* id) {
  devres_group* grp;
  {
    spin_irqsave_guard guard(&dev->devres_lock);
    grp = find_group(dev, id);
    if (grp) {
      list_del_init(&grp->markers[0].entry);
      list_del_init(&grp->markers[1].entry);
    } else {
      WARN_ON(1);
    }
  }
  kfree(grp);
}

int devres_release_group(device* dev, void* id) {
  u32 flags = spin_lock_irqsave(&dev->devres_lock);
  devres_group* grp = find_group(dev, id);
  if (!grp) {
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    WARN_ON(1);
    return 0;
  }
  list_head* first = &grp->markers[0].entry;
  list_head* end = is_open(grp) ? &dev->devres_head : grp->markers[1].entry.next;
  return release_nodes(dev, first, end, flags);
}

// ---- Managed memory ----------------------------------------------------------------------

namespace {

void devm_kzalloc_release(device*, void*) {}
int devm_kzalloc_match(device*, void* res, void* data) { return res == data; }

}  // namespace

void* devm_kzalloc(device* dev, size_t size, gfp_t gfp) {
  void* res = devres_alloc(devm_kzalloc_release, size, gfp);
  if (!res) return nullptr;
  devres_add(dev, res);
  return res;
}

void devm_kfree(device* dev, void* p) {
  int rc = devres_destroy(dev, devm_kzalloc_release, devm_kzalloc_match, p);
  WARN_ON(rc);
}

}  // namespace zelvo
