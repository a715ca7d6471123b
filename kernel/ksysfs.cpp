// /sys/kernel: the directory that other subsystems hang their entries
// under, with the kernel-wide attributes of its own: the file-capability
// switch, the uevent sequence number and helper path, the RCU expedite
// switch, and the build notes of the image as the binary file "notes".
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/rcupdate.h>
#include <zelvo/security.h>
#include <zelvo/string.h>

// The image's note section (its build identifier). An image linked without
// one has no section, hence the weak bounds.
extern "C" const char __start_notes[] __attribute__((weak));
extern "C" const char __stop_notes[] __attribute__((weak));

namespace zelvo {

kobject* kernel_kobj;

namespace {

ssize_t fscaps_show(kobject*, kobj_attr*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", file_caps_enabled);
}

ssize_t uevent_seqnum_show(kobject*, kobj_attr*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
}

ssize_t uevent_helper_show(kobject*, kobj_attr*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", uevent_helper);
}

ssize_t uevent_helper_store(kobject*, kobj_attr*, const char* buf, size_t count) {
  if (count + 1 > UEVENT_HELPER_PATH_LEN) return -ENOENT;
  memcpy(uevent_helper, buf, count);
  uevent_helper[count] = 0;
  if (count && uevent_helper[count - 1] == '\n') uevent_helper[count - 1] = 0;
  return static_cast<ssize_t>(count);
}

ssize_t rcu_expedited_show(kobject*, kobj_attr*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", rcu_expedited);
}

ssize_t rcu_expedited_store(kobject*, kobj_attr*, const char* buf, size_t count) {
  // Parsed from a terminated copy: the text need not end in a NUL.
  char text[24];
  if (count >= sizeof(text)) return -EINVAL;
  memcpy(text, buf, count);
  text[count] = 0;
  int value;
  if (kstrtoint(text, 0, &value)) return -EINVAL;
  rcu_expedited = value;
  return static_cast<ssize_t>(count);
}

kobj_attr fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
kobj_attr uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobj_attr uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};
kobj_attr rcu_expedited_attr = {{"rcu_expedited", 0644}, rcu_expedited_show, rcu_expedited_store};

attribute* kernel_attrs[] = {&fscaps_attr.attr, &uevent_seqnum_attr.attr, &uevent_helper_attr.attr,
                             &rcu_expedited_attr.attr, nullptr};

const attribute_group kernel_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = kernel_attrs};

// sysfs bounds the offset and count by the attribute's size.
ssize_t notes_read(file*, kobject*, bin_attribute*, char* buf, s64 off, size_t count) {
  memcpy(buf, __start_notes + off, count);
  return static_cast<ssize_t>(count);
}

bin_attribute notes_attr = {{"notes", 0444}, 0, nullptr, notes_read, nullptr, nullptr};

}  // namespace

int ksysfs_init() {
  kernel_kobj = kobject_create_and_add("kernel", nullptr);
  if (!kernel_kobj) return -ENOMEM;
  int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
  if (!error && +__stop_notes != +__start_notes) {
    notes_attr.size = static_cast<u32>(__stop_notes - __start_notes);
    error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
    if (error) sysfs_remove_group(kernel_kobj, &kernel_attr_group);
  }
  if (error) {
    kobject_put(kernel_kobj);
    kernel_kobj = nullptr;
  }
  return error;
}
core_initcall(ksysfs_init);

}  // namespace zelvo
