// Splice between TCP sockets on lo and pipes, seen from a MIPS program:
// every case of user/programs/sock_splice.c, with no TCP sock left over.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>

#include "../fs/ktest_user.h"
#include "ipv4/ktest_inet.h"
#include "ipv4/ktest_tcp_user.h"

namespace zelvo {
namespace {

KTEST(socket_user, splice_with_tcp) {
  ktest::inet_up();
  ktest::tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  int inuse, orphans, tw, alloc;
  long mem;
  tcp_sockstat(&inuse, &orphans, &tw, &alloc, &mem);
  const int alloc_before = alloc;
  const char* const cases[] = {"to_pipe", "relay", "urgent", "errors"};
  for (const char* name : cases) ktest::run_program("sock_splice", name);
  ktest::run_program("tcp_stream", "sleep", "61");
  tcp_sockstat(&inuse, &orphans, &tw, &alloc, &mem);
  KEXPECT_EQ(tw, 0);
  KEXPECT_EQ(alloc, alloc_before);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
