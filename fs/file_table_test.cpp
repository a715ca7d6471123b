// Open-file records: the file maximum, the release run from task work,
// files that were never opened, and a forced read-only switch.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/sched.h>
#include <zelvo/task_work.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

int releases;
int count_release(inode*, file*) {
  releases++;
  return 0;
}
const file_operations counting_fops = {.release = count_release};

KTEST(file_table, maximum_follows_memory_with_a_floor) {
  KEXPECT_EQ(max_files_for(65536), 26214ul);
  KEXPECT_EQ(max_files_for(16384), 8192ul);
}

KTEST(file_table, last_reference_releases_through_task_work) {
  ktest::ramfs_mount m;
  dentry* d = d_alloc_name(m.root(), "f");
  KEXPECT_EQ(m.dir()->i_op->create(m.dir(), d, 0644, false), 0);
  d_rehash(d);
  path p = {mntget(m.mnt), d};  // the file takes over these references
  releases = 0;
  atomic_inc(&d->d_inode->i_writecount);
  file* f = alloc_file(&p, FM_READ | FM_WRITE, &counting_fops);
  KASSERT(!IS_ERR(f));
  KEXPECT(f->f_inode == d->d_inode);
  KEXPECT_EQ(mnt_want_write(m.mnt), 0);  // the file's write access counts
  mnt_drop_write(m.mnt);
  KEXPECT_EQ(sb_prepare_remount_readonly(m.sb()), -EBUSY);
  get_file(f);
  // As a user task: the release waits for the task's work.
  task_struct* cur = get_current();
  u32 flags = cur->flags;
  cur->flags &= ~TASK_F_KTHREAD;
  fput(f);
  fput(f);
  cur->flags = flags;
  KEXPECT_EQ(releases, 0);
  task_work_run();
  KEXPECT_EQ(releases, 1);
  KEXPECT_EQ(atomic_read(&d->d_inode->i_writecount), 0);
  KEXPECT_EQ(sb_prepare_remount_readonly(m.sb()), 0);
  m.sb()->s_readonly_remount = 0;

  file* never = get_empty_filp();
  KASSERT(!IS_ERR(never));
  put_filp(never);  // no release sequence for a file that was never opened
  KEXPECT_EQ(releases, 1);
  simple_unlink(m.dir(), d);
  d_delete(d);
}

KTEST(file_table, forced_read_only_takes_write_mode_away) {
  ktest::ramfs_mount m;
  dentry* d = d_alloc_name(m.root(), "w");
  KEXPECT_EQ(m.dir()->i_op->create(m.dir(), d, 0644, false), 0);
  d_rehash(d);
  path p = {mntget(m.mnt), d};
  atomic_inc(&d->d_inode->i_writecount);
  file* f = alloc_file(&p, FM_READ | FM_WRITE, &counting_fops);
  file_sb_list_add(f, m.sb());
  mark_files_ro(m.sb());
  KEXPECT(!(f->f_mode & FM_WRITE));
  KEXPECT_EQ(sb_prepare_remount_readonly(m.sb()), 0);
  m.sb()->s_readonly_remount = 0;
  atomic_dec_return(&d->d_inode->i_writecount);
  __fput_sync(f);  // the test runs as a kernel thread
  simple_unlink(m.dir(), d);
  d_delete(d);
}

}  // namespace
}  // namespace zelvo
