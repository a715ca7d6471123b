// The kernel's base tables as the registry shows them.
#include <asm/uaccess.h>
#include <zelvo/blk_iopoll.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/namei.h>
#include <zelvo/sysctl.h>
#include <zelvo/dcache.h>
#include <zelvo/oom.h>
#include <zelvo/swap.h>

#include "ktest_sysctl.h"

namespace zelvo {
namespace {

using ktest::file_io;

// The base tables, registered as start-up does when nothing has yet.
void base_tables_up() {
  ctl_table* row;
  ctl_table_header* head = sysctl_lookup_path("kernel", &row);
  if (IS_ERR(head)) {
    sysctl_init();
  } else {
    sysctl_head_finish(head);
  }
}

KTEST(sysctl, the_base_tables_show_the_owners_variables) {
  base_tables_up();
  char buf[64] = {};
  char expected[64];
  snprintf(expected, sizeof(expected), "%d\t%d\t%d\t%d\n", console_printk[0], console_printk[1], console_printk[2],
           console_printk[3]);
  KEXPECT_EQ(file_io("kernel/printk", buf, sizeof(buf), 0), static_cast<ssize_t>(strlen(expected)));
  KEXPECT_STREQ(buf, expected);
  memset(buf, 0, sizeof(buf));
  KEXPECT_EQ(file_io("kernel/printk_ratelimit", buf, sizeof(buf), 0), 2);
  KEXPECT_STREQ(buf, "5\n");
  KEXPECT_EQ(file_io("kernel/cap_last_cap", buf, sizeof(buf), 0), 3);
  KEXPECT_EQ(file_io("kernel/cap_last_cap", buf, 2, 1), -EPERM);  // 0444
  // The block layer's completion-polling switch, on by default.
  memset(buf, 0, sizeof(buf));
  KEXPECT_EQ(file_io("kernel/blk_iopoll", buf, sizeof(buf), 0), 2);
  KEXPECT_STREQ(buf, "1\n");
  char off[2] = "0";
  KEXPECT_EQ(file_io("kernel/blk_iopoll", off, 1, 1), 1);
  KEXPECT_EQ(blk_iopoll_enabled, 0);
  blk_iopoll_enabled = 1;
  int saved = sysctl_overcommit_memory;
  char text[2] = "3";
  KEXPECT_EQ(file_io("vm/overcommit_memory", text, 1, 1), -EINVAL);
  text[0] = '2';
  KEXPECT_EQ(file_io("vm/overcommit_memory", text, 1, 1), 1);
  KEXPECT_EQ(sysctl_overcommit_memory, 2);
  sysctl_overcommit_memory = saved;
  // The allocator tunables go through their own handlers.
  text[0] = '7';
  KEXPECT_EQ(file_io("vm/percpu_pagelist_fraction", text, 1, 1), -EINVAL);
  memset(buf, 0, sizeof(buf));
  snprintf(expected, sizeof(expected), "%u\n", dac_mmap_min_addr);
  KEXPECT_EQ(file_io("vm/mmap_min_addr", buf, sizeof(buf), 0), static_cast<ssize_t>(strlen(expected)));
  KEXPECT_STREQ(buf, expected);
  // The reclaim and out-of-memory tunables, with their bounds.
  static const struct {
    const char* path;
    int* var;
    const char* good;
    int good_value;
    const char* bad;  // null: no bound to cross
  } tunables[] = {
      {"vm/panic_on_oom", &sysctl_panic_on_oom, "2", 2, "3"},
      {"vm/oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, "1", 1, nullptr},
      {"vm/oom_dump_tasks", &sysctl_oom_dump_tasks, "0", 0, nullptr},
      {"vm/page-cluster", &page_cluster, "5", 5, "-1"},
      {"vm/swappiness", &vm_swappiness, "100", 100, "101"},
      {"vm/vfs_cache_pressure", &sysctl_vfs_cache_pressure, "50", 50, nullptr},
  };
  for (const auto& t : tunables) {
    int before = *t.var;
    char value[8];
    strlcpy(value, t.good, sizeof value);
    KEXPECT_EQ(file_io(t.path, value, strlen(value), 1), static_cast<ssize_t>(strlen(value)));
    KEXPECT_EQ(*t.var, t.good_value);
    if (t.bad) {
      strlcpy(value, t.bad, sizeof value);
      KEXPECT_EQ(file_io(t.path, value, strlen(value), 1), -EINVAL);
      KEXPECT_EQ(*t.var, t.good_value);
    }
    *t.var = before;
  }
  // Directories answer reads with -EINVAL: they have no handler.
  const char* const dirs[] = {"kernel", "vm", "fs", "debug", "dev"};
  for (const char* dir : dirs) KEXPECT_EQ(file_io(dir, buf, 8, 0), -EINVAL);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

KTEST(sysctl, file_system_rows_show_live_counts_and_keep_their_bounds) {
  base_tables_up();
  char buf[64] = {};
  KEXPECT(ktest::file_io("fs/file-nr", buf, sizeof(buf), 0) > 0);
  int tabs = 0;
  for (char c : buf) tabs += c == '\t';
  KEXPECT_EQ(tabs, 2);  // open, free and maximum
  memset(buf, 0, sizeof(buf));
  KEXPECT(ktest::file_io("fs/dentry-state", buf, sizeof(buf), 0) > 0);
  char small[3] = "16";
  KEXPECT_EQ(ktest::file_io("fs/nr_open", small, 2, 1), -EINVAL);  // below the minimum
  KEXPECT_EQ(ktest::file_io("fs/protected_symlinks", small, 1, 1), 1);
  KEXPECT_EQ(sysctl_protected_symlinks, 1);
  sysctl_protected_symlinks = 0;
}

}  // namespace
}  // namespace zelvo
