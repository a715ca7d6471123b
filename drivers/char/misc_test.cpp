// Misc devices: minor allocation and reuse, collisions, node names and
// modes, /proc/misc, and opens handed over to the driver or refused.
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/ktest.h>
#include <zelvo/miscdevice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_vfs.h"
#include "../../kernel/ktest_tasks.h"
#include "../base/ktest_base.h"
#include "misc_seq.h"

namespace zelvo {
namespace {

void misc_up() {
  ktest::ramfs_type();  // the VFS caches and ID allocators
  ktest::driver_model_up();
  chrdev_init();
  ktest::tasks_up();
  KASSERT_EQ(misc_init(), 0);
}

KTEST(misc, dynamic_minors_count_down_run_out_and_come_back) {
  misc_up();
  // Devices registered by earlier start-up (a control device of another
  // driver, say) may hold some of the 64 dynamic minors already.
  constexpr int N = 65;
  auto* recs = static_cast<miscdevice*>(kzalloc(N * sizeof(miscdevice), GFP_KERNEL));
  char names[N][8];
  for (int i = 0; i < N; ++i) {
    snprintf(names[i], sizeof names[i], "dyn%d", i);
    recs[i].minor = MISC_DYNAMIC_MINOR;
    recs[i].name = names[i];
  }
  int n = 0;
  while (n < N && misc_register(&recs[n]) == 0) {
    KEXPECT(recs[n].minor < 64);
    if (n) KEXPECT(recs[n].minor < recs[n - 1].minor);  // from the top down
    KEXPECT_EQ(recs[n].dev->devt, MKDEV(MISC_MAJOR, static_cast<u32>(recs[n].minor)));
    ++n;
  }
  KASSERT(n > 2 && n < N);
  KEXPECT_EQ(recs[n].minor, MISC_DYNAMIC_MINOR);  // the one that ran out: -EBUSY
  KEXPECT_EQ(misc_register(&recs[n]), -EBUSY);
  if (n == N - 1) KEXPECT_EQ(recs[0].minor, 63);  // nothing held before

  // Newest first, minors right-aligned in three columns.
  char text[4096];
  KASSERT(seq_read_all(&misc_seq_ops, text, sizeof text) > 0);
  char line[32];
  snprintf(line, sizeof line, "%3d dyn%d\n", recs[n - 1].minor, n - 1);
  KEXPECT(strncmp(text, line, strlen(line)) == 0);
  snprintf(line, sizeof line, "%3d dyn0\n", recs[0].minor);
  KEXPECT(strstr(text, line) != nullptr);

  int freed = recs[1].minor;
  KEXPECT_EQ(misc_deregister(&recs[1]), 0);
  KEXPECT_EQ(misc_register(&recs[n]), 0);
  KEXPECT_EQ(recs[n].minor, freed);
  KEXPECT_EQ(misc_deregister(&recs[n]), 0);
  for (int i = 0; i < n; ++i)
    if (i != 1) KEXPECT_EQ(misc_deregister(&recs[i]), 0);
  KASSERT(seq_read_all(&misc_seq_ops, text, sizeof text) >= 0);
  KEXPECT(strstr(text, " dyn") == nullptr);
  kfree(recs);
}

KTEST(misc, fixed_minors_collide_until_released_and_double_release_is_refused) {
  misc_up();
  miscdevice a = {.minor = 130, .name = "first"};
  miscdevice b = {.minor = 130, .name = "second"};
  miscdevice never = {.minor = 131, .name = "never"};
  KASSERT_EQ(misc_register(&a), 0);
  KEXPECT_EQ(misc_register(&b), -EBUSY);
  KEXPECT_EQ(misc_deregister(&a), 0);
  KEXPECT_EQ(misc_deregister(&a), -EINVAL);
  KEXPECT_EQ(misc_deregister(&never), -EINVAL);
  KEXPECT_EQ(misc_register(&b), 0);
  KEXPECT_EQ(misc_deregister(&b), 0);
}

KTEST(misc, node_name_and_mode_come_from_the_record) {
  misc_up();
  struct {
    const char* nodename;
    u16 mode;
    const char* expect_name;
    u16 expect_mode;
  } cases[] = {
      {"a/b", 0640, "a/b", 0640},
      {nullptr, 0666, nullptr, 0666},
      {nullptr, 0, nullptr, 0600},  // the default stays
  };
  for (const auto& c : cases) {
    miscdevice m = {.minor = MISC_DYNAMIC_MINOR, .name = "named", .nodename = c.nodename, .mode = c.mode};
    KASSERT_EQ(misc_register(&m), 0);
    u16 mode = 0600;
    char* name = m.dev->class_->devnode(m.dev, &mode);
    KEXPECT_STREQ(name, c.expect_name);
    KEXPECT_EQ(mode, c.expect_mode);
    kfree(name);
    KEXPECT_EQ(misc_deregister(&m), 0);
  }
}

int opens;
int good_open(inode*, file*) {
  ++opens;
  return 0;
}
int bad_open(inode*, file*) { return -EACCES; }
const file_operations good_fops = {.open = good_open};
const file_operations bad_fops = {.open = bad_open};

struct misc_node {
  ktest::ramfs_mount m;
  inode* ino;
  explicit misc_node(u32 minor) : ino(new_inode(m.sb())) {
    init_special_inode(ino, S_IFCHR | 0600, MKDEV(MISC_MAJOR, minor));
  }
  ~misc_node() { iput(ino); }
  int open(file* f) {
    *f = {};
    f->f_inode = ino;
    f->f_op = ino->i_fop;
    int err = f->f_op->open(ino, f);
    if (!err) cdev_put(ino->i_cdev);  // a failed open has dropped it already
    return err;
  }
};

KTEST(misc, opens_go_to_the_driver_or_fail_after_a_module_request) {
  misc_up();
  KASSERT(ktest::run_in_thread([] {
    miscdevice good = {.minor = MISC_DYNAMIC_MINOR, .name = "good", .fops = &good_fops};
    miscdevice bad = {.minor = MISC_DYNAMIC_MINOR, .name = "bad", .fops = &bad_fops};
    KASSERT_EQ(misc_register(&good), 0);
    KASSERT_EQ(misc_register(&bad), 0);
    file f;
    opens = 0;
    {
      misc_node node(static_cast<u32>(good.minor));
      KEXPECT_EQ(node.open(&f), 0);
      KEXPECT_EQ(f.f_op == &good_fops, true);
      KEXPECT_EQ(f.private_data == &good, true);
      KEXPECT_EQ(opens, 1);
    }
    const file_operations* misc_fops;
    {
      misc_node node(static_cast<u32>(bad.minor));
      KEXPECT_EQ(node.open(&f), -EACCES);
      misc_fops = f.f_op;
      KEXPECT_EQ(misc_fops != &bad_fops && misc_fops->open == misc_open, true);
    }
    {
      misc_node node(200);
      u32 requests = usermodehelper_last_request()->count;
      KEXPECT_EQ(node.open(&f), -ENODEV);
      const usermodehelper_request* r = usermodehelper_last_request();
      KEXPECT_EQ(r->count, requests + 1);
      KEXPECT_EQ(strcmp(r->argv[3], "char-major-10-200"), 0);
    }
    KEXPECT_EQ(misc_deregister(&good), 0);
    KEXPECT_EQ(misc_deregister(&bad), 0);
  }));
}

}  // namespace
}  // namespace zelvo
