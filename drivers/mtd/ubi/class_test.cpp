// The "ubi" class in sysfs: its "version" file names the UBI version.
#include <zelvo/cdev.h>
#include <zelvo/ktest.h>
#include <zelvo/miscdevice.h>

#include "../../base/ktest_sysfs_view.h"
#include "ubi.h"

namespace zelvo {
namespace {

KTEST(ubi_class, version_file_reads_one) {
  ktest::sysfs_view sys;
  chrdev_init();
  misc_init();
  KASSERT_EQ(ubi_init_core(), 0);
  KEXPECT_STREQ(sys.text("/class/ubi/version"), "1\n");
  KEXPECT_EQ(sys.store("/class/ubi/version", "2"), -EACCES);
}

}  // namespace
}  // namespace zelvo
