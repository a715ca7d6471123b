// The attribute operations and types shared by simple objects and ksets.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

ssize_t kobj_attr_show(kobject* kobj, attribute* attr, char* buf) {
  auto* ka = container_of(attr, kobj_attr, attr);
  return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}

ssize_t kobj_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
  auto* ka = container_of(attr, kobj_attr, attr);
  return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}

void dynamic_kobj_release(kobject* kobj) { kfree(kobj); }

void kset_release(kobject* kobj) { kfree(to_kset(kobj)); }

}  // namespace

const sysfs_ops kobj_sysfs_ops = {.show = kobj_attr_show, .store = kobj_attr_store, .namespace_tag = nullptr};

ktype kset_ktype = {.release = kset_release, .sysfs_ops = &kobj_sysfs_ops};
ktype dynamic_kobj_ktype = {.release = dynamic_kobj_release, .sysfs_ops = &kobj_sysfs_ops};

}  // namespace zelvo
