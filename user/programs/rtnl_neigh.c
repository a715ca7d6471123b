/* Neighbour entries and tables through routing netlink, as a program sees
 * them: adds, replaces, the use flag, deletion reported as failed, proxy
 * entries and their dump, notifications on the neighbour group, table
 * dumps and settings.
 *
 * Usage: rtnl_neigh CASE IFINDEX. IFINDEX is an up Ethernet device with
 * IPv4. Prints "CASE: ok" or "CASE: FAIL <step>"; exit status 0 on
 * success. */
#include <rt.h>
#include <sysnum.h>

enum {
  ENOENT = 2, EEXIST = 17, EINVAL = 22,
  AF_INET = 2, AF_NETLINK = 16, SOCK_RAW = 3, SOL_NETLINK = 270, NETLINK_ADD_MEMBERSHIP = 1, MSG_DONTWAIT = 0x40,
  NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200,
  NLM_F_CREATE = 0x400, NLMSG_ERROR = 2, NLMSG_DONE = 3,
  RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, RTM_NEWNEIGHTBL = 64, RTM_GETNEIGHTBL = 66,
  RTM_SETNEIGHTBL = 67, RTNLGRP_NEIGH = 3,
  NDA_DST = 1, NDA_LLADDR = 2, NDA_CACHEINFO = 3, NDA_PROBES = 4,
  NDTA_NAME = 1, NDTA_THRESH1 = 2, NDTA_CONFIG = 5, NDTA_PARMS = 6, NDTA_STATS = 7,
  NDTPA_QUEUE_LEN = 8, NDTPA_QUEUE_LENBYTES = 16,
  NUD_REACHABLE = 0x02, NUD_STALE = 0x04, NUD_DELAY = 0x08, NUD_FAILED = 0x20, NUD_PERMANENT = 0x80,
  NTF_USE = 0x01, NTF_PROXY = 0x08,
};

struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct nlattr { unsigned short len, type; };
struct ndmsg { unsigned char family, pad1; unsigned short pad2; int ifindex; unsigned short state; unsigned char flags, type; };
struct sockaddr_nl { unsigned short family, pad; unsigned pid, groups; };

static long sys(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }

static unsigned char buf[16384];
static unsigned char req[512];
static unsigned seq = 500;
static int ifindex;

static int streq(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}
static int atoi_(const char* s) { int v = 0; while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0'); return v; }

static int route_socket(void) {
  int fd = sys(SYS_socket, AF_NETLINK, SOCK_RAW, 0, 0, 0, 0);
  struct sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
  if (fd < 0 || sys(SYS_bind, fd, (long)&me, sizeof me, 0, 0, 0)) return -1;
  return fd;
}

static void request(int type, int flags, int hdrlen) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  memset(req, 0, sizeof req);
  h->type = type;
  h->flags = NLM_F_REQUEST | flags;
  h->seq = ++seq;
  h->len = 16 + ((hdrlen + 3) & ~3);
}
static struct ndmsg* ndm(void) { return (struct ndmsg*)(req + 16); }
static void put_attr(int type, const void* data, int len) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  struct nlattr* a = (struct nlattr*)(req + h->len);
  a->type = type;
  a->len = 4 + len;
  memcpy(a + 1, data, len);
  h->len += (4 + len + 3) & ~3u;
}
static struct nlattr* nest_start(int type) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  struct nlattr* a = (struct nlattr*)(req + h->len);
  a->type = type;
  h->len += 4;
  return a;
}
static void nest_end(struct nlattr* a) { a->len = (unsigned short)(req + ((struct nlmsghdr*)req)->len - (unsigned char*)a); }

static long send_req(int fd) {
  struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return sys(SYS_sendto, fd, (long)req, ((struct nlmsghdr*)req)->len, 0, (long)&kernel, sizeof kernel);
}
/* Sends a request with the ack flag and returns the error code of the answer. */
static int ask(int fd) {
  ((struct nlmsghdr*)req)->flags |= NLM_F_ACK;
  if (send_req(fd) <= 0) return -9999;
  long n = sys(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
  struct nlmsghdr* h = (struct nlmsghdr*)buf;
  if (n < 36 || h->type != NLMSG_ERROR || h->seq != seq) return -9998;
  return *(int*)(buf + 16);
}

/* The first attribute of a type after a header of hdrlen bytes, or 0. */
static struct nlattr* find_attr(unsigned char* p, int rem, int type) {
  while (rem >= 4) {
    struct nlattr* a = (struct nlattr*)p;
    if (a->len < 4 || a->len > rem) return 0;
    if ((a->type & 0x3fff) == type) return a;
    int step = (a->len + 3) & ~3;
    p += step;
    rem -= step;
  }
  return 0;
}
static struct nlattr* msg_attr(struct nlmsghdr* h, int hdrlen, int type) {
  return find_attr((unsigned char*)h + 16 + hdrlen, (int)h->len - 16 - hdrlen, type);
}
static unsigned attr_u32(struct nlattr* a) { unsigned v; memcpy(&v, a + 1, 4); return v; }

/* A neighbour dump: the message for key (or the count of entries when key
 * is 0) is copied to found; returns the number of messages, or < 0. */
static struct { struct ndmsg ndm; unsigned char lladdr[6]; int has_lladdr, has_cacheinfo; } found;
static int dump(int fd, int payload, unsigned char flags, unsigned key) {
  request(RTM_GETNEIGH, NLM_F_DUMP, payload);
  ((struct ndmsg*)(req + 16))->family = AF_INET;
  if (payload >= 12) ((struct ndmsg*)(req + 16))->flags = flags;
  if (send_req(fd) <= 0) return -1;
  int count = 0, hit = 0;
  memset(&found, 0, sizeof found);
  for (;;) {
    long n = sys(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
    if (n <= 0) return -2;
    unsigned char* p = buf;
    while (n >= 16) {
      struct nlmsghdr* h = (struct nlmsghdr*)p;
      if (h->len < 16 || h->len > n || h->seq != seq) return -3;
      if (h->type == NLMSG_DONE) return hit ? count : (key ? -100 : count);
      if (h->type != RTM_NEWNEIGH || !(h->flags & NLM_F_MULTI) || h->len < 28) return -4;
      struct ndmsg* m = (struct ndmsg*)(h + 1);
      struct nlattr* dst = msg_attr(h, 12, NDA_DST);
      if (!dst || dst->len != 8) return -5;
      count++;
      if (attr_u32(dst) == key) {
        hit = 1;
        found.ndm = *m;
        struct nlattr* ll = msg_attr(h, 12, NDA_LLADDR);
        if (ll && ll->len == 10) { memcpy(found.lladdr, ll + 1, 6); found.has_lladdr = 1; }
        struct nlattr* ci = msg_attr(h, 12, NDA_CACHEINFO);
        found.has_cacheinfo = ci && ci->len == 20 && msg_attr(h, 12, NDA_PROBES);
      }
      int step = (h->len + 3) & ~3;
      p += step;
      n -= step;
    }
  }
}

static const unsigned char mac_a[6] = {2, 0, 0, 0, 0, 0xa1}, mac_b[6] = {2, 0, 0, 0, 0, 0xb2};
static unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a | b << 8 | c << 16 | d << 24; }

static void neigh_req(int type, int flags, unsigned key, const unsigned char* mac, int state, int ndflags, int index) {
  request(type, flags, 12);
  ndm()->family = AF_INET;
  ndm()->ifindex = index;
  ndm()->state = state;
  ndm()->flags = ndflags;
  put_attr(NDA_DST, &key, 4);
  if (mac) put_attr(NDA_LLADDR, mac, 6);
}

static int entries(void) {
  int fd = route_socket(), mon = route_socket();
  if (fd < 0 || mon < 0) return 1;
  unsigned grp = RTNLGRP_NEIGH;
  if (sys(SYS_setsockopt, mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (long)&grp, 4, 0)) return 2;
  unsigned k = ip(10, 9, 0, 7), k2 = ip(10, 9, 0, 8);
  /* Missing without the create flag; created with it, and announced. */
  neigh_req(RTM_NEWNEIGH, 0, k, mac_a, NUD_REACHABLE, 0, ifindex);
  if (ask(fd) != -ENOENT) return 3;
  neigh_req(RTM_NEWNEIGH, NLM_F_CREATE, k, mac_a, NUD_REACHABLE, 0, ifindex);
  if (ask(fd)) return 4;
  long n = sys(SYS_recvfrom, mon, (long)buf, sizeof buf, MSG_DONTWAIT, 0, 0);
  if (n < 28 || ((struct nlmsghdr*)buf)->type != RTM_NEWNEIGH) return 5;
  if (dump(fd, 12, 0, k) < 1 || found.ndm.state != NUD_REACHABLE || !found.has_lladdr ||
      memcmp(found.lladdr, mac_a, 6) || found.ndm.ifindex != ifindex || !found.has_cacheinfo)
    return 6;
  /* Exclusive on an existing entry; a different address without replace is
   * refused, with replace it is taken. */
  neigh_req(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, k, mac_b, NUD_REACHABLE, 0, ifindex);
  if (ask(fd) != -EEXIST) return 7;
  neigh_req(RTM_NEWNEIGH, 0, k, mac_b, NUD_STALE, 0, ifindex);
  if (ask(fd) || dump(fd, 12, 0, k) < 1 || memcmp(found.lladdr, mac_a, 6)) return 8;
  /* No address given: the state still changes. */
  neigh_req(RTM_NEWNEIGH, 0, k, 0, NUD_PERMANENT, 0, ifindex);
  if (ask(fd) || dump(fd, 12, 0, k) < 1 || found.ndm.state != NUD_PERMANENT || memcmp(found.lladdr, mac_a, 6))
    return 9;
  neigh_req(RTM_NEWNEIGH, NLM_F_REPLACE, k, mac_b, NUD_PERMANENT, 0, ifindex);
  if (ask(fd) || dump(fd, 12, 0, k) < 1 || memcmp(found.lladdr, mac_b, 6)) return 10;
  /* The use flag moves a stale entry to delay and keeps its address. */
  neigh_req(RTM_NEWNEIGH, NLM_F_CREATE, k2, mac_a, NUD_STALE, 0, ifindex);
  if (ask(fd)) return 11;
  neigh_req(RTM_NEWNEIGH, 0, k2, mac_b, 0, NTF_USE, ifindex);
  if (ask(fd) || dump(fd, 12, 0, k2) < 1 || found.ndm.state != NUD_DELAY || memcmp(found.lladdr, mac_a, 6))
    return 12;
  /* Deletion leaves the entry, failed, until collection. */
  neigh_req(RTM_DELNEIGH, 0, k, 0, 0, 0, ifindex);
  if (ask(fd) || dump(fd, 12, 0, k) < 1 || found.ndm.state != NUD_FAILED) return 13;
  /* Errors: no destination, a short one, a short address, no device. */
  request(RTM_NEWNEIGH, NLM_F_CREATE, 12);
  ndm()->family = AF_INET;
  ndm()->ifindex = ifindex;
  if (ask(fd) != -EINVAL) return 14;
  request(RTM_NEWNEIGH, NLM_F_CREATE, 12);
  ndm()->family = AF_INET;
  ndm()->ifindex = ifindex;
  put_attr(NDA_DST, &k, 2);
  if (ask(fd) != -EINVAL) return 15;
  neigh_req(RTM_NEWNEIGH, NLM_F_CREATE, k, 0, NUD_PERMANENT, 0, ifindex);
  put_attr(NDA_LLADDR, mac_a, 3);
  if (ask(fd) != -EINVAL) return 16;
  neigh_req(RTM_NEWNEIGH, NLM_F_CREATE, k, mac_a, NUD_PERMANENT, 0, 0);
  if (ask(fd) != -EINVAL) return 17;
  neigh_req(RTM_DELNEIGH, 0, k, 0, 0, 0, 0);
  if (ask(fd) != -EINVAL) return 18;
  request(RTM_DELNEIGH, 0, 4);
  if (ask(fd) != -EINVAL) return 19;
  sys(SYS_close, mon, 0, 0, 0, 0, 0);
  sys(SYS_close, fd, 0, 0, 0, 0, 0);
  return 0;
}

static int proxy(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  unsigned k = ip(10, 9, 1, 1), k2 = ip(10, 9, 1, 2);
  neigh_req(RTM_NEWNEIGH, NLM_F_CREATE, k, 0, 0, NTF_PROXY, 0);
  if (ask(fd)) return 2;
  neigh_req(RTM_NEWNEIGH, NLM_F_CREATE, k2, 0, 0, NTF_PROXY, ifindex);
  if (ask(fd)) return 3;
  if (dump(fd, 12, NTF_PROXY, k) != 2 || found.ndm.ifindex != 0 || !(found.ndm.flags & NTF_PROXY) ||
      found.ndm.type != 1 || found.ndm.state != 0)
    return 4;
  if (dump(fd, 12, NTF_PROXY, k2) != 2 || found.ndm.ifindex != ifindex) return 5;
  /* A one-byte family request lists neighbours, never proxy entries. */
  if (dump(fd, 1, 0, k) != -100) return 6;
  /* Deletion wants the exact device. */
  neigh_req(RTM_DELNEIGH, 0, k, 0, 0, NTF_PROXY, ifindex);
  if (ask(fd) != -ENOENT) return 7;
  neigh_req(RTM_DELNEIGH, 0, k, 0, 0, NTF_PROXY, 0);
  if (ask(fd)) return 8;
  neigh_req(RTM_DELNEIGH, 0, k2, 0, 0, NTF_PROXY, ifindex);
  if (ask(fd)) return 9;
  if (dump(fd, 12, NTF_PROXY, 0) != 0) return 10;
  sys(SYS_close, fd, 0, 0, 0, 0, 0);
  return 0;
}

/* The arp_cache table message of a table dump: its queue parameters. */
static int table_queue(int fd, unsigned* packets, unsigned* bytes) {
  request(RTM_GETNEIGHTBL, NLM_F_DUMP, 4);
  req[16] = AF_INET;
  if (send_req(fd) <= 0) return 1;
  int seen = 0;
  for (;;) {
    long n = sys(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
    if (n <= 0) return 2;
    unsigned char* p = buf;
    while (n >= 16) {
      struct nlmsghdr* h = (struct nlmsghdr*)p;
      if (h->len < 16 || h->len > n) return 3;
      if (h->type == NLMSG_DONE) return seen ? 0 : 4;
      if (h->type != RTM_NEWNEIGHTBL) return 5;
      struct nlattr* name = msg_attr(h, 4, NDTA_NAME);
      struct nlattr* parms = msg_attr(h, 4, NDTA_PARMS);
      struct nlattr* cfg = msg_attr(h, 4, NDTA_CONFIG);
      struct nlattr* st = msg_attr(h, 4, NDTA_STATS);
      /* The table message itself, not one of a per-device set. */
      if (name && streq((char*)(name + 1), "arp_cache") && parms && cfg) {
        if (cfg->len != 36 || !st || st->len != 84 || !msg_attr(h, 4, NDTA_THRESH1)) return 6;
        struct nlattr* q = find_attr((unsigned char*)(parms + 1), parms->len - 4, NDTPA_QUEUE_LEN);
        struct nlattr* qb = find_attr((unsigned char*)(parms + 1), parms->len - 4, NDTPA_QUEUE_LENBYTES);
        if (!q || !qb) return 7;
        *packets = attr_u32(q);
        *bytes = attr_u32(qb);
        seen = 1;
      }
      int step = (h->len + 3) & ~3;
      p += step;
      n -= step;
    }
  }
}

static int set_table(int fd, const char* name, int with_packets, unsigned packets, unsigned bytes) {
  request(RTM_SETNEIGHTBL, 0, 4);
  req[16] = AF_INET;
  put_attr(NDTA_NAME, name, strlen(name) + 1);
  struct nlattr* nest = nest_start(NDTA_PARMS);
  if (with_packets) put_attr(NDTPA_QUEUE_LEN, &packets, 4);
  put_attr(NDTPA_QUEUE_LENBYTES, &bytes, 4);
  nest_end(nest);
  return ask(fd);
}

static int tables(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  unsigned packets = 0, bytes = 0;
  if (table_queue(fd, &packets, &bytes) || packets != 34 || bytes != 65536) return 2;
  /* An unknown table changes nothing. */
  if (set_table(fd, "nosuch_cache", 1, 3, 3000) != -ENOENT) return 3;
  /* Both counts: the byte count, applied last, wins. */
  if (set_table(fd, "arp_cache", 1, 10, 5000)) return 4;
  if (table_queue(fd, &packets, &bytes) || bytes != 5000 || packets != 2) return 5;
  if (set_table(fd, "arp_cache", 1, 10, 0) || set_table(fd, "arp_cache", 0, 0, 65536)) return 6;
  /* A request without a name is refused. */
  request(RTM_SETNEIGHTBL, 0, 4);
  if (ask(fd) != -EINVAL) return 7;
  sys(SYS_close, fd, 0, 0, 0, 0, 0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    rt_puts("usage: rtnl_neigh CASE IFINDEX\n");
    return 2;
  }
  ifindex = atoi_(argv[2]);
  int step = 99;
  if (streq(argv[1], "entries")) step = entries();
  else if (streq(argv[1], "proxy")) step = proxy();
  else if (streq(argv[1], "tables")) step = tables();
  rt_puts(argv[1]);
  if (step) {
    rt_puts(": FAIL ");
    rt_puti(step);
    rt_nl();
    return 1;
  }
  rt_puts(": ok\n");
  return 0;
}
