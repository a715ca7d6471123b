// select, poll and their signal-mask forms through the system calls, with
// pipes as the files that become ready: the masks reported, the bad
// descriptors, sleeping until data or the time-out, the remaining time
// written back, the restart after a signal, and the wake-up filter.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/signal_calls.h>
#include <zelvo/string.h>

#include "ktest_fds.h"

namespace zelvo {
namespace {

using namespace ktest;

struct pollfd_rec {
  s32 fd;
  s16 events, revents;
};

KTEST(poll, reports_masks_nval_and_ignores_negative_descriptors) {
  fds_fixture fx;
  ktest::ramfs_mount m;
  test_pipe p(O_NONBLOCK);
  KASSERT_EQ(p.err, 0);
  char c = 'x';
  KEXPECT_EQ(write_bytes(p.w(), &c, 1), 1);
  // A file whose operations have no poll slot is always ready.
  file* plain = open_test_file(m.mnt, "plain", FM_READ | FM_WRITE);
  s32 plain_fd = get_unused_fd();
  fd_install(static_cast<u32>(plain_fd), plain);
  test_pipe hup;
  close_fd(hup.w());
  pollfd_rec fds[] = {
      {p.r(), static_cast<s16>(POLLIN | POLLOUT), -1},
      {p.w(), static_cast<s16>(POLLIN | POLLOUT), -1},
      {-5, static_cast<s16>(POLLIN), -1},
      {40, static_cast<s16>(POLLIN), -1},
      {plain_fd, static_cast<s16>(0xffff), -1},
      // Hang-up and error are reported though not asked for.
      {hup.r(), 0, -1},
  };
  KEXPECT_EQ(sys_poll(uaddr(fds), 6, 0), 5);
  KEXPECT_EQ(fds[0].revents, static_cast<s16>(POLLIN));
  KEXPECT_EQ(fds[1].revents, static_cast<s16>(POLLOUT));
  KEXPECT_EQ(fds[2].revents, 0);
  KEXPECT_EQ(fds[3].revents, static_cast<s16>(POLLNVAL));
  KEXPECT_EQ(fds[4].revents, static_cast<s16>(DEFAULT_POLLMASK));
  KEXPECT_EQ(fds[5].revents, static_cast<s16>(POLLHUP));
  // Only the returned-events fields are written.
  KEXPECT_EQ(fds[2].fd, -5);

  KEXPECT_EQ(sys_poll(uaddr(fds), rlimit(RLIMIT_NOFILE) + 1, 0), -EINVAL);
  set_fs(USER_DS);
  KEXPECT_EQ(sys_poll(uaddr(fds), 4, 0), -EFAULT);
  set_fs(KERNEL_DS);
}

KTEST(poll, sleeps_until_data_then_reports_them) {
  fds_fixture fx;
  test_pipe p;
  KASSERT_EQ(p.err, 0);
  pollfd_rec fd = {p.r(), static_cast<s16>(POLLIN), 0};
  int round = 0;
  char c = 'x';
  KEXPECT(run_with_fds([&] { KEXPECT_EQ(sys_poll(uaddr(&fd), 1, -1), 1); }, 1000, [&] {
    if (++round == 3) write_bytes(p.w(), &c, 1);
  }));
  KEXPECT(round >= 3);
  KEXPECT_EQ(fd.revents, static_cast<s16>(POLLIN));
}

KTEST(poll, signal_restarts_with_the_same_end) {
  fds_fixture fx;
  task_struct* sleeper = nullptr;
  s32 ret = 0;
  restart_block saved = {};
  int round = 0;
  KEXPECT(run_with_fds(
      [&] {
        catch_signal(SIGUSR1);
        sleeper = get_current();
        ret = sys_poll(0, 0, -1);
        saved = current_thread_info()->restart_block;
        siginfo info;
        take(&info);
      },
      1000,
      [&] {
        if (++round == 3) send_sig(SIGUSR1, sleeper, 0);
      }));
  KEXPECT_EQ(ret, -ERESTART_RESTARTBLOCK);
  KEXPECT(saved.fn == do_restart_poll);
  KEXPECT_EQ(saved.poll.has_timeout, 0);
  KEXPECT_EQ(saved.poll.nfds, 0u);
}

KTEST(poll, wake_ups_without_a_wanted_event_leave_the_poller_asleep) {
  fds_fixture fx;
  test_pipe p;
  KASSERT_EQ(p.err, 0);
  file* f = file_of(p.r());
  s32 count = atomic_read(&f->f_count);
  waitqueue_head q;
  init_waitqueue_head(&q);
  poll_waiters w;
  poll_initwait(&w);
  // More queues than the inline entries: the rest go on an extra page.
  w.pt._key = POLLIN;
  for (int i = 0; i < N_INLINE_POLL_ENTRIES + 3; i++) poll_wait(f, &q, &w.pt);
  KEXPECT_EQ(atomic_read(&f->f_count), count + N_INLINE_POLL_ENTRIES + 3);
  KEXPECT(w.table != nullptr);
  __wake_up(&q, TASK_NORMAL, 0, poll_to_key(POLLOUT));
  KEXPECT_EQ(w.triggered, 0);
  __wake_up(&q, TASK_NORMAL, 0, poll_to_key(POLLIN | POLLRDNORM));
  KEXPECT_EQ(w.triggered, 1);
  poll_freewait(&w);
  KEXPECT(!waitqueue_active(&q));
  KEXPECT_EQ(atomic_read(&f->f_count), count);
}

KTEST(select, counts_each_ready_set_and_refuses_closed_descriptors) {
  fds_fixture fx;
  ktest::ramfs_mount m;
  test_pipe a(O_NONBLOCK), b(O_NONBLOCK);
  KASSERT_EQ(a.err, 0);
  char c = 'x';
  KEXPECT_EQ(write_bytes(a.w(), &c, 1), 1);
  // A file without a poll slot is ready both ways and counts twice.
  s32 plain = get_unused_fd();
  fd_install(static_cast<u32>(plain), open_test_file(m.mnt, "plain", FM_READ | FM_WRITE));
  u32 in[2] = {1u << plain | 1u << b.r(), 0}, out[2] = {1u << plain | 1u << b.w(), 0}, ex[2] = {1u << plain, 0};
  timeval tv = {5, 0};
  KEXPECT_EQ(sys_select(64, uaddr(in), uaddr(out), uaddr(ex), uaddr(&tv)), 3);
  KEXPECT_EQ(in[0], 1u << plain);
  KEXPECT_EQ(out[0], 1u << plain | 1u << b.w());
  KEXPECT_EQ(ex[0], 0u);
  // It returned at once: nearly all the time is left.
  KEXPECT(tv.tv_sec == 4 || tv.tv_sec == 5);

  // A closed descriptor fails the call even though another is ready.
  in[0] = 1u << a.r() | 1u << 20;
  KEXPECT_EQ(sys_select(21, uaddr(in), 0, 0, 0), -EBADF);
  // Bits past the table's capacity are never looked at.
  in[0] = 1u << a.r();
  in[1] = 0xffffffffu;
  u32 cap = files_fdtable(get_current()->files)->max_fds;
  KEXPECT_EQ(cap, 32u);
  KEXPECT_EQ(sys_select(64, uaddr(in), 0, 0, 0), 1);
  KEXPECT_EQ(sys_select(-1, 0, 0, 0, 0), -EINVAL);

  // A zero time-out polls once and leaves the timeval alone.
  in[0] = 1u << b.r();
  tv = {0, 0};
  KEXPECT_EQ(sys_select(32, uaddr(in), 0, 0, uaddr(&tv)), 0);
  KEXPECT_EQ(in[0], 0u);
  tv = {-1, 0};
  KEXPECT_EQ(sys_select(32, uaddr(in), 0, 0, uaddr(&tv)), -EINVAL);
  tv = {0, -1};
  KEXPECT_EQ(sys_select(32, uaddr(in), 0, 0, uaddr(&tv)), -EINVAL);
}

KTEST(select, sleeps_out_its_time_out_and_writes_back_what_is_left) {
  timers_fixture clock;
  fds_fixture fx;
  struct {
    u32 personality;
    s32 usec_after;
  } cases[] = {{0, 0}, {0x04000000, 10000}};
  for (auto& c : cases) {
    timeval tv = {0, 10000};
    s32 ret = 1;
    KEXPECT(run_with_fds(
        [&] {
          get_current()->personality = c.personality;
          ret = sys_select(0, 0, 0, 0, uaddr(&tv));
        },
        1000, [] { ticks(1); }));
    KEXPECT_EQ(ret, 0);
    KEXPECT_EQ(tv.tv_sec, 0);
    KEXPECT_EQ(tv.tv_usec, c.usec_after);
  }
}

KTEST(ppoll, checks_its_mask_and_time_out) {
  fds_fixture fx;
  sigset_t set;
  sigemptyset(&set);
  timespec ts = {0, 0};
  KEXPECT_EQ(sys_ppoll(0, 0, uaddr(&ts), uaddr(&set), 8), -EINVAL);
  ts = {-1, 0};
  KEXPECT_EQ(sys_ppoll(0, 0, uaddr(&ts), 0, 0), -EINVAL);
  // A temporary mask that did not end in a signal is taken back at once.
  sigset_t before = get_current()->blocked;
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGKILL);
  ts = {0, 0};
  KEXPECT_EQ(sys_ppoll(0, 0, uaddr(&ts), uaddr(&set), 16), 0);
  KEXPECT_EQ(memcmp(&get_current()->blocked, &before, sizeof before), 0);
  struct {
    u32 set, size;
  } sig = {uaddr(&set), 16};
  KEXPECT_EQ(sys_pselect6(0, 0, 0, 0, uaddr(&ts), uaddr(&sig)), 0);
  KEXPECT_EQ(memcmp(&get_current()->blocked, &before, sizeof before), 0);
}

}  // namespace
}  // namespace zelvo
