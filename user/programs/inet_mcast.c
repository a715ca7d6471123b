/* IPv4 multicast over lo as programs see it: a socket joins a group and
 * receives what another sends to it; a socket that opted out of groups it
 * has not joined gets nothing; the membership errors (twice on one
 * interface, a unicast group, an unknown interface, one membership too
 * many, leaving a group not joined); after the leave the group's datagrams
 * reach nobody.
 *
 * Usage: inet_mcast CASE, with lo up. Prints "CASE: ok", or one "FAIL"
 * line per failed check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  EAGAIN = 11, EINVAL = 22, ENODEV = 19, EADDRINUSE = 125, EADDRNOTAVAIL = 126, ENOBUFS = 132,
  AF_INET = 2, SOCK_DGRAM = 1, SOL_IP = 0, SOL_SOCKET = 0xFFFF, SO_REUSEADDR = 0x0004, SO_RCVTIMEO = 0x1006,
  IP_MULTICAST_IF = 32, IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36, IP_MULTICAST_ALL = 49,
  MSG_DONTWAIT = 0x40, PORT = 5500, LO_INDEX = 1,
};

struct ip_mreqn { unsigned group, address; int ifindex; };
struct timeval { long sec, usec; };

#define GROUP htonl(0xEF010203) /* 239.1.2.3 */

static long setopt(int fd, int level, int opt, const void* v, int len) {
  return sys6(SYS_setsockopt, fd, level, opt, (long)v, len, 0);
}

static int receiver(void) {
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  int one = 1;
  setopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in any = in_addr(PORT);
  any.addr = 0;
  rt_expect_eq("bind receiver", sys6(SYS_bind, fd, (long)&any, 16, 0, 0, 0), 0);
  struct timeval tv = {1, 0};
  setopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

static long join(int fd, int opt, unsigned group, unsigned address, int ifindex) {
  struct ip_mreqn m = {group, address, ifindex};
  return setopt(fd, SOL_IP, opt, &m, sizeof m);
}

static void send_group(int fd, const char* msg) {
  struct sockaddr_in to = in_addr(PORT);
  to.addr = GROUP;
  rt_expect_eq("send", sys6(SYS_sendto, fd, (long)msg, 5, 0, (long)&to, 16), 5);
}

/* The next datagram, or the error; waiting only when asked to. */
static long take(int fd, char* buf, int wait) {
  memset(buf, 0, 8);
  return sys6(SYS_recvfrom, fd, (long)buf, 8, wait ? 0 : MSG_DONTWAIT, 0, 0);
}

static void members(void) {
  int member = receiver(), opted_out = receiver(), bystander = receiver();
  int zero = 0;
  rt_expect_eq("multicast all off", setopt(opted_out, SOL_IP, IP_MULTICAST_ALL, &zero, sizeof zero), 0);
  /* Joined by the local address (as ip_mreq, 8 bytes) and by index. */
  struct { unsigned group, address; } mreq = {GROUP, LOOPBACK};
  rt_expect_eq("join", setopt(member, SOL_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
  rt_expect_eq("join again", join(member, IP_ADD_MEMBERSHIP, GROUP, 0, LO_INDEX), -EADDRINUSE);
  rt_expect_eq("unicast group", join(member, IP_ADD_MEMBERSHIP, LOOPBACK, 0, LO_INDEX), -EINVAL);
  rt_expect_eq("no such device", join(member, IP_ADD_MEMBERSHIP, GROUP, 0, 999), -ENODEV);
  rt_expect_eq("short request", setopt(member, SOL_IP, IP_ADD_MEMBERSHIP, &mreq, 4), -EINVAL);

  int sender = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  unsigned lo = LOOPBACK;
  rt_expect_eq("multicast if", setopt(sender, SOL_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
  send_group(sender, "hello");
  char buf[8];
  rt_expect_eq("member receives", take(member, buf, 1), 5);
  rt_expect_eq("member data", memcmp(buf, "hello", 5), 0);
  rt_expect_eq("bystander receives", take(bystander, buf, 1), 5);
  rt_expect_eq("opted out gets nothing", take(opted_out, buf, 0), -EAGAIN);

  /* Twenty memberships per socket. */
  for (unsigned i = 1; i < 20; i++)
    rt_expect_eq("more groups", join(member, IP_ADD_MEMBERSHIP, htonl(0xEF020000 + i), 0, LO_INDEX), 0);
  rt_expect_eq("one too many", join(member, IP_ADD_MEMBERSHIP, htonl(0xEF020000 + 20), 0, LO_INDEX), -ENOBUFS);

  rt_expect_eq("leave", join(member, IP_DROP_MEMBERSHIP, GROUP, 0, LO_INDEX), 0);
  rt_expect_eq("leave again", join(member, IP_DROP_MEMBERSHIP, GROUP, 0, LO_INDEX), -EADDRNOTAVAIL);
  /* Nobody here is a member any more: the device refuses the group. */
  send_group(sender, "again");
  rt_expect_eq("member left", take(member, buf, 0), -EAGAIN);
  rt_expect_eq("bystander left out", take(bystander, buf, 0), -EAGAIN);
  sys6(SYS_close, member, 0, 0, 0, 0, 0);
  sys6(SYS_close, opted_out, 0, 0, 0, 0, 0);
  sys6(SYS_close, bystander, 0, 0, 0, 0, 0);
  sys6(SYS_close, sender, 0, 0, 0, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "members")) members();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
