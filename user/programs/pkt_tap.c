/* The transmit taps seen from packet sockets on lo: every frame that leaves
 * lo is shown to the all-protocol sockets as outgoing before it comes back
 * in as received, except to the socket that sent it, which sees only its
 * frame coming back. Frames that another device sends are not shown.
 *
 * Prints "pkt_tap: ok" or one "FAIL" line per failed check; the exit
 * status is the number of failures. lo is brought up and down again. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  AF_PACKET = 17, SOCK_RAW = 3, SOCK_DGRAM = 1, MSG_DONTWAIT = 0x40, EAGAIN = 11,
  SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, IFF_UP = 1,
  ETH_P_ALL = 0x0300, /* 0x0003 in network order */
  PROTO = 0xb588,     /* 0x88b5 in network order */
  PACKET_HOST = 0, PACKET_OUTGOING = 4, LO = 1, FRAME = 60,
};

struct sockaddr_ll { unsigned short family, protocol; int ifindex; unsigned short hatype; unsigned char pkttype, halen; unsigned char addr[8]; };
struct ifreq { char name[16]; union { short flags; char raw[16]; } u; };

static int psock(int type, int proto) { return (int)rt_sys3(SYS_socket, AF_PACKET, type, proto); }
static long bind_ll(int fd, int ifindex, int proto) {
  struct sockaddr_ll a = {AF_PACKET, (unsigned short)proto, ifindex, 0, 0, 0, {0}};
  return rt_sys3(SYS_bind, fd, (long)&a, sizeof a);
}
static void set_lo(int up) {
  int fd = psock(SOCK_DGRAM, 0);
  struct ifreq r;
  memset(&r, 0, sizeof r);
  memcpy(r.name, "lo", 3);
  rt_sys3(SYS_ioctl, fd, SIOCGIFFLAGS, (long)&r);
  r.u.flags = up ? (r.u.flags | IFF_UP) : (r.u.flags & ~IFF_UP);
  rt_sys3(SYS_ioctl, fd, SIOCSIFFLAGS, (long)&r);
  rt_sys3(SYS_close, fd, 0, 0);
}
/* The next frame queued on fd (without waiting) and its packet type; the
 * length, or the negative error. */
static long next_frame(int fd, unsigned char* buf, int* pkttype) {
  struct sockaddr_ll from;
  int fromlen = sizeof from;
  memset(&from, 0xee, sizeof from);
  long n = rt_syscall(SYS_recvfrom, fd, (long)buf, FRAME + 8, MSG_DONTWAIT, (long)&from, (long)&fromlen);
  *pkttype = from.pkttype;
  if (n >= 0) rt_expect_eq("arrival interface", from.ifindex, LO);
  return n;
}

int main(void) {
  set_lo(1);
  int tap = psock(SOCK_RAW, ETH_P_ALL);
  int sender = psock(SOCK_RAW, ETH_P_ALL);
  int proto_only = psock(SOCK_RAW, PROTO);
  rt_expect(tap >= 0 && sender >= 0 && proto_only >= 0, "sockets", tap);
  rt_expect_eq("bind tap", bind_ll(tap, LO, ETH_P_ALL), 0);
  rt_expect_eq("bind sender", bind_ll(sender, LO, ETH_P_ALL), 0);
  rt_expect_eq("bind proto", bind_ll(proto_only, LO, PROTO), 0);

  unsigned char frame[FRAME];
  for (int i = 0; i < FRAME; ++i) frame[i] = (unsigned char)(i * 7 + 1);
  memset(frame, 0, 12);           /* lo's addresses are zero */
  frame[12] = 0x88, frame[13] = 0xb5;
  struct sockaddr_ll to = {AF_PACKET, PROTO, LO, 0, 0, 6, {0}};
  rt_expect_eq("send", rt_syscall(SYS_sendto, sender, (long)frame, FRAME, 0, (long)&to, sizeof to), FRAME);

  struct {
    const char* what;
    int* fd;
    int types[3]; /* packet types in arrival order, -1 for "nothing more" */
  } expected[] = {
      {"tap", &tap, {PACKET_OUTGOING, PACKET_HOST, -1}},
      {"sender", &sender, {PACKET_HOST, -1, -1}},
      {"protocol socket", &proto_only, {PACKET_HOST, -1, -1}},
  };
  for (unsigned e = 0; e < sizeof expected / sizeof expected[0]; ++e) {
    for (int k = 0; k < 3; ++k) {
      unsigned char buf[FRAME + 8];
      int type = -2;
      long n = next_frame(*expected[e].fd, buf, &type);
      if (expected[e].types[k] < 0) {
        rt_expect(n == -EAGAIN, expected[e].what, n);
        break;
      }
      rt_expect(n == FRAME, expected[e].what, n);
      rt_expect(type == expected[e].types[k], expected[e].what, type);
      rt_expect(n == FRAME && !memcmp(buf, frame, FRAME), "frame bytes", e);
    }
  }
  rt_sys3(SYS_close, tap, 0, 0);
  rt_sys3(SYS_close, sender, 0, 0);
  rt_sys3(SYS_close, proto_only, 0, 0);
  set_lo(0);
  if (!rt_failures) rt_puts("pkt_tap: ok\n");
  return rt_failures;
}
