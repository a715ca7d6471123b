// eventfd through its system calls and its kernel interface: semaphore
// mode, the limits of the counter, saturation by kernel users, readiness,
// and a reader sleeping until a writer adds.
#include <zelvo/errno.h>
#include <zelvo/eventfd.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "ktest_fds.h"

namespace zelvo {
namespace {

using namespace ktest;

s32 put64(int fd, u64 v, u32 len = 8) {
  u64 buf[2] = {v, 0};
  return write_bytes(fd, buf, len);
}

KTEST(eventfd, semaphore_mode_hands_out_one_at_a_time) {
  fds_fixture fx;
  s32 fd = sys_eventfd2(3, EFD_SEMAPHORE | EFD_NONBLOCK);
  KASSERT(fd >= 0);
  u64 v = 0;
  for (int i = 0; i < 3; i++) {
    KEXPECT_EQ(read_bytes(fd, &v, 8), 8);
    KEXPECT_EQ(v, 1u);
  }
  KEXPECT_EQ(read_bytes(fd, &v, 8), -EAGAIN);
  // Without semaphore mode a read takes everything.
  s32 all = sys_eventfd(5);
  KASSERT(all >= 0);
  KEXPECT_EQ(put64(all, 7), 8);
  KEXPECT_EQ(read_bytes(all, &v, 8), 8);
  KEXPECT_EQ(v, 12u);
  char name[64];
  KEXPECT_STREQ(link_name(all, name, sizeof name), "anon_inode:[eventfd]");
}

KTEST(eventfd, counter_stops_short_of_all_ones) {
  fds_fixture fx;
  s32 fd = sys_eventfd2(0, EFD_NONBLOCK);
  KASSERT(fd >= 0);
  KEXPECT_EQ(poll_now(fd), static_cast<s32>(POLLOUT));
  KEXPECT_EQ(put64(fd, ~0ull - 1), 8);
  KEXPECT_EQ(put64(fd, 1), -EAGAIN);
  KEXPECT_EQ(put64(fd, ~0ull), -EINVAL);
  KEXPECT_EQ(put64(fd, 1, 4), -EINVAL);
  // Zero fits while the count is not saturated.
  KEXPECT_EQ(put64(fd, 0), 8);
  KEXPECT_EQ(poll_now(fd), static_cast<s32>(POLLIN));
  u64 v[2] = {0, 0};
  KEXPECT_EQ(read_bytes(fd, v, 4), -EINVAL);
  KEXPECT_EQ(read_bytes(fd, v, 16), 8);
  KEXPECT_EQ(v[0], ~0ull - 1);

  // A kernel user saturates it at all ones: readable and in error, never
  // writable.
  eventfd_ctx* ctx = eventfd_ctx_fdget(fd);
  KASSERT(!IS_ERR(ctx));
  KEXPECT_EQ(eventfd_signal(ctx, 5), 5u);
  KEXPECT_EQ(eventfd_signal(ctx, ~0ull), ~0ull - 5);
  KEXPECT_EQ(poll_now(fd), static_cast<s32>(POLLIN | POLLERR));
  eventfd_ctx_put(ctx);

  test_pipe p;
  KEXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(p.r())), -EINVAL);
  KEXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(30)), -EBADF);
  // Bad flags give back the descriptor reserved first.
  KEXPECT_EQ(sys_eventfd2(0, 0x2), -EINVAL);
  s32 next = sys_eventfd(0);
  KEXPECT_EQ(next, p.w() + 1);
}

KTEST(eventfd, reader_sleeps_until_a_writer_adds) {
  fds_fixture fx;
  s32 fd = sys_eventfd(0);
  KASSERT(fd >= 0);
  u64 got = 0;
  int round = 0;
  KEXPECT(run_with_fds([&] { KEXPECT_EQ(read_bytes(fd, &got, 8), 8); }, 1000, [&] {
    if (++round == 3) put64(fd, 42);
  }));
  KEXPECT(round >= 3);
  KEXPECT_EQ(got, 42u);
}

}  // namespace
}  // namespace zelvo
