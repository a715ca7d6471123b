// The ARP ioctls seen from a MIPS program through the real system calls:
// every check of user/programs/arp_ioctl.c on a test Ethernet device.
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/proc_fs.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

KTEST(arp_user, entries_set_read_and_deleted_by_ioctl) {
  net_device* dev = ktest::add_inet_nic(91);
  KASSERT(dev != nullptr);
  if (!get_fs_type("proc")) proc_root_init();
  {
    ktest::exec_env env;
    ktest::programs_namespace ns(env);  // the program mounts /proc
    ktest::program_run run(env, "arp_ioctl", dev->name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "arp: ok\n");
    KEXPECT_EQ(run.status, 0);
  }
  ktest::drop_inet_nic(dev);
}

}  // namespace
}  // namespace zelvo
