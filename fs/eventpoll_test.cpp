// epoll through its system calls, with pipes as targets: the control
// errors, level- and edge-triggered and one-shot reporting, hang-up
// reported unasked, loops and deep nesting refused, items leaving with
// their file, an epoll file's own readiness, a waiter woken by data, the
// fdinfo texts, and hooks let go when a queue's owner frees it.
#include <zelvo/errno.h>
#include <zelvo/eventfd.h>
#include <zelvo/eventpoll.h>
#include <zelvo/ktest.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signalfd.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>

#include "ktest_fds.h"

namespace zelvo {
namespace {

using namespace ktest;

s32 ctl(s32 ep, s32 op, s32 fd, u32 events = POLLIN, u64 data = 0) {
  epoll_event ev = {events, 0, data};
  return sys_epoll_ctl(ep, op, fd, uaddr(&ev));
}

// Waits without sleeping; the number of events, the first in *first.
s32 wait_now(s32 ep, epoll_event* first = nullptr, s32 max = 4) {
  epoll_event evs[4];
  memset(evs, 0, sizeof evs);
  s32 n = sys_epoll_wait(ep, uaddr(evs), max, 0);
  if (first) *first = evs[0];
  return n;
}

KTEST(epoll, control_errors) {
  fds_fixture fx;
  ktest::ramfs_mount m;
  KEXPECT_EQ(sys_epoll_create1(0x1), -EINVAL);
  KEXPECT_EQ(sys_epoll_create(0), -EINVAL);
  s32 ep = sys_epoll_create(1);
  KASSERT(ep >= 0);
  test_pipe p;
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, p.r()), 0);
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, p.r()), -EEXIST);
  // The same file under a second descriptor is a second item.
  s32 dup = sys_dup(static_cast<u32>(p.r()));
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, dup), 0);
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, p.w()), -ENOENT);
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_MOD, p.w()), -ENOENT);
  KEXPECT_EQ(ctl(ep, 4, p.r()), -EINVAL);
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, ep), -EINVAL);
  KEXPECT_EQ(ctl(p.r(), EPOLL_CTL_ADD, p.w()), -EINVAL);
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, 30), -EBADF);
  KEXPECT_EQ(ctl(30, EPOLL_CTL_ADD, p.r()), -EBADF);
  s32 plain = get_unused_fd();
  fd_install(static_cast<u32>(plain), open_test_file(m.mnt, "plain"));
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, plain), -EPERM);
  KEXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_DEL, dup, 0), 0);
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, dup), -ENOENT);

  epoll_event evs[1];
  KEXPECT_EQ(sys_epoll_wait(ep, uaddr(evs), 0, 0), -EINVAL);
  KEXPECT_EQ(sys_epoll_wait(ep, uaddr(evs), 0x8000000, 0), -EINVAL);
  KEXPECT_EQ(sys_epoll_wait(p.r(), uaddr(evs), 1, 0), -EINVAL);
  set_fs(USER_DS);
  KEXPECT_EQ(sys_epoll_wait(ep, uaddr(evs), 1, 0), -EFAULT);
  set_fs(KERNEL_DS);
  char name[64];
  KEXPECT_STREQ(link_name(ep, name, sizeof name), "anon_inode:[eventpoll]");
}

KTEST(epoll, level_edge_and_one_shot_reporting) {
  fds_fixture fx;
  struct {
    u32 mode;
    s32 second_wait;   // after the first report, nothing new written
    s32 after_write;   // after one more write
  } cases[] = {{0, 1, 1}, {EPOLLET, 0, 1}, {EPOLLONESHOT, 0, 0}};
  for (auto& c : cases) {
    s32 ep = sys_epoll_create1(EPOLL_CLOEXEC);
    KASSERT(ep >= 0);
    test_pipe p(O_NONBLOCK);
    char x = 'x';
    KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, p.r(), POLLIN | c.mode, 0x1122334455667788ull), 0);
    KEXPECT_EQ(wait_now(ep), 0);
    KEXPECT_EQ(write_bytes(p.w(), &x, 1), 1);
    epoll_event ev;
    KEXPECT_EQ(wait_now(ep, &ev), 1);
    KEXPECT_EQ(ev.events, POLLIN);
    KEXPECT_EQ(ev.data, 0x1122334455667788ull);
    KEXPECT_EQ(wait_now(ep), c.second_wait);
    KEXPECT_EQ(write_bytes(p.w(), &x, 1), 1);
    KEXPECT_EQ(wait_now(ep), c.after_write);
    if (c.mode == EPOLLONESHOT) {
      // Silent, but still registered: a modification re-arms it.
      KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, p.r()), -EEXIST);
      KEXPECT_EQ(ctl(ep, EPOLL_CTL_MOD, p.r(), POLLIN), 0);
      KEXPECT_EQ(wait_now(ep), 1);
    }
    // Drained, nothing is reported any more (stale ready items drop out).
    char buf[8];
    KEXPECT_EQ(read_bytes(p.r(), buf, sizeof buf), 2);
    KEXPECT_EQ(wait_now(ep), 0);
    close_fd(ep);
    close_fd(p.r());
    close_fd(p.w());
  }
}

KTEST(epoll, reports_hang_up_unasked_and_drops_items_with_their_file) {
  fds_fixture fx;
  s32 ep = sys_epoll_create1(0);
  test_pipe p;
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, p.r(), POLLIN), 0);
  close_fd(p.w());
  epoll_event ev;
  KEXPECT_EQ(wait_now(ep, &ev), 1);
  KEXPECT_EQ(ev.events, POLLHUP);
  // The last close of the watched file takes its item out of the instance.
  close_fd(p.r());
  task_work_run();
  test_pipe q;
  KEXPECT_EQ(q.r(), p.r());
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_MOD, q.r()), -ENOENT);
  KEXPECT_EQ(wait_now(ep), 0);
}

KTEST(epoll, refuses_loops_and_deep_nesting) {
  fds_fixture fx;
  s32 eps[7];
  for (s32& e : eps) e = sys_epoll_create1(0);
  KEXPECT_EQ(ctl(eps[0], EPOLL_CTL_ADD, eps[1]), 0);
  KEXPECT_EQ(ctl(eps[1], EPOLL_CTL_ADD, eps[0]), -ELOOP);
  KEXPECT_EQ(ctl(eps[0], EPOLL_CTL_DEL, eps[1]), 0);
  // A chain built from the bottom: six instances nest, a seventh on top
  // would make the check descend past the limit.
  for (int i = 5; i >= 1; i--) KEXPECT_EQ(ctl(eps[i], EPOLL_CTL_ADD, eps[i + 1]), 0);
  KEXPECT_EQ(ctl(eps[0], EPOLL_CTL_ADD, eps[1]), -ELOOP);
  // A cycle through the chain is refused too.
  KEXPECT_EQ(ctl(eps[6], EPOLL_CTL_ADD, eps[3]), -ELOOP);
}

KTEST(epoll, epoll_file_is_readable_when_an_item_is_ready) {
  fds_fixture fx;
  s32 inner = sys_epoll_create1(0);
  s32 outer = sys_epoll_create1(0);
  test_pipe p(O_NONBLOCK);
  KEXPECT_EQ(ctl(inner, EPOLL_CTL_ADD, p.r()), 0);
  KEXPECT_EQ(ctl(outer, EPOLL_CTL_ADD, inner), 0);
  KEXPECT_EQ(poll_now(inner, POLLIN), 0);
  char x = 'x';
  KEXPECT_EQ(write_bytes(p.w(), &x, 1), 1);
  KEXPECT_EQ(poll_now(inner, POLLIN), static_cast<s32>(POLLIN));
  epoll_event ev;
  KEXPECT_EQ(wait_now(outer, &ev), 1);
  KEXPECT_EQ(ev.events, POLLIN);
  // Drained: the stale item leaves, and the epoll file is not readable.
  KEXPECT_EQ(read_bytes(p.r(), &x, 1), 1);
  KEXPECT_EQ(poll_now(inner, POLLIN), 0);
}

KTEST(epoll, waiter_sleeps_until_an_item_is_ready) {
  fds_fixture fx;
  s32 ep = sys_epoll_create1(0);
  test_pipe p;
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, p.r(), POLLIN, 7), 0);
  epoll_event ev = {0, 0, 0};
  s32 n = 0;
  int round = 0;
  char x = 'x';
  KEXPECT(run_with_fds([&] { n = sys_epoll_wait(ep, uaddr(&ev), 1, -1); }, 1000, [&] {
    if (++round == 3) write_bytes(p.w(), &x, 1);
  }));
  KEXPECT_EQ(n, 1);
  KEXPECT_EQ(ev.data, 7u);
  KEXPECT(round >= 3);
}

// The fdinfo text of a descriptor, as /proc shows it.
struct fdinfo {
  char buf[256];
  seq_file m;
  explicit fdinfo(int fd) : buf(), m() {
    m.buf = buf;
    m.size = sizeof buf;
    file* f = file_of(fd);
    f->f_op->show_fdinfo(&m, f);
    buf[m.count < sizeof buf ? m.count : sizeof buf - 1] = 0;
  }
};

KTEST(epoll, fdinfo_lists_items_in_tree_order) {
  fds_fixture fx;
  s32 ep = sys_epoll_create1(0);
  test_pipe p;
  s32 second = sys_dup(static_cast<u32>(p.r()));
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, second, POLLIN | EPOLLET, 0xab), 0);
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, p.r(), POLLIN, 0x1234567890ull), 0);
  // One file under two descriptors: ordered by descriptor.
  KEXPECT_STREQ(fdinfo(ep).buf,
                "tfd:        1 events:       19 data:       1234567890\n"
                "tfd:        3 events: 80000019 data:               ab\n");
  s32 efd = sys_eventfd(0x2a);
  KEXPECT_STREQ(fdinfo(efd).buf, "eventfd-count:               2a\n");
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  sigaddset(&mask, 40);
  s32 sfd = sys_signalfd(-1, uaddr(&mask), sizeof mask);
  KEXPECT_STREQ(fdinfo(sfd).buf, "sigmask:\t00000000000000000000008000008000\n");
}

KTEST(epoll, hooks_let_go_of_a_queue_whose_owner_frees_it) {
  fds_fixture fx;
  s32 ep = sys_epoll_create1(0);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  s32 sfd = sys_signalfd(-1, uaddr(&mask), sizeof mask);
  KASSERT(sfd >= 0);
  waitqueue_head* q = &get_current()->sighand->signalfd_wqh;
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, sfd), 0);
  KEXPECT(waitqueue_active(q));
  // The handler table's teardown unlinks the hook; removing the item
  // later does not touch the queue again.
  signalfd_cleanup(get_current()->sighand);
  KEXPECT(!waitqueue_active(q));
  KEXPECT_EQ(wait_now(ep), 0);
  KEXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, sfd), 0);
}

// ppoll and epoll_pwait interrupted by a signal keep their temporary mask
// until the handler has run; the old one is saved for the return.
KTEST(epoll, interrupted_waits_keep_their_temporary_mask) {
  fds_fixture fx;
  s32 ep = sys_epoll_create1(0);
  for (int which = 0; which < 2; which++) {
    task_struct* sleeper = nullptr;
    s32 ret = 0;
    bool restore = false, usr1_saved = false, usr1_blocked = true;
    int round = 0;
    KEXPECT(run_with_fds(
        [&] {
          catch_signal(SIGUSR1);
          sigset_t blocked;
          sigemptyset(&blocked);
          sigaddset(&blocked, SIGUSR1);
          sigprocmask(SIG_BLOCK, &blocked, nullptr);
          sigset_t during;
          sigemptyset(&during);
          __atomic_store_n(&sleeper, get_current(), __ATOMIC_RELEASE);
          epoll_event ev;
          ret = which ? sys_epoll_pwait(ep, uaddr(&ev), 1, -1, uaddr(&during), sizeof during)
                      : sys_ppoll(0, 0, 0, uaddr(&during), sizeof during);
          task_struct* t = get_current();
          restore = test_ti_thread_flag(task_thread_info(t), TIF_RESTORE_SIGMASK);
          usr1_saved = sigismember(&t->saved_sigmask, SIGUSR1);
          usr1_blocked = sigismember(&t->blocked, SIGUSR1);
          clear_ti_thread_flag(task_thread_info(t), TIF_RESTORE_SIGMASK);
          siginfo info;
          take(&info);
        },
        1000,
        [&] {
          task_struct* t = __atomic_load_n(&sleeper, __ATOMIC_ACQUIRE);
          if (t && ++round == 3) send_sig(SIGUSR1, t, 0);
        }));
    KEXPECT_EQ(ret, which ? -EINTR : -ERESTARTNOHAND);
    KEXPECT(restore);
    KEXPECT(usr1_saved);
    KEXPECT(!usr1_blocked);
  }
}

}  // namespace
}  // namespace zelvo
