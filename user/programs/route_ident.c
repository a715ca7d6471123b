/* IP identification per destination host: datagrams sent alternately to
 * 127.0.0.1 and 127.0.0.2 are captured by a raw UDP socket, and each
 * destination's identifications count up by one on their own.
 *
 * Usage: route_ident. lo must be up with 127.0.0.1/8. Prints
 * "route_ident: ok", or one "FAIL" line per failed check. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum { AF_INET = 2, SOCK_DGRAM = 1, SOCK_RAW = 3, IPPROTO_UDP = 17, SOL_SOCKET = 0xFFFF, SO_RCVTIMEO = 0x1006 };

struct sockaddr_in { unsigned short family, port; unsigned addr; unsigned char zero[8]; };
struct timeval { long sec, usec; };

static unsigned htonl(unsigned v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }
static unsigned short htons(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
static long sys6(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }

int main(void) {
  int raw = (int)sys6(SYS_socket, AF_INET, SOCK_RAW, IPPROTO_UDP, 0, 0, 0);
  int udp = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  /* A receiver on the port, so that no port-unreachable error (which
   * would take an identification of its own) goes back. */
  int sink = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  struct sockaddr_in any = {AF_INET, htons(5009), 0, {0}};
  rt_expect(raw >= 0 && udp >= 0 && sink >= 0, "sockets", raw);
  rt_expect_eq("bind", sys6(SYS_bind, sink, (long)&any, sizeof any, 0, 0, 0), 0);
  struct timeval tv = {2, 0};
  sys6(SYS_setsockopt, raw, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof tv, 0);
  const unsigned dest[2] = {htonl(0x7F000001), htonl(0x7F000002)};
  for (int i = 0; i < 6; ++i) {
    struct sockaddr_in to = {AF_INET, htons(5009), dest[i & 1], {0}};
    rt_expect_eq("send", sys6(SYS_sendto, udp, (long)"id", 2, 0, (long)&to, sizeof to), 2);
  }
  unsigned ids[2][3];
  int count[2] = {0, 0};
  for (int i = 0; i < 6; ++i) {
    unsigned char buf[64];
    long n = sys6(SYS_recvfrom, raw, (long)buf, sizeof buf, 0, 0, 0);
    rt_expect(n == 20 + 8 + 2, "captured length", n);
    if (n != 30) break;
    unsigned daddr;
    memcpy(&daddr, buf + 16, 4);
    int d = daddr == dest[1];
    rt_expect(d || daddr == dest[0], "destination", (long)daddr);
    if (count[d] < 3) ids[d][count[d]++] = (unsigned)(buf[4] << 8 | buf[5]);
  }
  rt_expect(count[0] == 3 && count[1] == 3, "captured per destination", count[0] * 10 + count[1]);
  for (int d = 0; d < 2 && count[d] == 3; ++d)
    for (int i = 1; i < 3; ++i) rt_expect_eq("next id", ids[d][i], (ids[d][i - 1] + 1) & 0xFFFF ? (ids[d][i - 1] + 1) & 0xFFFF : 1);
  sys6(SYS_close, raw, 0, 0, 0, 0, 0);
  sys6(SYS_close, udp, 0, 0, 0, 0, 0);
  sys6(SYS_close, sink, 0, 0, 0, 0, 0);
  if (!rt_failures) rt_puts("route_ident: ok\n");
  return rt_failures;
}
