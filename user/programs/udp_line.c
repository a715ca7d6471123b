/* One datagram, sent or received, for the network checks on the root
 * image (its BusyBox nc has no UDP mode).
 *
 * Usage: udp_line -l PORT SECONDS [GROUP]
 *                                   waits up to SECONDS for a datagram to
 *                                   PORT (any address) and prints it; exits
 *                                   1 when none came. With GROUP (an IPv4
 *                                   multicast address) the socket joins it
 *                                   first, on the interface the routes pick,
 *                                   and says "joined GROUP"
 *        udp_line ADDR PORT TEXT    sends TEXT and a newline to ADDR:PORT */
#include "eth_net.h"

enum { SOL_IP = 0, IP_ADD_MEMBERSHIP = 35 };

struct ip_mreqn { unsigned group, address; int ifindex; };

int main(int argc, char** argv) {
  int listen = argc >= 2 && argv[1][0] == '-' && argv[1][1] == 'l' && !argv[1][2];
  if (argc != 4 && !(listen && argc == 5)) {
    rt_puts("usage: udp_line -l PORT SECONDS [GROUP] | udp_line ADDR PORT TEXT\n");
    return 2;
  }
  long fd = sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  if (fd < 0) return 1;
  if (listen) {
    struct sockaddr_in me = at(0, (unsigned short)number(argv[2]));
    if (sys6(SYS_bind, fd, (long)&me, sizeof me, 0, 0, 0) < 0) {
      rt_puts("udp_line: bind failed\n");
      return 1;
    }
    if (argc == 5) {
      struct ip_mreqn m = {dotted(argv[4]), 0, 0};
      if (sys6(SYS_setsockopt, fd, SOL_IP, IP_ADD_MEMBERSHIP, (long)&m, sizeof m, 0) < 0) {
        rt_puts("udp_line: cannot join the group\n");
        return 1;
      }
      rt_puts("joined ");
      rt_puts(argv[4]);
      rt_puts("\n");
    }
    struct pollfd p = {(int)fd, POLLIN, 0};
    if (sys6(SYS_poll, (long)&p, 1, (long)number(argv[3]) * 1000, 0, 0, 0) <= 0) {
      rt_puts("udp_line: nothing came\n");
      return 1;
    }
    static char buf[2048];
    long n = sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
    if (n < 0) return 1;
    sys6(SYS_write, 1, (long)buf, n, 0, 0, 0);
    return 0;
  }
  static char line[1024];
  unsigned n = 0;
  for (const char* s = argv[3]; *s && n < sizeof line - 1; ++s) line[n++] = *s;
  line[n++] = '\n';
  struct sockaddr_in to = at(dotted(argv[1]), (unsigned short)number(argv[2]));
  return sys6(SYS_sendto, fd, (long)line, n, 0, (long)&to, sizeof to) == (long)n ? 0 : 1;
}
