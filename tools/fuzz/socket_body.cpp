// The kernel side of the socket fuzzers.
//
// "fuzz_cmsg": each input is the control data of one message sent on a
// Unix datagram socket pair whose two descriptors are 3 and 4 (so that
// SCM_RIGHTS may pass them, themselves included); the receiver takes every
// message with a control buffer, the descriptors it gets are closed, and
// whatever ended in flight is collected when the pair is closed. Hostile
// control data must come back as an error, never crash or leak.
#include <asm/uaccess.h>
#include <zelvo/fdtable.h>
#include <zelvo/ktest.h>
#include <zelvo/net/af_unix.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../net/ktest_net.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 4096;
constexpr u32 CONTROL = 1024;
constexpr int MAX_FD = 64;

void drain(socket* sock, u8* control) {
  u8 data[16];
  for (int i = 0; i < 8; ++i) {
    msghdr r = {};
    r.msg_control_user = __user_copy_kaddr(control);
    r.msg_controllen = CONTROL;
    kvec riov = {data, sizeof data};
    if (kernel_recvmsg(sock, &r, &riov, 1, sizeof data, MSG_DONTWAIT) < 0) break;
  }
}

void cmsg_one(const u8* in, u32 len) {
  socket* pair[2] = {};
  if (sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &pair[0])) return;
  if (sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &pair[1]) || pair[0]->ops->socketpair(pair[0], pair[1])) {
    sock_release(pair[0]);
    if (pair[1]) sock_release(pair[1]);
    return;
  }
  int fd0 = sock_map_fd(pair[0], 0);
  int fd1 = sock_map_fd(pair[1], 0);
  // Kernel buffers live in simulated RAM, where the copy routines reach.
  u8* control = static_cast<u8*>(kmalloc(CONTROL + len, GFP_KERNEL));
  u8* copy = control + CONTROL;
  memcpy(copy, in, len);
  msghdr m = {};
  m.msg_control = copy;
  m.msg_controllen = len;
  m.msg_flags = MSG_DONTWAIT;
  u8 byte = 'x';
  kvec iov = {&byte, 1};
  kernel_sendmsg(pair[0], &m, &iov, 1, 1);
  drain(pair[1], control);
  kfree(control);
  // Descriptors the receiver got, and the pair itself.
  for (int fd = 0; fd < MAX_FD; ++fd)
    if (fd > 2) sys_close(static_cast<u32>(fd));
  (void)fd0;
  (void)fd1;
}

template <typename Body> void serve(Body body) {
  ktest::net_up();
  af_unix_init();
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    body(in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace

KTEST(fuzz_cmsg, control_data) { serve(cmsg_one); }

}  // namespace zelvo
