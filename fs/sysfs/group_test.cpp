// Groups of attribute files: created together, undone together.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

attribute a_attr = {"a", 0644}, b_attr = {"b", 0444}, dup_attr = {"a", 0600};

sysfs_dirent* entry(kobject* kobj, const char* dir, const char* name) {
  sysfs_dirent* sd = dir ? sysfs_get_dirent(kobj->sd, nullptr, dir) : kobj->sd;
  return sd ? sysfs_get_dirent(sd, nullptr, name) : nullptr;
}

KTEST(sysfs_group, files_come_and_go_together_and_a_failure_leaves_nothing) {
  kobject* kobj = kobject_create_and_add("zt_group", nullptr);
  KASSERT(kobj != nullptr);

  attribute* named[] = {&a_attr, &b_attr, nullptr};
  const attribute_group params = {"params", named};
  KEXPECT_EQ(sysfs_create_group(kobj, &params), 0);
  KEXPECT_EQ(entry(kobj, "params", "b")->s_mode, 0444);
  KEXPECT(entry(kobj, "params", "a")->s_attr == &a_attr);
  KEXPECT_EQ(sysfs_create_group(kobj, &params), -EEXIST);
  sysfs_remove_group(kobj, &params);
  KEXPECT(entry(kobj, nullptr, "params") == nullptr);

  // A duplicate after the first file: the first file is taken back.
  attribute* clash[] = {&b_attr, &a_attr, &dup_attr, nullptr};
  const attribute_group flat = {nullptr, clash};
  KEXPECT_EQ(sysfs_create_group(kobj, &flat), -EEXIST);
  KEXPECT(entry(kobj, nullptr, "a") == nullptr);
  KEXPECT(entry(kobj, nullptr, "b") == nullptr);
  const attribute_group named_clash = {"params", clash};
  KEXPECT_EQ(sysfs_create_group(kobj, &named_clash), -EEXIST);
  KEXPECT(entry(kobj, nullptr, "params") == nullptr);

  kobject_put(kobj);
}

}  // namespace
}  // namespace zelvo
