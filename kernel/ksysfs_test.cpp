// /sys/kernel attributes: the files exist and their show and store keep
// the kernel-wide values, with the helper path's length and newline rules.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/ktest.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

struct kernel_dir {
  char buf[4096];
  kernel_dir() {
    if (!kernel_kobj) ksysfs_init();
  }
  attribute* attr(const char* name) {
    sysfs_dirent* sd = sysfs_get_dirent(kernel_kobj->sd, nullptr, name);
    return sd ? const_cast<attribute*>(sd->s_attr.attr) : nullptr;
  }
  ssize_t show(const char* name) {
    memset(buf, 0, sizeof(buf));
    return kobj_sysfs_ops.show(kernel_kobj, attr(name), buf);
  }
  ssize_t store(const char* name, const char* text, size_t n) {
    return kobj_sysfs_ops.store(kernel_kobj, attr(name), text, n);
  }
};

KTEST(ksysfs, attributes_show_the_kernel_values) {
  kernel_dir d;
  KASSERT(kernel_kobj != nullptr);
  struct {
    const char* name;
    u16 mode;
  } files[] = {{"fscaps", 0444}, {"uevent_seqnum", 0444}, {"uevent_helper", 0644}, {"rcu_expedited", 0644}};
  for (const auto& f : files) {
    sysfs_dirent* sd = sysfs_get_dirent(kernel_kobj->sd, nullptr, f.name);
    KASSERT(sd != nullptr);
    KEXPECT_EQ(sd->s_mode & 0777, f.mode);
  }
  KEXPECT_EQ(d.show("fscaps"), 2);
  KEXPECT_STREQ(d.buf, "1\n");
  u64 saved = uevent_seqnum;
  uevent_seqnum = 0x100000001ull;
  KEXPECT_EQ(d.show("uevent_seqnum"), 11);
  KEXPECT_STREQ(d.buf, "4294967297\n");
  uevent_seqnum = saved;
}

KTEST(ksysfs, uevent_helper_store_bounds_the_path_and_drops_one_newline) {
  kernel_dir d;
  char saved[UEVENT_HELPER_PATH_LEN];
  memcpy(saved, uevent_helper, sizeof(saved));
  char path[UEVENT_HELPER_PATH_LEN + 1];
  memset(path, 'a', sizeof(path));
  KEXPECT_EQ(d.store("uevent_helper", path, 255), 255);
  KEXPECT_EQ(strlen(uevent_helper), 255u);
  KEXPECT_EQ(d.store("uevent_helper", path, 256), -ENOENT);
  KEXPECT_EQ(d.store("uevent_helper", "/sbin/hotplug\n", 14), 14);
  KEXPECT_STREQ(uevent_helper, "/sbin/hotplug");
  KEXPECT_EQ(d.show("uevent_helper"), 14);
  KEXPECT_STREQ(d.buf, "/sbin/hotplug\n");
  KEXPECT_EQ(d.store("uevent_helper", "", 0), 0);
  KEXPECT_STREQ(uevent_helper, "");
  memcpy(uevent_helper, saved, sizeof(saved));
}

KTEST(ksysfs, rcu_expedited_parses_an_integer) {
  kernel_dir d;
  int saved = rcu_expedited;
  struct {
    const char* text;
    ssize_t result;
    int value;
  } cases[] = {{"1\n", 2, 1}, {"0x2", 3, 2}, {"x", -EINVAL, 2}, {"1\n\n", -EINVAL, 2}, {"0", 1, 0}};
  for (const auto& c : cases) {
    KEXPECT_EQ(d.store("rcu_expedited", c.text, strlen(c.text)), c.result);
    KEXPECT_EQ(rcu_expedited, c.value);
  }
  KEXPECT_EQ(d.show("rcu_expedited"), 2);
  KEXPECT_STREQ(d.buf, "0\n");
  rcu_expedited = saved;
}

}  // namespace
}  // namespace zelvo
