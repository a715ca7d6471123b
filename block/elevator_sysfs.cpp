// The "iosched" directory of a queue: the scheduler instance's kobject
// under the queue's, with one file per tunable of the scheduler type.
#include <zelvo/elevator.h>

#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>

namespace zelvo {

namespace {

elevator_instance* kobj_to_elv(kobject* kobj) { return container_of(kobj, elevator_instance, kobj); }

// The instance is freed by elevator_exit once its directory is gone.
void elevator_release(kobject*) {}

template <typename Fn> ssize_t elv_attr_call(kobject* kobj, bool present, Fn fn) {
  if (!present) return -EIO;
  elevator_instance* e = kobj_to_elv(kobj);
  mutex_lock(&e->sysfs_lock);
  ssize_t ret = e->type ? fn(e) : -ENOENT;
  mutex_unlock(&e->sysfs_lock);
  return ret;
}

ssize_t elv_attr_show(kobject* kobj, attribute* attr, char* page) {
  auto* entry = container_of(attr, elv_fs_entry, attr);
  return elv_attr_call(kobj, entry->show != nullptr, [&](elevator_instance* e) { return entry->show(e, page, entry); });
}

ssize_t elv_attr_store(kobject* kobj, attribute* attr, const char* page, size_t length) {
  auto* entry = container_of(attr, elv_fs_entry, attr);
  return elv_attr_call(kobj, entry->store != nullptr,
                       [&](elevator_instance* e) { return entry->store(e, page, length, entry); });
}

const sysfs_ops elv_sysfs_ops = {.show = elv_attr_show, .store = elv_attr_store, .namespace_tag = nullptr};

ktype elv_ktype = {.release = elevator_release, .sysfs_ops = &elv_sysfs_ops, .default_attrs = nullptr,
                   .child_ns_type = nullptr, .namespace_tag = nullptr};

}  // namespace

void elv_kobject_init(elevator_instance* e) { kobject_init(&e->kobj, &elv_ktype); }

int elv_register_queue(blkdev_queue* q) {
  elevator_instance* e = q->elevator;
  if (!e) return 0;
  int err = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
  if (err) return err;
  if (const elv_fs_entry* const* attr = e->type->elevator_attrs) {
    for (; *attr; ++attr)
      if (sysfs_create_file(&e->kobj, &(*attr)->attr)) break;
  }
  kobject_uevent(&e->kobj, KOBJ_ADD);
  e->registered = 1;
  return 0;
}

void elv_unregister_queue(blkdev_queue* q) {
  if (!q || !q->elevator || !q->elevator->registered) return;
  elevator_instance* e = q->elevator;
  kobject_uevent(&e->kobj, KOBJ_REMOVE);
  kobject_del(&e->kobj);
  e->registered = 0;
}

}  // namespace zelvo
