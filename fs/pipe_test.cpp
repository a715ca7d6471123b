// Pipes and FIFOs through their system calls: capacity and non-blocking
// limits, merging of small writes and packet mode, end of file, EPIPE with
// SIGPIPE, readers and writers sleeping until the other side acts, the
// size commands, readiness, and the FIFO open rules.
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../kernel/ktest_sysctl.h"
#include "ktest_fds.h"

namespace zelvo {
namespace {

using namespace ktest;

constexpr u32 FIONREAD = 0x467F;

// A kmalloc'd buffer (in simulated RAM, so it passes as a user address).
struct kbuf {
  u8* p;
  explicit kbuf(size_t n) : p(static_cast<u8*>(kzalloc(n, GFP_KERNEL))) {}
  ~kbuf() { kfree(p); }
  kbuf(const kbuf&) = delete;
  kbuf& operator=(const kbuf&) = delete;
};

KTEST(pipe, fills_to_sixteen_pages_then_would_block) {
  fds_fixture fx;
  test_pipe p(O_NONBLOCK);
  KASSERT_EQ(p.err, 0);
  KEXPECT_EQ(p.r(), 0);
  KEXPECT_EQ(p.w(), 1);
  kbuf data(65537), back(65537);
  for (u32 i = 0; i < 65537; i++) data.p[i] = static_cast<u8>(i * 7);
  // One byte more than the ring holds: a short count, then EAGAIN.
  KEXPECT_EQ(write_bytes(p.w(), data.p, 65537), 65536);
  KEXPECT_EQ(write_bytes(p.w(), data.p, 1), -EAGAIN);
  KEXPECT_EQ(poll_now(p.w(), POLLOUT), 0);
  KEXPECT_EQ(read_bytes(p.r(), back.p, 65537), 65536);
  KEXPECT_EQ(memcmp(back.p, data.p, 65536), 0);
  KEXPECT_EQ(read_bytes(p.r(), back.p, 1), -EAGAIN);
}

KTEST(pipe, small_writes_merge_unless_packets) {
  fds_fixture fx;
  struct {
    u32 flags;
    s32 first_read;
  } cases[] = {{0, 200}, {O_DIRECT, 10}};
  for (auto& c : cases) {
    test_pipe p(c.flags | O_NONBLOCK);
    KASSERT_EQ(p.err, 0);
    char buf[300];
    memset(buf, 'x', sizeof buf);
    memcpy(buf, "0123456789", 10);
    KEXPECT_EQ(write_bytes(p.w(), buf, 10), 10);
    KEXPECT_EQ(write_bytes(p.w(), buf, 90), 90);
    KEXPECT_EQ(write_bytes(p.w(), buf, 100), 100);
    s32 queued = 0;
    KEXPECT_EQ(pipe_ioctl(file_of(p.r()), FIONREAD, uaddr(&queued)), 0);
    KEXPECT_EQ(queued, 200);
    KEXPECT_EQ(pipe_ioctl(file_of(p.r()), 0x5401, uaddr(&queued)), -ENOIOCTLCMD);
    // A packet is read whole; a short read drops the rest of it.
    KEXPECT_EQ(read_bytes(p.r(), buf, sizeof buf), c.first_read);
    KEXPECT_EQ(memcmp(buf, "0123456789", 10), 0);
    if (c.flags & O_DIRECT) {
      KEXPECT_EQ(read_bytes(p.r(), buf, 5), 5);
      KEXPECT_EQ(read_bytes(p.r(), buf, sizeof buf), 100);
    }
    close_fd(p.r());
    close_fd(p.w());
  }
}

KTEST(pipe, reads_at_end_of_file_and_writes_without_readers) {
  fds_fixture fx;
  char buf[8] = "abc";
  test_pipe p;
  KASSERT_EQ(p.err, 0);
  KEXPECT_EQ(write_bytes(p.w(), buf, 3), 3);
  KEXPECT_EQ(close_fd(p.w()), 0);
  // The data left are still read; then end of file, even when blocking.
  KEXPECT_EQ(read_bytes(p.r(), buf, sizeof buf), 3);
  KEXPECT_EQ(read_bytes(p.r(), buf, sizeof buf), 0);
  KEXPECT_EQ(poll_now(p.r(), POLLIN), static_cast<s32>(POLLHUP));

  test_pipe q;
  KASSERT_EQ(q.err, 0);
  KEXPECT_EQ(close_fd(q.r()), 0);
  KEXPECT_EQ(poll_now(q.w(), POLLOUT), static_cast<s32>(POLLOUT | POLLERR));
  KASSERT(run_with_fds([&] {
    catch_signal(SIGPIPE);
    char c = 'x';
    KEXPECT_EQ(write_bytes(q.w(), &c, 1), -EPIPE);
    siginfo info;
    KEXPECT_EQ(take(&info), SIGPIPE);
  }));
  // The wrong end answers EBADF.
  test_pipe e;
  KEXPECT_EQ(write_bytes(e.r(), buf, 1), -EBADF);
  KEXPECT_EQ(read_bytes(e.w(), buf, 1), -EBADF);
}

KTEST(pipe, pipe2_refuses_bad_flags_and_addresses) {
  fds_fixture fx;
  int fd[2] = {-1, -1};
  KEXPECT_EQ(sys_pipe2(uaddr(fd), 0x1), -EINVAL);
  set_fs(USER_DS);
  KEXPECT_EQ(sys_pipe2(uaddr(fd), 0), -EFAULT);  // kernel memory named by a user caller
  set_fs(KERNEL_DS);
  // Nothing was installed: the next pipe gets the lowest numbers.
  KEXPECT_EQ(sys_pipe2(uaddr(fd), O_CLOEXEC), 0);
  KEXPECT_EQ(fd[0], 0);
  KEXPECT_EQ(fd[1], 1);
  KEXPECT(get_close_on_exec(0));
  KEXPECT((file_of(0)->f_flags & O_ACCMODE) == O_RDONLY);
  KEXPECT((file_of(1)->f_flags & O_ACCMODE) == O_WRONLY);
  // Its name as /proc shows descriptor links.
  char name[64];
  dentry* d = file_of(0)->f_path.dentry;
  char* s = d->d_op->d_dname(d, name, sizeof name);
  char want[32];
  snprintf(want, sizeof want, "pipe:[%lu]", static_cast<unsigned long>(d->d_inode->i_ino));
  KEXPECT_STREQ(s, want);
}

KTEST(pipe, readers_and_writers_sleep_until_the_other_side_acts) {
  fds_fixture fx;
  test_pipe p;
  KASSERT_EQ(p.err, 0);
  // A blocking reader wakes when data come.
  int round = 0;
  char got[16] = "";
  char hello[8] = "hello";
  KEXPECT(run_with_fds([&] { KEXPECT_EQ(read_bytes(p.r(), got, sizeof got), 5); }, 1000, [&] {
    if (++round == 3) write_bytes(p.w(), hello, 5);
  }));
  KEXPECT_STREQ(got, "hello");
  KEXPECT(round >= 3);

  // A blocking writer of more than the ring holds writes what fits, sleeps,
  // and finishes once the reader drains.
  kbuf big(70000), sink(4096);
  s32 drained = 0;
  file_of(p.r())->f_flags |= O_NONBLOCK;
  // Page-sized reads: a reader that asks for more would wait for the
  // sleeping writer's rest.
  KEXPECT(run_with_fds([&] { KEXPECT_EQ(write_bytes(p.w(), big.p, 70000), 70000); }, 1000, [&] {
    s32 n = read_bytes(p.r(), sink.p, 4096);
    if (n > 0) drained += n;
  }));
  for (s32 n; (n = read_bytes(p.r(), sink.p, 4096)) > 0;) drained += n;
  KEXPECT_EQ(drained, 70000);
}

KTEST(pipe, size_commands_round_to_powers_of_two_pages) {
  fds_fixture fx;
  test_pipe p(O_NONBLOCK);
  KASSERT_EQ(p.err, 0);
  file* f = file_of(p.r());
  struct {
    u32 size;
    long result;
  } cases[] = {{5000, 8192}, {0, 4096}, {65536, 65536}, {0x80000001u, -EINVAL}, {0x7FFFFFFFu, -EPERM}};
  {
    // Past the limit only the resource capability may go.
    cred* c = prepare_creds();
    c->cap_effective = CAP_EMPTY_SET;
    const cred* old = override_creds(c);
    for (auto& tc : cases) KEXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, tc.size), tc.result);
    revert_creds(old);
    put_cred(c);
  }
  KEXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, 2 * pipe_max_size), static_cast<long>(2 * pipe_max_size));
  KEXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, 65536), 65536);
  KEXPECT_EQ(pipe_fcntl(f, F_GETPIPE_SZ, 0), 65536);
  KEXPECT_EQ(pipe_fcntl(f, 1030, 0), -EINVAL);

  // Shrinking keeps the queued data in order; below them it is refused.
  kbuf data(3 * 4096 + 10), buf(4096);
  for (u32 i = 0; i < 3 * 4096 + 10; i++) data.p[i] = static_cast<u8>(i / 4096 + 1);
  KEXPECT_EQ(write_bytes(p.w(), data.p, 4096), 4096);
  KEXPECT_EQ(read_bytes(p.r(), buf.p, 4096), 4096);  // the ring now starts at slot 1
  KEXPECT_EQ(write_bytes(p.w(), data.p, 3 * 4096 + 10), 3 * 4096 + 10);
  KEXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, 8192), -EBUSY);
  KEXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, 16384), 16384);
  for (u8 page = 1; page <= 4; page++) {
    KEXPECT_EQ(read_bytes(p.r(), buf.p, 4096), page < 4 ? 4096 : 10);
    KEXPECT_EQ(buf.p[0], page);
  }
}

KTEST(pipe, max_size_row_rounds_and_refuses_less_than_a_page) {
  ctl_table* row;
  ctl_table_header* head = sysctl_lookup_path("fs", &row);
  if (IS_ERR(head)) sysctl_init();
  else sysctl_head_finish(head);
  u32 saved = pipe_max_size;
  char buf[8] = "5000";
  KEXPECT_EQ(file_io("fs/pipe-max-size", buf, 4, 1), 4);
  KEXPECT_EQ(pipe_max_size, 8192u);
  char small[8] = "100";
  KEXPECT_EQ(file_io("fs/pipe-max-size", small, 3, 1), -EINVAL);
  KEXPECT_EQ(pipe_max_size, 8192u);
  pipe_max_size = saved;
}

KTEST(pipe, fifo_openers_meet_and_the_last_close_frees_the_data) {
  fds_fixture fx;
  ktest::ramfs_mount m;
  rooted_at root{m.mnt};
  kernel_args args;
  u32 name = args("/f");
  KASSERT_EQ(sys_mknod(name, S_IFIFO | 0600, 0), 0);
  // Without a reader, a non-blocking writer is refused.
  KEXPECT_EQ(sys_open(name, O_WRONLY | O_NONBLOCK, 0), -ENXIO);
  s32 r = sys_open(name, O_RDONLY | O_NONBLOCK, 0);
  KASSERT(r >= 0);
  // No writer has come and gone: no hang-up yet.
  KEXPECT_EQ(poll_now(r, POLLIN), 0);
  s32 w = sys_open(name, O_WRONLY | O_NONBLOCK, 0);
  KASSERT(w >= 0);
  char buf[8] = "data";
  KEXPECT_EQ(write_bytes(w, buf, 4), 4);
  KEXPECT_EQ(close_fd(w), 0);
  KEXPECT_EQ(poll_now(r, POLLIN), static_cast<s32>(POLLIN | POLLHUP));
  inode* fifo = file_inode(file_of(r));
  KEXPECT(fifo->i_pipe);
  KEXPECT_EQ(close_fd(r), 0);
  // The pipe went with its last opener, and its data with it.
  KEXPECT(!fifo->i_pipe);
  s32 rw = sys_open(name, O_RDWR | O_NONBLOCK, 0);
  KASSERT(rw >= 0);
  KEXPECT_EQ(read_bytes(rw, buf, sizeof buf), -EAGAIN);
  KEXPECT_EQ(close_fd(rw), 0);
}

KTEST(pipe, blocking_fifo_opener_waits_for_its_partner) {
  fds_fixture fx;
  ktest::ramfs_mount m;
  rooted_at root{m.mnt};
  kernel_args args;
  u32 name = args("/f");
  KASSERT_EQ(sys_mknod(name, S_IFIFO | 0600, 0), 0);
  s32 w = -1;
  int round = 0;
  s32 r = -1;
  KEXPECT(run_with_fds([&] { w = sys_open(name, O_WRONLY, 0); }, 1000, [&] {
    if (++round == 3) r = sys_open(name, O_RDONLY | O_NONBLOCK, 0);
  }));
  KEXPECT(r >= 0);
  KEXPECT(w >= 0);
  KEXPECT(round >= 3);
  close_fd(r);
}

}  // namespace
}  // namespace zelvo
