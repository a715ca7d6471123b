// The random devices through a MIPS program, and the generator's rows in
// /proc/sys/kernel/random.
#include <zelvo/cdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/ktest_sysctl.h"
#include "mem.h"
#include "random_internal.h"

namespace zelvo {
namespace {

using ktest::file_io;

KTEST(random_dev, reads_writes_and_ioctls_from_a_program) {
  ktest::ramfs_type();
  chrdev_init();
  KASSERT_EQ(memory_devices_init(), 0);
  ktest::exec_env env;
  const char* modes[] = {"root", "nocaps"};
  for (const char* mode : modes) {
    ktest::program_run run(env, "chr_random", mode);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
}

void sysctl_up() {
  ctl_table* row;
  ctl_table_header* head = sysctl_lookup_path("kernel/random/poolsize", &row);
  if (IS_ERR(head)) {
    random_sysctl_init();
    head = sysctl_lookup_path("kernel/random/poolsize", &row);
  }
  KASSERT(!IS_ERR(head));
  sysctl_head_finish(head);
}

KTEST(random_dev, thresholds_are_bounded_and_ids_are_version_4) {
  sysctl_up();
  char buf[64] = {};
  KEXPECT_EQ(file_io("kernel/random/poolsize", buf, sizeof buf, 0), 5);
  KEXPECT_STREQ(buf, "4096\n");
  struct {
    const char* path;
    const char* value;
    int* var;
    int expect;
  } writes[] = {
      {"kernel/random/read_wakeup_threshold", "7", &random_read_wakeup_thresh, 64},
      {"kernel/random/read_wakeup_threshold", "4097", &random_read_wakeup_thresh, 64},
      {"kernel/random/read_wakeup_threshold", "8", &random_read_wakeup_thresh, 8},
      {"kernel/random/write_wakeup_threshold", "0", &random_write_wakeup_thresh, 0},
      {"kernel/random/write_wakeup_threshold", "4097", &random_write_wakeup_thresh, 0},
  };
  random_read_wakeup_thresh = 64;
  for (const auto& w : writes) {
    char text[8];
    strlcpy(text, w.value, sizeof text);
    file_io(w.path, text, strlen(text), 1);
    KEXPECT_EQ(*w.var, w.expect);
  }
  random_read_wakeup_thresh = 64;
  random_write_wakeup_thresh = 128;
  KEXPECT_EQ(file_io("kernel/random/poolsize", buf, 2, 1), -EPERM);

  char boot1[64] = {}, boot2[64] = {}, uuid1[64] = {}, uuid2[64] = {};
  KEXPECT_EQ(file_io("kernel/random/boot_id", boot1, sizeof boot1, 0), 37);
  KEXPECT_EQ(file_io("kernel/random/boot_id", boot2, sizeof boot2, 0), 37);
  KEXPECT_STREQ(boot1, boot2);
  KEXPECT_EQ(file_io("kernel/random/uuid", uuid1, sizeof uuid1, 0), 37);
  KEXPECT_EQ(file_io("kernel/random/uuid", uuid2, sizeof uuid2, 0), 37);
  KEXPECT(strcmp(uuid1, uuid2) != 0);
  const char* ids[] = {boot1, uuid1, uuid2};
  for (const char* id : ids) {
    KEXPECT_EQ(id[8], '-');
    KEXPECT_EQ(id[14], '4');
    KEXPECT(strchr("89ab", id[19]) != nullptr);
  }
}

}  // namespace
}  // namespace zelvo
