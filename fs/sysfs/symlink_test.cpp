// Symbolic links: relative targets from any depth, walking through them,
// and their removal, renaming and refusals.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>

#include "ktest_sysfs.h"

namespace zelvo {
namespace {

KTEST(sysfs_link, targets_are_relative_to_the_link_directory) {
  ktest::sysfs_env e;
  ktest::test_kobj devices("zt_devices");
  ktest::test_kobj d("d", devices);
  ktest::test_kobj bus("zt_bus");
  ktest::test_kobj x("x", bus);
  ktest::test_kobj x_devices("devices", x);
  KASSERT(d.kobj && x_devices.kobj);
  attribute val = {"val", 0444};
  KASSERT(sysfs_create_file(d, &val) == 0);

  KEXPECT_EQ(sysfs_create_link(x_devices, d, "d"), 0);
  KEXPECT_EQ(sysfs_create_link(nullptr, d, "zt_top"), 0);
  KEXPECT_EQ(sysfs_create_link(d, devices, "up"), 0);
  struct {
    const char* link;
    const char* target;
  } cases[] = {
      {"zt_bus/x/devices/d", "../../../zt_devices/d"},
      {"zt_top", "zt_devices/d"},
      {"zt_devices/d/up", "../../zt_devices"},
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(e.readlink(c.link), static_cast<s32>(strlen(c.target)));
    KEXPECT_STREQ(e.buf, c.target);
  }
  // The walk follows the link to the target's files.
  s32 fd = e.open("zt_bus/x/devices/d/val", O_RDONLY);
  KEXPECT(fd >= 0);
  sys_close(static_cast<u32>(fd));

  // A duplicate is refused; the quiet variant says so without a warning.
  KEXPECT_EQ(sysfs_create_link(x_devices, d, "d"), -EEXIST);
  KEXPECT_EQ(sysfs_create_link_nowarn(x_devices, d, "d"), -EEXIST);
  // Only a link that points at the target is renamed.
  KEXPECT_EQ(sysfs_rename_link(x_devices, devices, "d", "e"), -EINVAL);
  KEXPECT_EQ(sysfs_rename_link(x_devices, d, "nosuch", "e"), -ENOENT);
  KEXPECT_EQ(sysfs_rename_link(x_devices, d, "d", "e"), 0);
  KEXPECT_EQ(e.readlink("zt_bus/x/devices/e"), static_cast<s32>(strlen("../../../zt_devices/d")));
  KEXPECT_EQ(e.readlink("zt_bus/x/devices/d"), -ENOENT);

  sysfs_remove_link(x_devices, "e");
  sysfs_remove_link(nullptr, "zt_top");
  sysfs_delete_link(d, devices, "up");
  KEXPECT_EQ(e.readlink("zt_bus/x/devices/e"), -ENOENT);
  KEXPECT_EQ(e.readlink("zt_top"), -ENOENT);
  KEXPECT_EQ(e.readlink("zt_devices/d/up"), -ENOENT);
  sysfs_remove_file(d, &val);
}

KTEST(sysfs_link, a_target_without_a_directory_is_refused) {
  ktest::sysfs_env e;
  ktest::test_kobj dir("zt_links");
  kobject unadded = {};
  KEXPECT_EQ(sysfs_create_link(dir, &unadded, "l"), -ENOENT);
  KEXPECT_EQ(sysfs_create_link(&unadded, dir, "l"), -EFAULT);
}

}  // namespace
}  // namespace zelvo
