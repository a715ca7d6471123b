// Test support for the descriptor kinds without a name (pipes, epoll, the
// event, signal and timer descriptors): their internal file systems up, a
// private descriptor table, kernel buffers passed as user addresses, and
// the test clock for time-outs.
#pragma once

#include "../kernel/time/posix_timers_ktest.h"
#include "ktest_vfs.h"

#include <asm/uaccess.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/eventpoll.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/pipe.h>
#include <zelvo/poll.h>
#include <zelvo/open_calls.h>
#include <zelvo/read_write.h>
#include <zelvo/task_work.h>

namespace zelvo::ktest {

// What start-up's level-5 initcalls set up for these files.
inline void pipes_up() {
  tasks_up();
  if (!sigqueue_cachep) signals_init();
  ramfs_type();
  if (!get_fs_type("pipefs")) init_pipe_fs();
  if (!get_fs_type("anon_inodefs")) anon_inode_init();
  static bool epoll_made;
  if (!epoll_made) {
    eventpoll_init();
    epoll_made = true;
  }
}

// A descriptor table of the test's own, the kernel's address limit (so
// kernel buffers pass as user addresses) and pipefs, for the object's life.
struct fds_fixture {
  // Start-up's threads are made before the test turns into a user task.
  bool up = (pipes_up(), true);
  own_files files;
  u32 saved_fs;
  fds_fixture() : saved_fs(get_fs()) { set_fs(KERNEL_DS); }
  ~fds_fixture() { set_fs(saved_fs); }
  fds_fixture(const fds_fixture&) = delete;
  fds_fixture& operator=(const fds_fixture&) = delete;
};

// A new pipe: fd[0] reads, fd[1] writes.
struct test_pipe {
  int fd[2] = {-1, -1};
  explicit test_pipe(u32 flags = 0) { err = sys_pipe2(uaddr(fd), flags); }
  int err;
  int r() const { return fd[0]; }
  int w() const { return fd[1]; }
};

inline s32 write_bytes(int fd, const void* buf, u32 n) { return sys_write(static_cast<u32>(fd), uaddr(buf), n); }
inline s32 read_bytes(int fd, void* buf, u32 n) { return sys_read(static_cast<u32>(fd), uaddr(buf), n); }
// Closes fd; a last reference is released at once, as on the way back to
// user mode.
inline s32 close_fd(int fd) {
  s32 ret = sys_close(static_cast<u32>(fd));
  task_work_run();
  return ret;
}

// The returned events of one descriptor after a poll that does not wait.
inline s32 poll_now(int fd, s16 events = static_cast<s16>(POLLIN | POLLOUT | POLLPRI)) {
  struct {
    s32 fd;
    s16 events, revents;
  } p = {fd, events, 0};
  s32 n = sys_poll(uaddr(&p), 1, 0);
  return n < 0 ? n : p.revents;
}

// run_in_thread for a test that holds its own descriptor table: the thread
// starts as a kernel thread with a copy of the table, and the files it
// still held at its exit are released before this returns.
template <typename Body, typename... A> bool run_with_fds(Body body, A... args) {
  task_struct* cur = get_current();
  files_struct* shared = cur->files;
  bool was_kthread = cur->flags & TASK_F_KTHREAD;
  cur->flags |= TASK_F_KTHREAD;
  auto in_thread = [&] {
    // Runs as a user task would, so that its last references go through
    // its task work; its copy of the table gives way to the test's own.
    task_struct* t = get_current();
    t->flags &= ~TASK_F_KTHREAD;
    body();
    files_struct* copy = t->files;
    atomic_inc(&shared->count);
    t->files = shared;
    put_files_struct(copy);
    task_work_run();
    t->flags |= TASK_F_KTHREAD;
  };
  bool ok = run_in_thread(in_thread, args...);
  if (!was_kthread) cur->flags &= ~TASK_F_KTHREAD;
  return ok;
}

inline file* file_of(int fd) { return get_current()->files->fdt->fd[fd]; }

// The name a descriptor's /proc link shows.
inline const char* link_name(int fd, char* buf, int len) {
  dentry* d = file_of(fd)->f_path.dentry;
  return d->d_op->d_dname(d, buf, len);
}

}  // namespace zelvo::ktest
