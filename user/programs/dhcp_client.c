/* The box's DHCP client: brings an interface up, asks for an address by
 * DHCP (discover, offer, request, acknowledgement) over a packet socket,
 * then gives the interface the address and mask and adds the default route
 * through the router the server named.
 *
 * Usage: dhcp_client [IFNAME [RESOLV_CONF]] (default eth0). Prints
 * "dhcp: IFNAME ADDR/MASK router ROUTER lease SECONDS" (ROUTER "none" when
 * the server named none: then no default route is added) and exits 0, or
 * prints what failed and exits 1. A host name the server gives becomes the
 * box's; with RESOLV_CONF, the name servers and the domain it names are
 * written there for the resolver. */
#include <rt.h>
#include <sysnum.h>

#include "eth_net.h"

enum {
  AF_PACKET = 17, ETH_P_IP = 0x0800,
  SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891C,
  SIOCGIFHWADDR = 0x8927, SIOCGIFINDEX = 0x8933, SIOCADDRT = 0x890B,
  IFF_UP = 1, RTF_UP = 1, RTF_GATEWAY = 2,
  DISCOVER = 1, OFFER = 2, REQUEST = 3, ACK = 5, NAK = 6,
};

struct sockaddr { unsigned short family; char data[14]; };
struct sockaddr_ll { unsigned short family, protocol; int ifindex; unsigned short hatype; unsigned char pkttype, halen; unsigned char addr[8]; };
struct ifreq {
  char name[16];
  union {
    struct sockaddr_in in;
    struct sockaddr hw;
    short flags;
    int index;
  } u;
};
struct rtentry {
  unsigned pad1;
  struct sockaddr_in dst, gateway, genmask;
  unsigned short flags;
  short pad2;
  unsigned pad3, pad4;
  short metric;
  char* dev;
  unsigned mtu, window;
  unsigned short irtt;
};

static const char* ifname = "eth0";
static unsigned char mac[6];

static void say_addr(unsigned a) {
  for (int i = 0; i < 4; ++i) {
    if (i) rt_puts(".");
    rt_putu((a >> (8 * i)) & 0xFF);
  }
}

static int fail(const char* what, long err) {
  rt_puts("dhcp: ");
  rt_puts(what);
  rt_puts(" failed: ");
  rt_puti(err);
  rt_nl();
  return 1;
}

static void named(struct ifreq* r) {
  memset(r, 0, sizeof *r);
  for (int i = 0; ifname[i] && i < 15; ++i) r->name[i] = ifname[i];
}

static unsigned short ip_sum(const unsigned char* p, unsigned n, unsigned sum) {
  for (unsigned i = 0; i + 1 < n; i += 2) sum += (unsigned)p[i] << 8 | p[i + 1];
  if (n & 1) sum += (unsigned)p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (unsigned short)~sum;
}

/* An IPv4 + UDP + BOOTP frame payload (no Ethernet header). */
static unsigned char out[576], in[1600];
static unsigned xid;

static unsigned build(int type, unsigned requested, unsigned server) {
  unsigned char* ip = out;
  unsigned char* udp = ip + 20;
  unsigned char* b = udp + 8;
  memset(out, 0, sizeof out);
  b[0] = 1; /* request */
  b[1] = 1; /* Ethernet */
  b[2] = 6;
  b[4] = (unsigned char)(xid >> 24), b[5] = (unsigned char)(xid >> 16), b[6] = (unsigned char)(xid >> 8), b[7] = (unsigned char)xid;
  b[10] = 0x80; /* answer by broadcast: we have no address yet */
  memcpy(b + 28, mac, 6);
  unsigned char* o = b + 236;
  o[0] = 99, o[1] = 130, o[2] = 83, o[3] = 99;
  o += 4;
  *o++ = 53, *o++ = 1, *o++ = (unsigned char)type;
  *o++ = 61, *o++ = 7, *o++ = 1;
  memcpy(o, mac, 6), o += 6;
  if (requested) *o++ = 50, *o++ = 4, memcpy(o, &requested, 4), o += 4;
  if (server) *o++ = 54, *o++ = 4, memcpy(o, &server, 4), o += 4;
  *o++ = 55, *o++ = 6, *o++ = 1, *o++ = 3, *o++ = 51, *o++ = 6, *o++ = 12, *o++ = 15;
  *o++ = 255;
  unsigned blen = (unsigned)(o - b);
  if (blen < 300) blen = 300;
  unsigned ulen = 8 + blen, total = 20 + ulen;
  ip[0] = 0x45, ip[2] = (unsigned char)(total >> 8), ip[3] = (unsigned char)total;
  ip[8] = 64, ip[9] = 17;
  memset(ip + 16, 0xFF, 4); /* to 255.255.255.255 from 0.0.0.0 */
  unsigned short s = ip_sum(ip, 20, 0);
  ip[10] = (unsigned char)(s >> 8), ip[11] = (unsigned char)s;
  udp[1] = 68, udp[3] = 67;
  udp[4] = (unsigned char)(ulen >> 8), udp[5] = (unsigned char)ulen;
  /* The UDP checksum over the pseudo-header, the header and the data. */
  unsigned pseudo = 0xFFFF + 0xFFFF + 17 + ulen;
  s = ip_sum(udp, ulen, pseudo);
  if (!s) s = 0xFFFF;
  udp[6] = (unsigned char)(s >> 8), udp[7] = (unsigned char)s;
  return total;
}

/* The option's value in a reply (its length in *len), or 0. */
static const unsigned char* option(const unsigned char* b, unsigned blen, int code, unsigned* len) {
  for (unsigned i = 240; i + 1 < blen;) {
    int c = b[i];
    if (c == 255) break;
    if (c == 0) {
      ++i;
      continue;
    }
    unsigned l = b[i + 1];
    if (i + 2 + l > blen) break;
    if (c == code) {
      *len = l;
      return b + i + 2;
    }
    i += 2 + l;
  }
  return 0;
}

static unsigned word(const unsigned char* p) {
  unsigned v;
  memcpy(&v, p, 4);
  return v;
}

/* Waits up to ms for a reply to our transaction of the wanted type; the
 * BOOTP part's length, or 0. */
static unsigned receive(int fd, int wanted, const unsigned char** bootp, int ms) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (sys6(SYS_poll, (long)&p, 1, ms, 0, 0, 0) <= 0) return 0;
    long n = sys6(SYS_recvfrom, fd, (long)in, sizeof in, 0, 0, 0);
    if (n < 20 + 8 + 240) continue;
    unsigned ihl = (in[0] & 15) * 4u;
    if (in[9] != 17 || (unsigned)n < ihl + 8 + 240) continue;
    const unsigned char* udp = in + ihl;
    if (udp[2] != 0 || udp[3] != 68) continue;
    const unsigned char* b = udp + 8;
    unsigned blen = (unsigned)n - ihl - 8;
    if (b[0] != 2 || (unsigned)(b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]) != xid) continue;
    unsigned l = 0;
    const unsigned char* t = option(b, blen, 53, &l);
    if (!t || l != 1) continue;
    if (*t == NAK) return 0;
    if (*t != wanted) continue;
    *bootp = b;
    return blen;
  }
}

static void put(int fd, const char* s, unsigned n) { sys6(SYS_write, fd, (long)s, n, 0, 0, 0); }

static void put_addr(int fd, unsigned a) {
  char text[16];
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned v = (a >> (8 * i)) & 0xFF;
    if (i) text[n++] = '.';
    if (v >= 100) text[n++] = (char)('0' + v / 100);
    if (v >= 10) text[n++] = (char)('0' + v / 10 % 10);
    text[n++] = (char)('0' + v % 10);
  }
  put(fd, text, n);
}

/* The resolver's file: "search DOMAIN" and one "nameserver" line each. */
static int write_resolv(const char* path, const unsigned char* dns, unsigned dns_len, const unsigned char* domain,
                        unsigned domain_len) {
  long fd = sys6(SYS_open, (long)path, 1 | 0x100 | 0x200 /* O_WRONLY|O_CREAT|O_TRUNC */, 0644, 0, 0, 0);
  if (fd < 0) return (int)fd;
  if (domain && domain_len) {
    put((int)fd, "search ", 7);
    put((int)fd, (const char*)domain, domain_len);
    put((int)fd, "\n", 1);
  }
  for (unsigned i = 0; i + 4 <= dns_len; i += 4) {
    put((int)fd, "nameserver ", 11);
    put_addr((int)fd, word(dns + i));
    put((int)fd, "\n", 1);
  }
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1) ifname = argv[1];
  int fd = (int)sys6(SYS_socket, AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP), 0, 0, 0);
  if (fd < 0) return fail("packet socket", fd);
  struct ifreq r;
  named(&r);
  long e = sys6(SYS_ioctl, fd, SIOCGIFFLAGS, (long)&r, 0, 0, 0);
  if (e < 0) return fail("SIOCGIFFLAGS", e);
  r.u.flags |= IFF_UP;
  if ((e = sys6(SYS_ioctl, fd, SIOCSIFFLAGS, (long)&r, 0, 0, 0)) < 0) return fail("bringing the interface up", e);
  named(&r);
  if ((e = sys6(SYS_ioctl, fd, SIOCGIFINDEX, (long)&r, 0, 0, 0)) < 0) return fail("SIOCGIFINDEX", e);
  int index = r.u.index;
  named(&r);
  if ((e = sys6(SYS_ioctl, fd, SIOCGIFHWADDR, (long)&r, 0, 0, 0)) < 0) return fail("SIOCGIFHWADDR", e);
  memcpy(mac, r.u.hw.data, 6);
  struct sockaddr_ll me = {AF_PACKET, htons(ETH_P_IP), index, 0, 0, 0, {0}};
  if ((e = sys6(SYS_bind, fd, (long)&me, sizeof me, 0, 0, 0)) < 0) return fail("bind", e);
  struct sockaddr_ll all = {AF_PACKET, htons(ETH_P_IP), index, 0, 0, 6, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  xid = (unsigned)mac[2] << 24 | (unsigned)mac[3] << 16 | (unsigned)mac[4] << 8 | mac[5];
  xid ^= (unsigned)sys6(SYS_getpid, 0, 0, 0, 0, 0, 0) * 2654435761u;

  const unsigned char* b = 0;
  unsigned blen = 0;
  /* Discover until offered (the link may take a moment to come up). */
  for (int tries = 0; tries < 8 && !blen; ++tries) {
    unsigned n = build(DISCOVER, 0, 0);
    sys6(SYS_sendto, fd, (long)out, n, 0, (long)&all, sizeof all);
    blen = receive(fd, OFFER, &b, 1000 + 500 * tries);
  }
  if (!blen) return fail("discover", 0);
  unsigned offered = word(b + 16), l = 0;
  const unsigned char* sid = option(b, blen, 54, &l);
  if (!sid || l != 4) return fail("offer without a server", 0);
  unsigned server = word(sid);
  unsigned ack = 0;
  for (int tries = 0; tries < 4 && !ack; ++tries) {
    unsigned n = build(REQUEST, offered, server);
    sys6(SYS_sendto, fd, (long)out, n, 0, (long)&all, sizeof all);
    ack = receive(fd, ACK, &b, 2000);
  }
  if (!ack) return fail("request", 0);
  unsigned addr = word(b + 16), mask = 0x00FFFFFF, router = 0, lease = 0;
  const unsigned char* v;
  if ((v = option(b, ack, 1, &l)) && l == 4) mask = word(v);
  if ((v = option(b, ack, 3, &l)) && l >= 4) router = word(v);
  if ((v = option(b, ack, 51, &l)) && l == 4) lease = (unsigned)v[0] << 24 | (unsigned)v[1] << 16 | (unsigned)v[2] << 8 | v[3];
  if ((v = option(b, ack, 12, &l)) && l > 0 && (e = sys6(SYS_sethostname, (long)v, l, 0, 0, 0, 0)) < 0)
    return fail("sethostname", e);
  unsigned dns_len = 0, domain_len = 0;
  const unsigned char* dns = option(b, ack, 6, &dns_len);
  const unsigned char* domain = option(b, ack, 15, &domain_len);
  /* A domain name may end in a NUL the length counts. */
  while (domain && domain_len && !domain[domain_len - 1]) --domain_len;
  if (argc > 2 && dns && (e = write_resolv(argv[2], dns, dns_len, domain, domain_len)) < 0)
    return fail("writing the resolver's file", e);

  int ctl = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  named(&r);
  r.u.in.family = AF_INET;
  r.u.in.addr = addr;
  if ((e = sys6(SYS_ioctl, ctl, SIOCSIFADDR, (long)&r, 0, 0, 0)) < 0) return fail("SIOCSIFADDR", e);
  named(&r);
  r.u.in.family = AF_INET;
  r.u.in.addr = mask;
  if ((e = sys6(SYS_ioctl, ctl, SIOCSIFNETMASK, (long)&r, 0, 0, 0)) < 0) return fail("SIOCSIFNETMASK", e);
  if (router) {
    struct rtentry rt;
    memset(&rt, 0, sizeof rt);
    rt.dst.family = rt.gateway.family = rt.genmask.family = AF_INET;
    rt.gateway.addr = router;
    rt.flags = RTF_UP | RTF_GATEWAY;
    rt.dev = (char*)ifname;
    if ((e = sys6(SYS_ioctl, ctl, SIOCADDRT, (long)&rt, 0, 0, 0)) < 0) return fail("SIOCADDRT", e);
  }
  rt_puts("dhcp: ");
  rt_puts(ifname);
  rt_puts(" ");
  say_addr(addr);
  rt_puts("/");
  say_addr(mask);
  rt_puts(" router ");
  if (router) say_addr(router);
  else rt_puts("none");
  rt_puts(" lease ");
  rt_putu(lease);
  rt_nl();
  return 0;
}
