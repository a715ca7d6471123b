// The random devices through a MIPS program, and the generator's rows in
// /proc/sys/kernel/random.
#include <zelvo/cdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include <asm/uaccess.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/ktest_sysctl.h"
#include "mem.h"
#include "random_internal.h"
#include "../base/ktest_base.h"

namespace zelvo {
namespace {

using ktest::file_io;

KTEST(random_dev, reads_writes_and_ioctls_from_a_program) {
  ktest::ramfs_type();
  ktest::driver_model_up();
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

// A /dev/random read with too little entropy sleeps until some is
// credited (here by the test, between the reader's rounds).
int rounds;
KTEST(random_dev, blocking_reads_sleep_until_entropy_is_credited) {
  ktest::ramfs_type();
  ktest::driver_model_up();
  chrdev_init();
  KASSERT_EQ(memory_devices_init(), 0);
  ktest::tasks_up();
  rounds = 0;
  KASSERT(ktest::run_in_thread(
      [] {
        ktest::ramfs_mount m;
        inode* ino = new_inode(m.sb());
        init_special_inode(ino, S_IFCHR | 0666, MKDEV(1, 8));
        file f = {};
        f.f_inode = ino;
        f.f_op = ino->i_fop;
        f.f_mode = FM_READ;
        KASSERT_EQ(f.f_op->open(ino, &f), 0);
        rand_initialize();
        credit_entropy_bits(&input_pool, 56);
        u8 buf[16];
        u32 saved = get_fs();
        set_fs(KERNEL_DS);
        s64 pos = 0;
        KEXPECT_EQ(f.f_op->read(&f, __user_copy_kaddr(buf), sizeof buf, &pos), 16);
        set_fs(saved);
        KEXPECT_EQ(rounds >= 3, true);  // it slept until the credit
        cdev_put(ino->i_cdev);
        iput(ino);
      },
      1000, [] {
        if (++rounds == 3) credit_entropy_bits(&input_pool, 200);
      }));
}

// The pool's files under kernel/random: registered for the test unless
// they are there already, and then taken away again after it, since tests
// that come later may register rows of their own there.
struct random_sysctl_files {
  ctl_table_header* own = nullptr;
  random_sysctl_files() {
    ctl_table* row;
    ctl_table_header* head = sysctl_lookup_path("kernel/random/poolsize", &row);
    if (IS_ERR(head)) {
      own = random_sysctl_init();
      head = sysctl_lookup_path("kernel/random/poolsize", &row);
    }
    KEXPECT(!IS_ERR(head));
    if (!IS_ERR(head)) sysctl_head_finish(head);
  }
  ~random_sysctl_files() {
    if (own) unregister_sysctl_table(own);
  }
};

KTEST(random_dev, thresholds_are_bounded_and_ids_are_version_4) {
  random_sysctl_files files;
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
