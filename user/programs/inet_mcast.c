/* IPv4 multicast as programs see it.
 *   members: over lo a socket joins a group and receives what another sends
 *     to it; a socket that opted out of groups it has not joined gets
 *     nothing; the membership errors (twice on one interface, a unicast
 *     group, an unknown interface, one membership too many, leaving a group
 *     not joined); after the leave the group's datagrams reach nobody.
 *   filters: source filters over lo: an INCLUDE {S1} socket hears only S1,
 *     an EXCLUDE {S1} socket everyone but S1; the source options' errors;
 *     whole filters set and read back (short answers give the full count);
 *     removing the last INCLUDE source leaves the group.
 *   nic_loop IFINDEX: a group on an Ethernet device; the sender's own copy
 *     comes back to a member on this host unless multicast loop is off.
 *
 * Usage: inet_mcast CASE [IFINDEX]. Prints "CASE: ok", or one "FAIL" line
 * per failed check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  EAGAIN = 11, EINVAL = 22, ENODEV = 19, EADDRINUSE = 125, EADDRNOTAVAIL = 126, ENOBUFS = 132,
  AF_INET = 2, SOCK_DGRAM = 1, SOL_IP = 0, SOL_SOCKET = 0xFFFF, SO_REUSEADDR = 0x0004, SO_RCVTIMEO = 0x1006,
  IP_MULTICAST_IF = 32, IP_MULTICAST_LOOP = 34, IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36,
  IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39, IP_DROP_SOURCE_MEMBERSHIP = 40,
  IP_MSFILTER = 41, MCAST_JOIN_GROUP = 42, MCAST_BLOCK_SOURCE = 43, MCAST_JOIN_SOURCE_GROUP = 46,
  MCAST_MSFILTER = 48, IP_MULTICAST_ALL = 49, MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1,
  MSG_DONTWAIT = 0x40, PORT = 5500, LO_INDEX = 1,
};

struct ip_mreqn { unsigned group, address; int ifindex; };
struct timeval { long sec, usec; };

#define GROUP htonl(0xEF010203) /* 239.1.2.3 */

static long setopt(int fd, int level, int opt, const void* v, int len) {
  return sys6(SYS_setsockopt, fd, level, opt, (long)v, len, 0);
}

/* Source requests: by interface address, and by index with 128-byte
 * socket addresses (group_source_req). */
struct ip_mreq_source { unsigned group, iface, source; };
struct storage { struct sockaddr_in in; unsigned char pad[112]; };
struct group_req { int ifindex; struct storage group; };
struct group_source_req { int ifindex; struct storage group, source; };
struct ip_msfilter { unsigned group, iface, fmode, numsrc, src[5]; };
struct group_filter { int ifindex; struct storage group; unsigned fmode, numsrc; struct storage src[2]; };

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

#define S1 htonl(0x7F000002) /* 127.0.0.2 */
#define S2 htonl(0x7F000003)

/* A socket that sends from one source address. */
static int sender_from(unsigned source) {
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  struct sockaddr_in self = in_addr(0);
  self.addr = source;
  rt_expect_eq("bind sender", sys6(SYS_bind, fd, (long)&self, 16, 0, 0, 0), 0);
  unsigned lo = LOOPBACK;
  setopt(fd, SOL_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  return fd;
}

static long source_opt(int fd, int opt, unsigned source) {
  struct ip_mreq_source m = {GROUP, LOOPBACK, source};
  return setopt(fd, SOL_IP, opt, &m, sizeof m);
}

static struct storage in_storage(unsigned addr) {
  struct storage st;
  memset(&st, 0, sizeof st);
  st.in.family = AF_INET;
  st.in.addr = addr;
  return st;
}

static void source_filters(void) {
  int inc = receiver(), exc = receiver(), whole = receiver();
  int from1 = sender_from(S1), from2 = sender_from(S2);
  int zero = 0;  /* whole hears only the groups it joins */
  rt_expect_eq("multicast all off", setopt(whole, SOL_IP, IP_MULTICAST_ALL, &zero, sizeof zero), 0);

  /* INCLUDE {S1} by address; EXCLUDE {S1} by index. */
  rt_expect_eq("add source membership", source_opt(inc, IP_ADD_SOURCE_MEMBERSHIP, S1), 0);
  struct group_req gr = {LO_INDEX, in_storage(GROUP)};
  rt_expect_eq("join by index", setopt(exc, SOL_IP, MCAST_JOIN_GROUP, &gr, sizeof gr), 0);
  struct group_source_req gsr = {LO_INDEX, in_storage(GROUP), in_storage(S1)};
  rt_expect_eq("block by index", setopt(exc, SOL_IP, MCAST_BLOCK_SOURCE, &gsr, sizeof gsr), 0);

  char buf[8];
  send_group(from1, "from1");
  rt_expect_eq("include hears S1", take(inc, buf, 1), 5);
  rt_expect_eq("exclude blocks S1", take(exc, buf, 0), -EAGAIN);
  send_group(from2, "from2");
  rt_expect_eq("exclude hears S2", take(exc, buf, 1), 5);
  rt_expect_eq("S2 data", memcmp(buf, "from2", 5), 0);
  rt_expect_eq("include ignores S2", take(inc, buf, 0), -EAGAIN);

  /* Errors of the source calls. */
  struct { long got, want; const char* what; } errs[] = {
    {source_opt(inc, IP_ADD_SOURCE_MEMBERSHIP, S1), -EADDRNOTAVAIL, "duplicate source"},
    {source_opt(inc, IP_BLOCK_SOURCE, S2), -EINVAL, "other mode of a non-empty filter"},
    {source_opt(inc, IP_DROP_SOURCE_MEMBERSHIP, S2), -EADDRNOTAVAIL, "dropping an unlisted source"},
    {source_opt(whole, IP_BLOCK_SOURCE, S1), -EINVAL, "blocking without membership"},
    {setopt(inc, SOL_IP, IP_BLOCK_SOURCE, &gsr, 8), -EINVAL, "short source request"},
  };
  for (unsigned i = 0; i < sizeof errs / sizeof errs[0]; i++) rt_expect_eq(errs[i].what, errs[i].got, errs[i].want);
  gsr.source.in.family = 0;
  rt_expect_eq("source of no family", setopt(exc, SOL_IP, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof gsr),
               -EADDRNOTAVAIL);
  /* Ten sources one by one, not eleven. */
  for (unsigned i = 1; i < 10; i++)
    rt_expect_eq("more sources", source_opt(inc, IP_ADD_SOURCE_MEMBERSHIP, htonl(0x0A000000 + i)), 0);
  rt_expect_eq("eleventh source", source_opt(inc, IP_ADD_SOURCE_MEMBERSHIP, htonl(0x0A0000FF)), -ENOBUFS);

  /* A whole filter of five sources, read back with room for two. */
  rt_expect_eq("join whole", join(whole, IP_ADD_MEMBERSHIP, GROUP, 0, LO_INDEX), 0);
  struct ip_msfilter f = {GROUP, LOOPBACK, MCAST_EXCLUDE, 5, {S1, S2, htonl(0x0A000001), htonl(0x0A000002), 7}};
  rt_expect_eq("set filter", setopt(whole, SOL_IP, IP_MSFILTER, &f, sizeof f), 0);
  struct ip_msfilter got;
  memset(&got, 0xEE, sizeof got);
  got.group = GROUP;
  got.iface = LOOPBACK;
  got.numsrc = 2;
  int len = sizeof got;
  rt_expect_eq("get filter", sys6(SYS_getsockopt, whole, SOL_IP, IP_MSFILTER, (long)&got, (long)&len, 0), 0);
  rt_expect_eq("answer size", len, 16 + 4 * 2);
  rt_expect_eq("full count", got.numsrc, 5);
  rt_expect_eq("mode", got.fmode, MCAST_EXCLUDE);
  rt_expect_eq("first sources", got.src[0] == S1 && got.src[1] == S2, 1);
  rt_expect_eq("rest untouched", got.src[2], 0xEEEEEEEEu);
  struct group_filter gf;
  memset(&gf, 0, sizeof gf);
  gf.ifindex = LO_INDEX;
  gf.group = in_storage(GROUP);
  gf.numsrc = 1;
  len = sizeof gf;
  rt_expect_eq("get group filter", sys6(SYS_getsockopt, whole, SOL_IP, MCAST_MSFILTER, (long)&gf, (long)&len, 0), 0);
  rt_expect_eq("group filter size", len, 140 + 128);
  rt_expect_eq("group filter count", gf.numsrc, 5);
  rt_expect_eq("group filter source", gf.src[0].in.family == AF_INET && gf.src[0].in.addr == S1, 1);
  send_group(from1, "again");
  rt_expect_eq("delivered meanwhile", take(inc, buf, 1), 5);
  rt_expect_eq("whole filter blocks S1", take(whole, buf, 0), -EAGAIN);
  f.numsrc = 0x40000000;
  rt_expect_eq("absurd count", setopt(whole, SOL_IP, IP_MSFILTER, &f, sizeof f), -ENOBUFS);
  f.numsrc = 5;
  rt_expect_eq("count beyond the record", setopt(whole, SOL_IP, IP_MSFILTER, &f, 20), -EINVAL);
  /* An empty INCLUDE filter leaves the group. */
  f.fmode = MCAST_INCLUDE;
  f.numsrc = 0;
  rt_expect_eq("empty include", setopt(whole, SOL_IP, IP_MSFILTER, &f, 16), 0);
  rt_expect_eq("left by filter", join(whole, IP_DROP_MEMBERSHIP, GROUP, 0, LO_INDEX), -EADDRNOTAVAIL);

  /* Dropping the last INCLUDE source leaves the group too. */
  for (unsigned i = 1; i < 10; i++) source_opt(inc, IP_DROP_SOURCE_MEMBERSHIP, htonl(0x0A000000 + i));
  rt_expect_eq("drop last source", source_opt(inc, IP_DROP_SOURCE_MEMBERSHIP, S1), 0);
  rt_expect_eq("left by last source", join(inc, IP_DROP_MEMBERSHIP, GROUP, 0, LO_INDEX), -EADDRNOTAVAIL);
  rt_expect_eq("unblock", source_opt(exc, IP_UNBLOCK_SOURCE, S1), 0);
  send_group(from1, "open!");
  rt_expect_eq("unblocked hears S1", take(exc, buf, 1), 5);
  int fds[] = {inc, exc, whole, from1, from2};
  for (unsigned i = 0; i < 5; i++) sys6(SYS_close, fds[i], 0, 0, 0, 0, 0);
}

static int parse_int(const char* s) {
  int v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

/* The group on an Ethernet device: the wire gets the datagram, this host
 * a copy, unless the sender switched multicast loop off. */
static void nic_loop(int ifindex) {
  int member = receiver();
  rt_expect_eq("join on the device", join(member, IP_ADD_MEMBERSHIP, GROUP, 0, ifindex), 0);
  int sender = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  struct ip_mreqn out = {0, 0, ifindex};
  rt_expect_eq("multicast if by index", setopt(sender, SOL_IP, IP_MULTICAST_IF, &out, sizeof out), 0);
  char buf[8];
  send_group(sender, "loop1");
  rt_expect_eq("copy comes back", take(member, buf, 1), 5);
  rt_expect_eq("copy data", memcmp(buf, "loop1", 5), 0);
  int zero = 0;
  rt_expect_eq("loop off", setopt(sender, SOL_IP, IP_MULTICAST_LOOP, &zero, sizeof zero), 0);
  send_group(sender, "loop2");
  int looping = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  setopt(looping, SOL_IP, IP_MULTICAST_IF, &out, sizeof out);
  send_group(looping, "loop3");
  rt_expect_eq("next copy", take(member, buf, 1), 5);
  rt_expect_eq("no copy without loop", memcmp(buf, "loop3", 5), 0);
  sys6(SYS_close, member, 0, 0, 0, 0, 0);
  sys6(SYS_close, sender, 0, 0, 0, 0, 0);
  sys6(SYS_close, looping, 0, 0, 0, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "members")) members();
  else if (rt_streq(c, "filters")) source_filters();
  else if (rt_streq(c, "nic_loop") && argc > 2) nic_loop(parse_int(argv[2]));
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
