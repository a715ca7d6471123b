// Attribute files through the VFS: one show per filled page, the one-page
// limits of show and store, access checks at open, removal of an open file
// and the poll bookkeeping of notifications.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/kthread.h>
#include <zelvo/ktest.h>
#include <zelvo/timer.h>

#include "../../kernel/ktest_tasks.h"
#include "ktest_sysfs.h"

namespace zelvo {
namespace {

attribute val_attr = {"val", 0644};
attribute ro_attr = {"ro", 0444};

KTEST(sysfs_file, reads_come_from_one_show_until_read_again_from_the_start) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_file");
  KASSERT(sysfs_create_file(o, &val_attr) == 0);
  s32 fd = e.open("zt_file/val", O_RDONLY);
  KASSERT(fd >= 0);

  char text[8] = {};
  for (int i = 0; i < 6; i++) {
    KEXPECT_EQ(e.read(fd, 1), 1);
    text[i] = e.buf[0];
  }
  KEXPECT_STREQ(text, "hello\n");
  KEXPECT_EQ(e.read(fd, 1), 0);
  KEXPECT_EQ(ktest::the_probe.shows, 1);

  KEXPECT_EQ(sys_lseek(static_cast<u32>(fd), 0, 0), 0);
  ktest::the_probe.text = "bye\n";
  KEXPECT_EQ(e.read(fd, 100), 4);
  KEXPECT_STREQ(e.buf, "bye\n");
  KEXPECT_EQ(ktest::the_probe.shows, 2);

  // A negative show is the reader's answer; a show claiming a page or more
  // is cut to 4095 bytes.
  ktest::the_probe.show_result = -EIO;
  KEXPECT_EQ(sys_lseek(static_cast<u32>(fd), 0, 0), 0);
  KEXPECT_EQ(e.read(fd, 100), -EIO);
  ktest::the_probe.show_result = 5000;
  KEXPECT_EQ(e.read(fd, 8192), 4095);
  sys_close(static_cast<u32>(fd));
}

KTEST(sysfs_file, writes_pass_at_most_4095_bytes_and_a_nul_to_store) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_file");
  KASSERT(sysfs_create_file(o, &val_attr) == 0);
  s32 fd = e.open("zt_file/val", O_WRONLY);
  KASSERT(fd >= 0);
  struct {
    u32 written;
    ssize_t store_result;
    s32 answer;
    size_t stored;
  } cases[] = {
      {5, 0, 5, 5},
      {5000, 0, 4095, 4095},
      {5000, 7, 7, 4095},
      {3, -EINVAL, -EINVAL, 3},
  };
  char* big = e.args.buffer(5000);
  memset(big, 'a', 5000);
  for (const auto& c : cases) {
    ktest::the_probe.store_result = c.store_result;
    ktest::the_probe.stored_last = 'z';
    KEXPECT_EQ(sys_write(static_cast<u32>(fd), ktest::kernel_args::addr(big), c.written), c.answer);
    KEXPECT_EQ(ktest::the_probe.stored_count, c.stored);
    KEXPECT_EQ(ktest::the_probe.stored_last, 0);
  }
  // An empty write never reaches store.
  int stores = ktest::the_probe.stores;
  KEXPECT_EQ(e.write(fd, "", 0), 0);
  KEXPECT_EQ(ktest::the_probe.stores, stores);
  sys_close(static_cast<u32>(fd));
}

KTEST(sysfs_file, open_needs_the_mode_and_the_operation) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_file");
  ktest::test_kobj show_only("zt_show_only", nullptr, &ktest::show_only_ktype);
  KASSERT(sysfs_create_file(o, &ro_attr) == 0);
  KASSERT(sysfs_create_file(show_only, &val_attr) == 0);
  struct {
    const char* path;
    u32 flags;
    bool ok;
  } cases[] = {
      {"zt_file/ro", O_RDONLY, true},
      {"zt_file/ro", O_WRONLY, false},  // no write bit, even for the superuser
      {"zt_file/ro", O_RDWR, false},
      {"zt_show_only/val", O_RDONLY, true},
      {"zt_show_only/val", O_WRONLY, false},  // the type has no store
  };
  for (const auto& c : cases) {
    s32 fd = e.open(c.path, c.flags);
    KEXPECT_EQ(fd >= 0, c.ok);
    if (c.ok) sys_close(static_cast<u32>(fd));
    else KEXPECT_EQ(fd, -EACCES);
  }
}

KTEST(sysfs_file, a_removed_file_still_open_answers_enodev) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_file");
  KASSERT(sysfs_create_file(o, &val_attr) == 0);
  s32 fd = e.open("zt_file/val", O_RDWR);
  KASSERT(fd >= 0);
  KEXPECT_EQ(e.read(fd, 100), 6);
  sysfs_remove_file(o, &val_attr);
  KEXPECT_EQ(sys_lseek(static_cast<u32>(fd), 0, 0), 0);
  KEXPECT_EQ(e.read(fd, 100), -ENODEV);
  KEXPECT_EQ(e.write(fd, "1", 1), -ENODEV);
  KEXPECT_EQ(e.open("zt_file/val", O_RDONLY), -ENOENT);
  KEXPECT_EQ(sys_close(static_cast<u32>(fd)), 0);
  // The name is free again.
  KEXPECT_EQ(sysfs_create_file(o, &val_attr), 0);
}

KTEST(sysfs_file, poll_reports_each_notification_until_the_next_read) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_file");
  KASSERT(sysfs_create_file(o, &val_attr) == 0);
  s32 fd = e.open("zt_file/val", O_RDONLY);
  KASSERT(fd >= 0);
  file* f = e.fd_file(fd);
  constexpr u32 ready = 0x45, changed = 0x4F;
  KEXPECT_EQ(f->f_op->poll(f, nullptr), changed);  // never read yet
  e.read(fd, 100);
  KEXPECT_EQ(f->f_op->poll(f, nullptr), ready);
  sysfs_notify(o, nullptr, "val");
  KEXPECT_EQ(f->f_op->poll(f, nullptr), changed);
  KEXPECT_EQ(f->f_op->poll(f, nullptr), changed);
  // The change makes the next read call show again, at any position.
  int shows = ktest::the_probe.shows;
  e.read(fd, 100);
  KEXPECT_EQ(ktest::the_probe.shows, shows + 1);
  KEXPECT_EQ(f->f_op->poll(f, nullptr), ready);
  // Notifying names that do not exist changes nothing.
  sysfs_notify(o, "nodir", "val");
  sysfs_notify(o, nullptr, "nofile");
  KEXPECT_EQ(f->f_op->poll(f, nullptr), ready);
  fput(f);
  sys_close(static_cast<u32>(fd));
}

// A show that takes a few jiffies, and a reader thread that runs it.
struct slow_read {
  bool running;
  bool done;
  file* f;
} slow;

ssize_t slow_show(kobject*, attribute*, char* page) {
  slow.running = true;
  schedule_timeout_uninterruptible(5);
  slow.done = true;
  page[0] = '1';
  return 1;
}
const sysfs_ops slow_ops = {slow_show, nullptr, nullptr};
ktype slow_ktype = {.release = [](kobject* k) { kfree(k); }, .sysfs_ops = &slow_ops};

int slow_reader(void*) {
  char buf[8];
  s64 pos = 0;
  set_fs(KERNEL_DS);
  vfs_read(slow.f, __user_copy_kaddr(buf), sizeof(buf), &pos);
  return 0;
}

KTEST(sysfs_file, removal_returns_after_the_running_show) {
  ktest::tasks_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  ktest::test_kobj o("zt_slow", nullptr, &slow_ktype);
  static kobject* owner = o;
  KASSERT(sysfs_create_file(o, &ro_attr) == 0);
  // The file is opened as a user task would, and kept past the descriptor:
  // the threads below are made from the test's own task.
  {
    ktest::sysfs_env e;
    s32 fd = e.open("zt_slow/ro", O_RDONLY);
    KASSERT(fd >= 0);
    slow = {false, false, e.fd_file(fd)};
  }
  KASSERT(ktest::run_in_thread(
      [] {
        kthread_run(slow_reader, nullptr, "zt_reader");
        KASSERT(ktest::driver_wait([] { return slow.running; }));
        sysfs_remove_file(owner, &ro_attr);
        KEXPECT_EQ(slow.done, true);
      },
      1000000, ktest::tick_once));
  ktest::own_files files;
  fput(slow.f);
}

}  // namespace
}  // namespace zelvo
