/* Packet sockets on lo as a program sees them: raw and datagram sockets
 * bound to a protocol and the device, the device-name interface, filters,
 * statistics and auxiliary data, receive rings of versions 1 to 3 (frozen
 * and timed-out blocks, frames cut to their block), the transmit ring,
 * fanout over two sockets (hashed, and joining IPv4 fragments first),
 * memberships, and hostile ring requests and
 * options. "capture" prints what a version-3 ring captured on lo, for tshark. Frames are raw Ethernet frames of a local protocol number.
 *
 * Usage: packet_sockets CASE. Prints "CASE: ok" or one "FAIL" line per
 * failed check; the exit status is the number of failures. lo is brought
 * up for the case and down again. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  ENOENT = 2, ENXIO = 6, EAGAIN = 11, EBUSY = 16, ENODEV = 19, EINVAL = 22, ENOSPC = 28, EMSGSIZE = 97,
  ENOPROTOOPT = 99, ESOCKTNOSUPPORT = 121, EOPNOTSUPP = 122, EADDRNOTAVAIL = 126, ENETDOWN = 127, EALREADY = 149,
  AF_PACKET = 17, SOCK_DGRAM = 1, SOCK_RAW = 3, SOCK_RDM = 4, SOCK_PACKET = 10, SOL_SOCKET = 0xFFFF,
  SOL_PACKET = 263, SO_RCVBUF = 0x1002, SO_ATTACH_FILTER = 26, SO_RCVTIMEO = 0x1006,
  PACKET_ADD_MEMBERSHIP = 1, PACKET_DROP_MEMBERSHIP = 2, PACKET_RX_RING = 5, PACKET_STATISTICS = 6,
  PACKET_COPY_THRESH = 7, PACKET_AUXDATA = 8, PACKET_VERSION = 10, PACKET_HDRLEN = 11, PACKET_RESERVE = 12,
  PACKET_TX_RING = 13, PACKET_LOSS = 14, PACKET_VNET_HDR = 15, PACKET_FANOUT = 18, PACKET_OUTGOING = 4,
  MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40,
  SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, IFF_UP = 1, IFF_PROMISC = 0x100,
  PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, POLLIN = 1,
  PROTO = 0xb588, /* 0x88b5 in network order */
  LO = 1,
};

struct sockaddr_ll { unsigned short family, protocol; int ifindex; unsigned short hatype; unsigned char pkttype, halen; unsigned char addr[8]; };
struct sockaddr_pkt { unsigned short family; char device[14]; unsigned short protocol; };
struct ifreq { char name[16]; union { short flags; char raw[16]; } u; };
struct iovec { void* base; unsigned len; };
struct msghdr { void* name; int namelen; struct iovec* iov; unsigned iovlen; void* control; unsigned controllen; unsigned flags; };
struct sock_filter { unsigned short code; unsigned char jt, jf; unsigned k; };
struct sock_fprog { unsigned short len, pad; struct sock_filter* filter; };
struct req3 { unsigned block_size, block_nr, frame_size, frame_nr, tov, priv, feature; };
struct tp1 { unsigned status, len, snaplen; unsigned short mac, net; unsigned sec, usec; };
struct tp2 { unsigned status, len, snaplen; unsigned short mac, net; unsigned sec, nsec; unsigned short vlan, pad; };
struct tp3 { unsigned next, sec, nsec, snaplen, len, status; unsigned short mac, net; unsigned rxhash, vlan; };
#define TP3_SLL_OFFSET 48 /* the address follows the header, 16-byte aligned */
struct blk { unsigned version, priv_off, status, num_pkts, first_off, blk_len; unsigned seq_lo, seq_hi, t[4]; };
struct pollfd { int fd; short events, revents; };

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static int psock(int type, int proto) { return (int)sys(SYS_socket, AF_PACKET, type, proto); }
static long setopt(int fd, int lv, int o, const void* v, int l) { return rt_syscall(SYS_setsockopt, fd, lv, o, (long)v, l, 0); }
static long setint(int fd, int o, int v) { return setopt(fd, SOL_PACKET, o, &v, 4); }
static long getopt_(int fd, int o, void* v, int* l) { return rt_syscall(SYS_getsockopt, fd, SOL_PACKET, o, (long)v, (long)l, 0); }
static long cl(int fd) { return sys(SYS_close, fd, 0, 0); }
static long bind_ll(int fd, int ifindex, int proto) {
  struct sockaddr_ll a = {AF_PACKET, (unsigned short)proto, ifindex, 0, 0, 0, {0}};
  return sys(SYS_bind, fd, (long)&a, sizeof a);
}
static long recv_(int fd, void* b, unsigned n, unsigned f) { return rt_syscall(SYS_recvfrom, fd, (long)b, n, f, 0, 0); }
static void* map(int fd, unsigned len) {
  return (void*)rt_syscall(SYS_mips_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}
static void unmap(void* p, unsigned len) { sys(SYS_munmap, (long)p, len, 0); }
static int wait_readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return (int)sys(SYS_poll, (long)&p, 1, ms);
}
static void sleep_ms(int ms) {
  long ts[2] = {0, ms * 1000000L};
  sys(SYS_nanosleep, (long)ts, 0, 0);
}
static void set_lo(int up) {
  int fd = psock(SOCK_DGRAM, 0);
  struct ifreq r;
  memset(&r, 0, sizeof r);
  memcpy(r.name, "lo", 3);
  sys(SYS_ioctl, fd, SIOCGIFFLAGS, (long)&r);
  r.u.flags = up ? (r.u.flags | IFF_UP) : (r.u.flags & ~IFF_UP);
  sys(SYS_ioctl, fd, SIOCSIFFLAGS, (long)&r);
  cl(fd);
}
/* lo's promiscuity count, as routing netlink reports it. */
static long lo_promiscuity(void) {
  int fd = (int)sys(SYS_socket, 16, 3, 0);
  struct { unsigned len; unsigned short type, flags; unsigned seq, pid; unsigned char family, pad; unsigned short ty;
           int index; unsigned fl, change; } req = {32, 18, 1, 1, 0, 0, 0, 0, LO, 0, 0};
  rt_syscall(SYS_sendto, fd, (long)&req, sizeof req, 0, 0, 0);
  static unsigned char answer[4096];
  long n = recv_(fd, answer, sizeof answer, 0);
  cl(fd);
  long value = -1;
  for (long off = 32; off + 4 <= n;) {
    unsigned short len = (unsigned short)(answer[off] | answer[off + 1] << 8);
    unsigned short type = (unsigned short)(answer[off + 2] | answer[off + 3] << 8);
    if (len < 4) break;
    if (type == 30 && len >= 8) memcpy(&value, answer + off + 4, 4);
    off += (len + 3) & ~3;
  }
  return value;
}

/* A raw Ethernet frame of len bytes with the protocol and a pattern. */
static unsigned char frame[70000];
static unsigned make_frame(unsigned len, unsigned char seed) {
  memset(frame, 0, 12);
  frame[6] = 0x02, frame[11] = seed;
  frame[12] = 0x88, frame[13] = 0xb5;
  for (unsigned i = 14; i < len; ++i) frame[i] = (unsigned char)(seed + i);
  return len;
}
/* Sends a frame on lo through a raw socket of its own. */
static long send_frame(unsigned len, unsigned char seed) {
  int fd = psock(SOCK_RAW, 0);
  struct sockaddr_ll to = {AF_PACKET, PROTO, LO, 0, 0, 6, {0}};
  long r = rt_syscall(SYS_sendto, fd, (long)frame, make_frame(len, seed), 0, (long)&to, sizeof to);
  cl(fd);
  return r;
}

/* ---- Sockets without rings ------------------------------------------------------------- */

static void case_basic(void) {
  static unsigned char buf[70000];
  rt_expect_eq("type 4", psock(SOCK_RDM, PROTO), -ESOCKTNOSUPPORT);
  int raw = psock(SOCK_RAW, PROTO), dg = psock(SOCK_DGRAM, PROTO), idle = psock(SOCK_RAW, 0);
  rt_expect_eq("bind short", sys(SYS_bind, raw, (long)frame, 10), -EINVAL);
  rt_expect_eq("bind no device", bind_ll(raw, 999, PROTO), -ENODEV);
  rt_expect_eq("bind lo", bind_ll(raw, LO, PROTO), 0);
  setint(dg, PACKET_AUXDATA, 1);

  rt_expect_eq("send", send_frame(100, 1), 100);
  struct sockaddr_ll from;
  int fl = sizeof from;
  long n = rt_syscall(SYS_recvfrom, raw, (long)buf, sizeof buf, 0, (long)&from, (long)&fl);
  rt_expect_eq("raw gets the whole frame", n, 100);
  rt_expect(!memcmp(buf, frame, 100), "raw frame bytes", 0);
  rt_expect_eq("from family", from.family, AF_PACKET);
  rt_expect_eq("from protocol", from.protocol, PROTO);
  rt_expect_eq("from ifindex", from.ifindex, LO);
  rt_expect_eq("from address length", fl, 12 + from.halen);
  /* The datagram socket gets the payload, with the auxiliary record. */
  unsigned ctl[16];
  struct iovec iov = {buf, 10};
  struct msghdr m = {0, 0, &iov, 1, ctl, sizeof ctl, 0};
  rt_expect_eq("datagram payload, cut", sys(SYS_recvmsg, dg, (long)&m, 0), 10);
  rt_expect(m.flags & MSG_TRUNC, "MSG_TRUNC", m.flags);
  rt_expect(!memcmp(buf, frame + 14, 10), "payload bytes", 0);
  rt_expect(m.controllen >= 12 + 20 && ctl[1] == SOL_PACKET && ctl[2] == 8, "auxiliary record", ctl[2]);
  rt_expect_eq("aux original length", ctl[4], 86);
  /* MSG_TRUNC gives the whole length. */
  send_frame(60, 2);
  rt_expect_eq("MSG_TRUNC length", recv_(raw, buf, 8, MSG_TRUNC), 60);
  recv_(dg, buf, sizeof buf, 0);
  rt_expect_eq("protocol 0 hears nothing", recv_(idle, buf, sizeof buf, MSG_DONTWAIT), -EAGAIN);

  /* Statistics are cleared by reading them. */
  unsigned st[3];
  int sl = sizeof st;
  getopt_(raw, PACKET_STATISTICS, st, &sl);
  rt_expect_eq("stats length", sl, 8);
  rt_expect_eq("stats packets", st[0], 2);
  getopt_(raw, PACKET_STATISTICS, st, &sl);
  rt_expect_eq("stats cleared", st[0], 0);

  /* A filter returning 0 drops silently; a full buffer counts drops. */
  struct sock_filter ret0 = {0x06, 0, 0, 0};
  struct sock_fprog prog = {1, 0, &ret0};
  rt_expect_eq("attach filter", setopt(dg, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0);
  int small = 256;
  setopt(raw, SOL_SOCKET, SO_RCVBUF, &small, 4);
  for (int i = 0; i < 8; ++i) send_frame(1000, 3);
  rt_expect_eq("filtered", recv_(dg, buf, sizeof buf, MSG_DONTWAIT), -EAGAIN);
  getopt_(dg, PACKET_STATISTICS, st, &sl);
  rt_expect_eq("filter drops are not counted", st[1], 0);
  getopt_(raw, PACKET_STATISTICS, st, &sl);
  rt_expect(st[1] > 0, "full buffer drops counted", st[1]);
  while (recv_(raw, buf, sizeof buf, MSG_DONTWAIT) > 0) {}

  /* Names and errors of sending. */
  struct sockaddr_ll me;
  int ml = sizeof me;
  rt_expect_eq("getsockname", sys(SYS_getsockname, raw, (long)&me, (long)&ml), 0);
  rt_expect(me.ifindex == LO && me.protocol == PROTO, "own name", me.ifindex);
  rt_expect_eq("getpeername", sys(SYS_getpeername, raw, (long)&me, (long)&ml), -EOPNOTSUPP);
  rt_expect_eq("send without device", rt_syscall(SYS_sendto, idle, (long)frame, 60, 0, 0, 0), -ENXIO);
  struct sockaddr_ll to = {AF_PACKET, PROTO, LO, 0, 0, 6, {0}};
  rt_expect_eq("too long", rt_syscall(SYS_sendto, idle, (long)frame, 65536 + 14 + 5, 0, (long)&to, sizeof to), -EMSGSIZE);
  make_frame(65536 + 14 + 4, 4);
  rt_expect_eq("VLAN allowance needs the tag", rt_syscall(SYS_sendto, idle, (long)frame, 65536 + 18, 0, (long)&to, sizeof to), -EMSGSIZE);
  rt_expect_eq("short name", rt_syscall(SYS_sendto, idle, (long)frame, 60, 0, (long)&to, 8), -EINVAL);

  /* The device-name interface hears every frame of the device. */
  int spkt = psock(SOCK_PACKET, 0x0300);
  struct sockaddr_pkt sp;
  memset(&sp, 0, sizeof sp);
  sp.family = AF_PACKET;
  memcpy(sp.device, "lo", 3);
  rt_expect_eq("bind by name", sys(SYS_bind, spkt, (long)&sp, 16), 0);
  sp.protocol = PROTO;
  make_frame(64, 5);
  rt_expect_eq("send by name", rt_syscall(SYS_sendto, spkt, (long)frame, 64, 0, (long)&sp, sizeof sp), 64);
  rt_expect_eq("receive by name", recv_(spkt, buf, sizeof buf, 0), 64);
  rt_expect_eq("name send without name", rt_syscall(SYS_sendto, spkt, (long)frame, 64, 0, 0, 0), -134);
  cl(spkt);

  /* Bound to a device that is down: the next call reports it, and frames
   * arrive once the device is up again. */
  set_lo(0);
  int late = psock(SOCK_RAW, PROTO);
  rt_expect_eq("bind to a down device", bind_ll(late, LO, PROTO), 0);
  rt_expect_eq("pending ENETDOWN", recv_(late, buf, sizeof buf, MSG_DONTWAIT), -ENETDOWN);
  set_lo(1);
  send_frame(70, 6);
  rt_expect_eq("receives after up", recv_(late, buf, sizeof buf, 0), 70);
  cl(late), cl(raw), cl(dg), cl(idle);
}

/* ---- Rings ------------------------------------------------------------------------------------ */

static long ring(int fd, int opt, unsigned bs, unsigned bn, unsigned fs, unsigned fn, unsigned priv, int len) {
  struct req3 r = {bs, bn, fs, fn, 0, priv, 0};
  return setopt(fd, SOL_PACKET, opt, &r, len);
}

static void case_ring_requests(void) {
  struct { int version, tx; unsigned bs, bn, fs, fn, priv; int len; long want; } cases[] = {
      {1, 0, 4096, 2, 2048, 4, 0, 16, 0},
      {1, 0, 4096, 2, 2048, 3, 0, 16, -EINVAL},        /* frame count not blocks x frames */
      {1, 0, 4096, 2, 2040, 4, 0, 16, -EINVAL},        /* frame size not a multiple of 16 */
      {1, 0, 4096, 2, 48, 170, 0, 16, -EINVAL},        /* below the frame header room */
      {1, 0, 4097, 2, 2048, 4, 0, 16, -EINVAL},        /* block size not pages */
      {1, 0, 0x80000000u, 1, 2048, 0x40000, 0, 16, -EINVAL}, /* negative block size */
      {1, 0, 4096, 1, 8192, 0, 0, 16, -EINVAL},        /* no frame fits a block */
      {1, 0, 4096, 2, 2048, 4, 0, 12, -EINVAL},        /* short request */
      {1, 0, 4096, 0, 2048, 4, 0, 16, -EINVAL},        /* removal with frames */
      {0, 0, 4096, 2, 2048, 4, 0, 16, 0},
      {0, 1, 4096, 2, 2048, 4, 0, 16, 0},
      {2, 0, 4096, 2, 2048, 4, 0, 28, 0},
      {2, 0, 4096, 2, 2048, 4, 0, 16, -EINVAL},        /* version 3 needs 28 bytes */
      {2, 1, 4096, 2, 2048, 4, 0, 28, -EINVAL},        /* no version-3 transmit ring */
      {2, 0, 4096, 2, 2048, 4, 4096 - 48, 28, -EINVAL},        /* private area fills the block */
      {2, 0, 4096, 2, 2048, 4, 4096 - 48 - 68 + 8, 28, -EINVAL}, /* no room left for a frame */
      {2, 0, 4096, 2, 2048, 4, 0xFFFFFFF8u, 28, -EINVAL},      /* private area beyond any block */
      {2, 0, 8192, 2, 4096, 4, 4096, 28, 0},                   /* a private area that fits */
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    int fd = psock(SOCK_RAW, 0);
    setint(fd, PACKET_VERSION, cases[i].version);
    long r = ring(fd, cases[i].tx ? PACKET_TX_RING : PACKET_RX_RING, cases[i].bs, cases[i].bn, cases[i].fs, cases[i].fn,
                  cases[i].priv, cases[i].len);
    if (r != cases[i].want) {
      rt_puts("case ");
      rt_putu(i);
      rt_nl();
    }
    rt_expect_eq("ring request", r, cases[i].want);
    if (r == 0) {
      rt_expect_eq("version after ring", setint(fd, PACKET_VERSION, 1), -EBUSY);
      rt_expect_eq("reserve after ring", setint(fd, PACKET_RESERVE, 4), -EBUSY);
      rt_expect_eq("second ring", ring(fd, cases[i].tx ? PACKET_TX_RING : PACKET_RX_RING, 4096, 2, 2048, 4, 0, 28), -EBUSY);
      rt_expect_eq("map wrong size", (long)map(fd, 4096), -EINVAL);
      rt_expect_eq("removal", ring(fd, cases[i].tx ? PACKET_TX_RING : PACKET_RX_RING, 0, 0, 0, 0, 0, 28), 0);
    }
    cl(fd);
  }
  /* Header lengths and options of the ring. */
  int fd = psock(SOCK_RAW, 0), dg = psock(SOCK_DGRAM, 0);
  int v = 1, l = 4;
  rt_expect_eq("HDRLEN v2", (getopt_(fd, PACKET_HDRLEN, &v, &l), v), 28);
  v = 3;
  rt_expect_eq("HDRLEN bad", getopt_(fd, PACKET_HDRLEN, &v, &l), -EINVAL);
  rt_expect_eq("version 3 set", setint(fd, PACKET_VERSION, 3), -EINVAL);
  struct { int opt; int value; int len; int sock; long want; } opts[] = {
      {PACKET_COPY_THRESH, 1, 2, 0, -EINVAL},
      {PACKET_COPY_THRESH, 1, 4, 0, 0},
      {PACKET_AUXDATA, 1, 2, 0, -EINVAL},
      {PACKET_VERSION, 1, 8, 0, -EINVAL},
      {PACKET_VNET_HDR, 1, 4, 1, -EINVAL},  /* datagram sockets have none */
      {PACKET_FANOUT, 7, 4, 0, -EINVAL},    /* not hooked */
      {PACKET_FANOUT, 0x30007, 4, 0, -EINVAL},
      {77, 1, 4, 0, -ENOPROTOOPT},
  };
  for (unsigned i = 0; i < sizeof opts / sizeof opts[0]; ++i)
    rt_expect_eq("option", setopt(opts[i].sock ? dg : fd, SOL_PACKET, opts[i].opt, &opts[i].value, opts[i].len), opts[i].want);
  rt_expect_eq("other level", setopt(fd, 6, PACKET_VERSION, &v, 4), -ENOPROTOOPT);
  rt_expect_eq("vnet header then ring", (setint(fd, PACKET_VNET_HDR, 1), ring(fd, PACKET_RX_RING, 4096, 2, 2048, 4, 0, 16)), -EINVAL);
  cl(fd), cl(dg);
}

/* A version 1 or 2 receive ring: frames, their headers, a frame larger
 * than a ring frame copied whole to the queue, and a ring that fills. */
static void case_ring_v12(int version) {
  int fd = psock(SOCK_RAW, PROTO);
  bind_ll(fd, LO, PROTO);
  setint(fd, PACKET_VERSION, version);
  setint(fd, PACKET_COPY_THRESH, 1);
  rt_expect_eq("ring", ring(fd, PACKET_RX_RING, 4096, 2, 2048, 4, 0, 16), 0);
  unsigned char* r = map(fd, 8192);
  rt_expect((long)r > 0, "mmap", (long)r);
  if ((long)r <= 0) return;
  send_frame(100, 7);
  wait_readable(fd, 1000);
  unsigned status = *(volatile unsigned*)r;
  rt_expect(status & 1, "frame 0 user", status);
  struct tp2* h = (struct tp2*)r;
  rt_expect_eq("len", h->len, 100);
  rt_expect_eq("snaplen", h->snaplen, 100);
  rt_expect(!memcmp(r + h->mac, frame, 100), "frame data", h->mac);
  unsigned hdr = version == 0 ? 24 : 28;
  struct sockaddr_ll* sll = (struct sockaddr_ll*)(r + ((hdr + 15) & ~15u));
  rt_expect(sll->family == AF_PACKET && sll->ifindex == LO && sll->protocol == PROTO, "frame address", sll->ifindex);
  /* Larger than a frame: cut in the ring, whole on the queue. */
  send_frame(3000, 8);
  sleep_ms(5);
  struct tp2* h1 = (struct tp2*)(r + 2048);
  rt_expect(h1->status & 2, "copy status", h1->status);
  rt_expect_eq("cut to the frame", h1->snaplen, 2048 - h1->mac);
  static unsigned char buf[4000];
  rt_expect_eq("whole copy on the queue", recv_(fd, buf, sizeof buf, MSG_DONTWAIT), 3000);
  /* The user never returns frames: the ring fills and drops are counted. */
  for (int i = 0; i < 4; ++i) send_frame(80, 9);
  sleep_ms(5);
  unsigned st[2];
  int sl = sizeof st;
  getopt_(fd, PACKET_STATISTICS, st, &sl);
  rt_expect(st[1] >= 2, "ring full drops", st[1]);
  /* Returning frame 0 lets the next frame in, marked as having lost some. */
  for (int i = 0; i < 4; ++i) *(volatile unsigned*)(r + i * 2048) = 0;
  send_frame(80, 10);
  send_frame(80, 10);
  sleep_ms(5);
  int found = 0;
  for (int i = 0; i < 4; ++i) found += (*(volatile unsigned*)(r + i * 2048) & 1);
  rt_expect(found >= 1, "frame reused", found);
  unmap(r, 8192);
  cl(fd);
}

static struct blk* block(unsigned char* r, int i) { return (struct blk*)(r + i * 4096); }

static void case_ring_v3(void) {
  /* No traffic: the first block retires after the time-out, empty. */
  int quiet = psock(SOCK_RAW, 0);
  bind_ll(quiet, LO, 0xb688);
  setint(quiet, PACKET_VERSION, 2);
  struct req3 fast = {4096, 3, 2048, 6, 20, 0, 0};
  rt_expect_eq("v3 ring", setopt(quiet, SOL_PACKET, PACKET_RX_RING, &fast, sizeof fast), 0);
  unsigned char* q = map(quiet, 3 * 4096);
  rt_expect((long)q > 0, "mmap", (long)q);
  if ((long)q <= 0) return;
  sleep_ms(30);
  rt_expect_eq("timed-out block status", block(q, 0)->status, 0x21);
  rt_expect_eq("timed-out block empty", block(q, 0)->num_pkts, 0);
  rt_expect_eq("first sequence", block(q, 0)->seq_lo, 1);
  unmap(q, 3 * 4096);
  cl(quiet);

  /* Blocks hand over when the next frame does not fit; a frame longer than
   * a block is cut to what an empty block holds. */
  int fd = psock(SOCK_RAW, PROTO);
  bind_ll(fd, LO, PROTO);
  setint(fd, PACKET_VERSION, 2);
  struct req3 slow = {4096, 3, 2048, 6, 5000, 16, 0};
  rt_expect_eq("v3 ring", setopt(fd, SOL_PACKET, PACKET_RX_RING, &slow, sizeof slow), 0);
  unsigned char* r = map(fd, 3 * 4096);
  if ((long)r <= 0) return;
  send_frame(100, 11);
  send_frame(6000, 12);
  send_frame(100, 13);
  struct blk* b0 = block(r, 0);
  rt_expect_eq("block 0 handed over", b0->status, 1);
  rt_expect_eq("block 0 packets", b0->num_pkts, 1);
  rt_expect_eq("block private area", b0->first_off, 48 + 16);
  struct tp3* p = (struct tp3*)((unsigned char*)b0 + b0->first_off);
  rt_expect_eq("packet len", p->len, 100);
  rt_expect_eq("last packet", p->next, 0);
  unsigned char* ph = (unsigned char*)p + p->mac;
  rt_expect(ph[12] == 0x88 && ph[13] == 0xb5 && ph[14] == (unsigned char)(11 + 14), "packet bytes", ph[12]);
  struct blk* b1 = block(r, 1);
  rt_expect_eq("block 1 handed over", b1->status, 1);
  struct tp3* big = (struct tp3*)((unsigned char*)b1 + b1->first_off);
  rt_expect_eq("big packet len", big->len, 6000);
  rt_expect(b1->first_off + big->mac + big->snaplen <= 4096, "cut to its block", big->snaplen);
  rt_expect(big->snaplen > 3000 && big->snaplen < 6000, "cut length", big->snaplen);
  rt_expect_eq("block 1 sequence", b1->seq_lo, 2);

  /* Nothing returned: block 2 fills, the queue freezes, frames drop. */
  for (int i = 0; i < 20; ++i) send_frame(200, 14);
  unsigned st[3];
  int sl = sizeof st;
  getopt_(fd, PACKET_STATISTICS, st, &sl);
  rt_expect_eq("v3 stats length", sl, 12);
  rt_expect(st[2] > 0, "freeze count", st[2]);
  rt_expect(st[1] > 0, "frozen drops", st[1]);
  rt_expect_eq("block 2 handed over", block(r, 2)->status & 1, 1);
  /* Returning the blocks lets the next frame reopen the frozen one. */
  b0->status = 0, b1->status = 0;
  send_frame(100, 15);
  rt_expect_eq("thawed block takes the frame", b0->num_pkts, 1);
  rt_expect_eq("thawed block sequence", b0->seq_lo, 4);
  getopt_(fd, PACKET_STATISTICS, st, &sl);
  rt_expect_eq("freeze count kept", st[2] > 0, 1);
  unmap(r, 3 * 4096);
  cl(fd);
}

static void case_tx_ring(void) {
  int cap = psock(SOCK_RAW, PROTO);
  bind_ll(cap, LO, PROTO);
  int fd = psock(SOCK_RAW, 0);
  bind_ll(fd, LO, PROTO);
  setint(fd, PACKET_VERSION, 1);
  rt_expect_eq("tx ring", ring(fd, PACKET_TX_RING, 4096, 1, 2048, 2, 0, 16), 0);
  unsigned char* r = map(fd, 4096);
  rt_expect((long)r > 0, "mmap", (long)r);
  if ((long)r <= 0) return;
  rt_expect_eq("nothing to send", rt_syscall(SYS_sendto, fd, 0, 0, MSG_DONTWAIT, 0, 0), 0);
  /* Frame 0 valid, frame 1 too long for a ring frame. */
  unsigned data_off = 52 - 20;
  struct tp2* f0 = (struct tp2*)r;
  make_frame(90, 15);
  memcpy(r + data_off, frame, 90);
  f0->len = 90;
  struct tp2* f1 = (struct tp2*)(r + 2048);
  f1->len = 4000;
  f0->status = 1;
  f1->status = 1;
  rt_expect_eq("too long frame", rt_syscall(SYS_sendto, fd, 0, 0, 0, 0, 0), -EMSGSIZE);
  rt_expect_eq("rejected frame", f1->status, 4);
  static unsigned char buf[200];
  rt_expect_eq("sent frame captured", recv_(cap, buf, sizeof buf, 0), 90);
  rt_expect(!memcmp(buf, frame, 90), "sent frame bytes", 0);
  rt_expect_eq("frame available again", f0->status, 0);
  /* With the loss option a bad frame is skipped. */
  cl(fd);
  unmap(r, 4096);
  fd = psock(SOCK_RAW, 0);
  bind_ll(fd, LO, PROTO);
  setint(fd, PACKET_VERSION, 1);
  setint(fd, PACKET_LOSS, 1);
  ring(fd, PACKET_TX_RING, 4096, 1, 2048, 2, 0, 16);
  r = map(fd, 4096);
  f0 = (struct tp2*)r, f1 = (struct tp2*)(r + 2048);
  f0->len = 5000;
  memcpy(r + 2048 + data_off, frame, 90);
  f1->len = 90;
  f0->status = 1, f1->status = 1;
  rt_expect_eq("bad frame skipped", rt_syscall(SYS_sendto, fd, 0, 0, 0, 0, 0), 90);
  rt_expect_eq("skipped frame free", f0->status, 0);
  rt_expect_eq("captured after skip", recv_(cap, buf, sizeof buf, 0), 90);
  unmap(r, 4096);
  cl(fd), cl(cap);
}

/* ---- Fanout and memberships -------------------------------------------------------------- */

static void case_fanout(void) {
  int a = psock(SOCK_RAW, PROTO), b = psock(SOCK_RAW, PROTO), c = psock(SOCK_RAW, PROTO);
  bind_ll(a, LO, PROTO), bind_ll(b, LO, PROTO), bind_ll(c, 0, PROTO);
  int id = 7 | (1 << 16);
  rt_expect_eq("join a", setint(a, PACKET_FANOUT, id), 0);
  rt_expect_eq("join b", setint(b, PACKET_FANOUT, id), 0);
  rt_expect_eq("join twice", setint(a, PACKET_FANOUT, id), -EALREADY);
  rt_expect_eq("other mode", setint(c, PACKET_FANOUT, 7), -EINVAL);
  rt_expect_eq("other device", setint(c, PACKET_FANOUT, id), -EINVAL);
  rt_expect_eq("member rebinds", bind_ll(a, LO, PROTO), -EINVAL);
  int got = 0, l = 4;
  getopt_(a, PACKET_FANOUT, &got, &l);
  rt_expect_eq("fanout option", got, id);
  static unsigned char buf[200];
  int na = 0, nb = 0;
  for (int i = 0; i < 4; ++i) {
    send_frame(64, (unsigned char)(20 + i));
    if (recv_(a, buf, sizeof buf, MSG_DONTWAIT) > 0) ++na;
    if (recv_(b, buf, sizeof buf, MSG_DONTWAIT) > 0) ++nb;
  }
  while (recv_(a, buf, sizeof buf, MSG_DONTWAIT) > 0) ++na;
  while (recv_(b, buf, sizeof buf, MSG_DONTWAIT) > 0) ++nb;
  rt_expect_eq("round robin a", na, 2);
  rt_expect_eq("round robin b", nb, 2);
  cl(a), cl(b), cl(c);

  /* A group holds 256 members; the next one is refused. */
  static int members[257];
  int joined = 0;
  long last = 0;
  for (int i = 0; i < 257; ++i) {
    members[i] = psock(SOCK_RAW, PROTO);
    bind_ll(members[i], LO, PROTO);
    last = setint(members[i], PACKET_FANOUT, 9);
    if (last == 0) ++joined;
  }
  rt_expect_eq("members", joined, 256);
  rt_expect_eq("the 257th", last, -ENOSPC);
  for (int i = 0; i < 257; ++i) cl(members[i]);

  /* Memberships: promiscuous mode counted per request. */
  int fd = psock(SOCK_RAW, 0);
  struct { int ifindex; unsigned short type, alen; unsigned char addr[8]; } mr = {LO, 1, 0, {0}};
  rt_expect_eq("promisc add", setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr), 0);
  rt_expect_eq("promisc add again", setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr), 0);
  rt_expect_eq("lo promiscuous once", lo_promiscuity(), 1);
  setopt(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof mr);
  rt_expect_eq("still promiscuous", lo_promiscuity(), 1);
  setopt(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof mr);
  rt_expect_eq("no longer promiscuous", lo_promiscuity(), 0);
  rt_expect_eq("drop unknown", setopt(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof mr), -EADDRNOTAVAIL);
  mr.ifindex = 999;
  rt_expect_eq("unknown device", setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr), -ENODEV);
  mr.ifindex = LO, mr.type = 0, mr.alen = 7;
  rt_expect_eq("address too long", setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr), -EINVAL);
  rt_expect_eq("short request", setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, 8), -EINVAL);
  mr.alen = 6, mr.addr[0] = 0x01;
  rt_expect_eq("multicast address", setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr), 0);
  /* Release drops what is left. */
  mr.type = 1, mr.alen = 0;
  setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr);
  cl(fd);
  rt_expect_eq("released with the socket", lo_promiscuity(), 0);
}

/* A hash group that defragments hands each IPv4 datagram whole to one
 * member: two fragments sent on lo come out as one 74-byte frame. */
static long send_raw(const unsigned char* f, unsigned len, unsigned short proto);
static unsigned short ip_sum(const unsigned char* h) {
  unsigned sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (unsigned)(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (unsigned short)~sum;
}
static long send_ip_fragment(unsigned short id, unsigned offset, unsigned len, int more) {
  static unsigned char f[14 + 20 + 64];
  memset(f, 0, sizeof f);
  f[12] = 0x08;
  unsigned char* h = f + 14;
  unsigned short frag = (unsigned short)(offset / 8 | (more ? 0x2000 : 0));
  h[0] = 0x45, h[2] = 0, h[3] = (unsigned char)(20 + len), h[4] = (unsigned char)(id >> 8), h[5] = (unsigned char)id;
  h[6] = (unsigned char)(frag >> 8), h[7] = (unsigned char)frag, h[8] = 64, h[9] = 253;
  h[12] = 10, h[13] = 9, h[14] = 9, h[15] = 9, h[16] = 10, h[17] = 9, h[18] = 9, h[19] = 8;
  unsigned short sum = ip_sum(h);
  h[10] = (unsigned char)(sum >> 8), h[11] = (unsigned char)sum;
  for (unsigned i = 0; i < len; ++i) h[20 + i] = (unsigned char)(offset + i);
  return send_raw(f, 14 + 20 + len, 0x0008);
}
/* Frames of the datagram id among what the socket holds: their count, and
 * the length of the last one in *len. */
static int count_datagram(int fd, unsigned short id, long* len) {
  static unsigned char buf[200];
  int n = 0;
  long r;
  while ((r = recv_(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    if (r >= 34 && buf[23] == 253 && buf[18] == (unsigned char)(id >> 8) && buf[19] == (unsigned char)id) ++n, *len = r;
  return n;
}
static void case_fanout_defrag(void) {
  int a = psock(SOCK_RAW, 0x0008), b = psock(SOCK_RAW, 0x0008);
  bind_ll(a, LO, 0x0008), bind_ll(b, LO, 0x0008);
  int id = 11 | (0x8000 << 16); /* hash mode, defragmenting */
  rt_expect_eq("join a", setint(a, PACKET_FANOUT, id), 0);
  rt_expect_eq("join b", setint(b, PACKET_FANOUT, id), 0);
  for (unsigned short dg = 0x4100; dg < 0x4104; ++dg) {
    send_ip_fragment(dg, 16, 24, 0);
    send_ip_fragment(dg, 0, 16, 1);
    long len = 0;
    int n = count_datagram(a, dg, &len) + count_datagram(b, dg, &len);
    rt_expect_eq("one frame per datagram", n, 1);
    rt_expect_eq("the whole datagram", len, 14 + 20 + 40);
  }
  cl(a), cl(b);
}

/* ---- A capture for tshark ------------------------------------------------------------- */

static long send_raw(const unsigned char* f, unsigned len, unsigned short proto) {
  int fd = psock(SOCK_RAW, 0);
  struct sockaddr_ll to = {AF_PACKET, proto, LO, 0, 0, 6, {0}};
  long r = rt_syscall(SYS_sendto, fd, (long)f, len, 0, (long)&to, sizeof to);
  cl(fd);
  return r;
}

/* Prints a captured packet as "P <wire length> <hex bytes>". */
static void print_packet(unsigned wire, const unsigned char* p, unsigned n) {
  static char line[2 * 8192 + 32];
  static const char digits[] = "0123456789abcdef";
  unsigned k = 0;
  line[k++] = 'P', line[k++] = ' ';
  char num[12];
  int d = 0;
  do num[d++] = (char)('0' + wire % 10); while ((wire /= 10));
  while (d) line[k++] = num[--d];
  line[k++] = ' ';
  for (unsigned i = 0; i < n && k + 3 < sizeof line; ++i) line[k++] = digits[p[i] >> 4], line[k++] = digits[p[i] & 15];
  line[k++] = '\n';
  rt_write(line, k);
}

static void case_capture(void) {
  int fd = psock(SOCK_RAW, 0x0300);
  bind_ll(fd, LO, 0x0300);
  setint(fd, PACKET_VERSION, 2);
  struct req3 req = {4096, 4, 2048, 8, 10, 0, 0};
  rt_expect_eq("capture ring", setopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req), 0);
  unsigned char* r = map(fd, 4 * 4096);
  if ((long)r <= 0) return;
  /* ARP requests for 127.0.0.2 from 127.0.0.1, and frames of a local
   * protocol, the last longer than a block. */
  static const unsigned char arp[42] = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06,
      0, 1, 0x08, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 1, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 127, 0, 0, 2};
  for (int i = 0; i < 3; ++i) rt_expect_eq("send arp", send_raw(arp, sizeof arp, 0x0608), 42);
  rt_expect_eq("send frame", send_frame(1000, 30), 1000);
  rt_expect_eq("send frame", send_frame(1000, 31), 1000);
  rt_expect_eq("send long frame", send_frame(5000, 32), 5000);
  sleep_ms(40);
  /* Blocks in the order they were opened. A frame sent on lo shows twice,
   * leaving and arriving; like capture tools, print the arrival only. */
  int printed = 0, leaving = 0;
  for (unsigned seq = 1; seq <= 8; ++seq) {
    for (int i = 0; i < 4; ++i) {
      struct blk* b = block(r, i);
      if (!(b->status & 1) || b->seq_lo != seq) continue;
      unsigned off = b->first_off;
      for (unsigned k = 0; k < b->num_pkts && off < 4096; ++k) {
        struct tp3* p = (struct tp3*)((unsigned char*)b + off);
        rt_expect(off + p->mac + p->snaplen <= 4096, "packet inside its block", off);
        const struct sockaddr_ll* from = (const struct sockaddr_ll*)((unsigned char*)p + TP3_SLL_OFFSET);
        if (from->pkttype == PACKET_OUTGOING) {
          ++leaving;
        } else {
          print_packet(p->len, (unsigned char*)p + p->mac, p->snaplen);
          ++printed;
        }
        if (!p->next) break;
        off += p->next;
      }
    }
  }
  rt_expect_eq("captured packets", printed, 6);
  rt_expect_eq("packets seen leaving", leaving, 6);
  unmap(r, 4 * 4096);
  cl(fd);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* name = argv[1];
  set_lo(1);
  if (rt_streq(name, "basic")) case_basic();
  else if (rt_streq(name, "requests")) case_ring_requests();
  else if (rt_streq(name, "ring_v1")) case_ring_v12(0);
  else if (rt_streq(name, "ring_v2")) case_ring_v12(1);
  else if (rt_streq(name, "ring_v3")) case_ring_v3();
  else if (rt_streq(name, "tx_ring")) case_tx_ring();
  else if (rt_streq(name, "fanout")) case_fanout();
  else if (rt_streq(name, "fanout_defrag")) case_fanout_defrag();
  else if (rt_streq(name, "capture")) case_capture();
  else return 100;
  set_lo(0);
  if (!rt_failures) {
    rt_puts(name);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
