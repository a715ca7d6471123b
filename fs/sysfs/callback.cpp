// Deferred callbacks: a store cannot remove its own file (removal waits for
// it), so it asks for a function to run later on the "sysfsd" worker,
// which may then remove the object. At most one is pending per object.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>

#include "sysfs.h"

namespace zelvo {

namespace {

struct sysfs_callback_item {
  list_head workq_list;
  kobject* kobj;  // referenced
  void (*func)(void*);
  void* data;
  module* owner;  // referenced
  work_struct work;
};

list_head sysfs_workq = {&sysfs_workq, &sysfs_workq};
mutex sysfs_workq_mutex;
workqueue* sysfs_workqueue;

void sysfs_schedule_callback_work(work_struct* work) {
  sysfs_callback_item* ss = container_of(work, sysfs_callback_item, work);
  ss->func(ss->data);
  kobject_put(ss->kobj);
  module_put(ss->owner);
  mutex_lock(&sysfs_workq_mutex);
  list_del(&ss->workq_list);
  mutex_unlock(&sysfs_workq_mutex);
  kfree(ss);
}

bool callback_pending(kobject* kobj) {
  sysfs_callback_item* ss;
  list_for_each_entry(ss, &sysfs_workq, workq_list) if (ss->kobj == kobj) return true;
  return false;
}

}  // namespace

int sysfs_schedule_callback(kobject* kobj, void (*func)(void*), void* data, module* owner) {
  if (!try_module_get(owner)) return -ENODEV;

  // One hold of the mutex from the check to the queueing, so that two
  // callers cannot both find nothing pending for the object.
  mutex_guard guard(&sysfs_workq_mutex);
  if (callback_pending(kobj)) {
    module_put(owner);
    return -EAGAIN;
  }
  if (!sysfs_workqueue) sysfs_workqueue = alloc_workqueue("sysfsd", WQF_UNBOUND | WQF_MEM_RECLAIM, 1);
  auto* ss = sysfs_workqueue ? static_cast<sysfs_callback_item*>(kmalloc(sizeof(sysfs_callback_item), GFP_KERNEL))
                             : nullptr;
  if (!ss) {
    module_put(owner);
    return -ENOMEM;
  }
  ss->kobj = kobject_get(kobj);
  ss->func = func;
  ss->data = data;
  ss->owner = owner;
  INIT_WORK(&ss->work, sysfs_schedule_callback_work);
  list_add_tail(&ss->workq_list, &sysfs_workq);
  queue_work(sysfs_workqueue, &ss->work);
  return 0;
}

}  // namespace zelvo
