// The UBI character devices from a MIPS program: every management request
// with good and hostile arguments, through the real system-call path.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/ubi.h>

#include "../../../fs/ktest_user.h"
#include "ktest_flash.h"

namespace zelvo::ktest {
namespace {

KTEST(ubi_cdev, management_requests_from_a_program) {
  exec_env env;
  nand_sim nand(32);
  nand_sim spare(16);
  ubi_attached u(nand, false);  // attached in the thread below
  int avail = 0, rsvd = 0;
  char args[5][16];
  bool ran = in_ubi_thread([&] {
    u.attach();
    spare.register_device();
  });
  KASSERT(ran && u.err == 0);
  ubi_device* ubi = u.dev();
  avail = ubi->avail_pebs;
  rsvd = ubi->rsvd_pebs;
  snprintf(args[0], sizeof args[0], "%u", MAJOR(ubi->cdev_.dev));
  snprintf(args[1], sizeof args[1], "%u", MAJOR(ubi_ctrl_devt()));
  snprintf(args[2], sizeof args[2], "%u", MINOR(ubi_ctrl_devt()));
  snprintf(args[3], sizeof args[3], "%d", avail);
  snprintf(args[4], sizeof args[4], "%d", ubi->leb_size);
  char mtd_num[16];
  snprintf(mtd_num, sizeof mtd_num, "%d", spare.mtd.index);

  program_run run(env, "ubi_ioctls", args[0], args[1], args[2], args[3], args[4], mtd_num);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "ok\n");
  // Every volume the program made is gone again, and so are their PEBs.
  KEXPECT_EQ(ubi->avail_pebs, avail);
  KEXPECT_EQ(ubi->rsvd_pebs, rsvd);
  KEXPECT_EQ(ubi->vol_count, 1);
  KEXPECT_EQ(ubi_devices[1], nullptr);
  KEXPECT(in_ubi_thread([&] { u.detach(); }));
}

}  // namespace
}  // namespace zelvo::ktest
