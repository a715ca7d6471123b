/* The qdiscs and classes of one device as a traffic-control tool reads
 * them through routing netlink: a qdisc dump and a class dump, each
 * message checked for sane lengths before its fields are read.
 *
 * Usage: tc_dump IFINDEX. Prints one line per qdisc and class of that
 * device:
 *   qdisc KIND parent P handle H refs R bytes B packets N qlen Q backlog K
 *     drops D requeues Q [bands N map M]
 *   class KIND parent P handle H leaf L bytes B packets N qlen Q ...
 * (handles in hex), then "tc: ok", or "tc: FAIL <step>"; exit status 0 on
 * success. */
#include <rt.h>
#include <sysnum.h>

enum {
  AF_NETLINK = 16, SOCK_RAW = 3, SOL_SOCKET = 0xffff, SO_RCVBUF = 0x1002,
  NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_DUMP = 0x300, NLMSG_ERROR = 2, NLMSG_DONE = 3,
  RTM_NEWQDISC = 36, RTM_GETQDISC = 38, RTM_NEWTCLASS = 40, RTM_GETTCLASS = 42,
  TCA_KIND = 1, TCA_OPTIONS = 2, TCA_STATS = 3, TCA_STATS2 = 7,
  TCA_STATS_BASIC = 1, TCA_STATS_QUEUE = 3,
};

struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct nlattr { unsigned short len, type; };
struct tcmsg { unsigned char family, pad1; unsigned short pad2; int ifindex; unsigned handle, parent, info; };
struct sockaddr_nl { unsigned short family, pad; unsigned pid, groups; };

static long sys(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }

static unsigned char buf[4096];
static unsigned seq = 700;
static int ifindex;

static int fail(const char* step) {
  rt_puts("tc: FAIL ");
  rt_puts(step);
  rt_nl();
  return 1;
}
static int atoi_(const char* s) { int v = 0; while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0'); return v; }

/* The first attribute of a type in [p, p + rem), or 0; lengths that leave
 * the area end the search. */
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
static unsigned u32_at(const void* p) { unsigned v; memcpy(&v, p, 4); return v; }

static void put_field(const char* name, unsigned long long v) {
  rt_puts(" ");
  rt_puts(name);
  rt_puts(" ");
  rt_putu(v);
}

/* Prints the statistics of one message; 0, or the failed step. */
static const char* print_stats(unsigned char* attrs, int rem) {
  struct nlattr* st2 = find_attr(attrs, rem, TCA_STATS2);
  struct nlattr* flat = find_attr(attrs, rem, TCA_STATS);
  if (!st2) return "no stats2";
  struct nlattr* basic = find_attr((unsigned char*)(st2 + 1), st2->len - 4, TCA_STATS_BASIC);
  struct nlattr* queue = find_attr((unsigned char*)(st2 + 1), st2->len - 4, TCA_STATS_QUEUE);
  if (!basic || basic->len != 4 + 16) return "basic length";
  if (!queue || queue->len != 4 + 20) return "queue length";
  if (!flat || flat->len != 4 + 40) return "flat length";
  unsigned long long bytes;
  memcpy(&bytes, basic + 1, 8);
  unsigned packets = u32_at((unsigned char*)(basic + 1) + 8);
  unsigned long long flat_bytes;
  memcpy(&flat_bytes, flat + 1, 8);
  if (flat_bytes != bytes || u32_at((unsigned char*)(flat + 1) + 8) != packets) return "flat differs";
  unsigned char* q = (unsigned char*)(queue + 1);
  put_field("bytes", bytes);
  put_field("packets", packets);
  put_field("qlen", u32_at(q));
  put_field("backlog", u32_at(q + 4));
  put_field("drops", u32_at(q + 8));
  put_field("requeues", u32_at(q + 12));
  return 0;
}

static void put_handle(const char* name, unsigned h) {
  rt_puts(" ");
  rt_puts(name);
  rt_puts(" ");
  rt_putx(h);
}

/* One qdisc or class message; 0, or the failed step. */
static const char* print_message(struct nlmsghdr* h) {
  if (h->len < 16 + sizeof(struct tcmsg)) return "short message";
  struct tcmsg* tcm = (struct tcmsg*)(h + 1);
  if (tcm->ifindex != ifindex) return 0;
  unsigned char* attrs = (unsigned char*)(tcm + 1);
  int rem = (int)h->len - 16 - (int)sizeof *tcm;
  struct nlattr* kind = find_attr(attrs, rem, TCA_KIND);
  if (!kind || kind->len < 5 || ((char*)(kind + 1))[kind->len - 5] != 0) return "kind";
  rt_puts(h->type == RTM_NEWQDISC ? "qdisc " : "class ");
  rt_puts((char*)(kind + 1));
  put_handle("parent", tcm->parent);
  put_handle("handle", tcm->handle);
  if (h->type == RTM_NEWQDISC) put_field("refs", tcm->info);
  else put_handle("leaf", tcm->info);
  const char* err = print_stats(attrs, rem);
  if (err) return err;
  struct nlattr* opt = find_attr(attrs, rem, TCA_OPTIONS);
  if (opt) {
    if (opt->len != 4 + 20) return "options length";
    unsigned char* o = (unsigned char*)(opt + 1);
    put_field("bands", u32_at(o));
    rt_puts(" map ");
    for (int i = 0; i < 16; i++) rt_putu(o[4 + i]);
  }
  rt_nl();
  return 0;
}

/* A dump of type with a header of hdrlen bytes for the device; the number
 * of messages read for it, or < 0. */
static int dump(int fd, int type, int hdrlen, const char** err) {
  unsigned char req[16 + sizeof(struct tcmsg)];
  memset(req, 0, sizeof req);
  struct nlmsghdr* r = (struct nlmsghdr*)req;
  r->len = 16 + hdrlen;
  r->type = type;
  r->flags = NLM_F_REQUEST | NLM_F_DUMP;
  r->seq = ++seq;
  ((struct tcmsg*)(req + 16))->ifindex = ifindex;
  struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  if (sys(SYS_sendto, fd, (long)req, r->len, 0, (long)&kernel, sizeof kernel) != r->len) return -1;
  int count = 0;
  for (;;) {
    long n = sys(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
    if (n < 16) return -2;
    unsigned char* p = buf;
    while (n >= 16) {
      struct nlmsghdr* h = (struct nlmsghdr*)p;
      if (h->len < 16 || h->len > n || h->seq != seq) return -3;
      if (h->type == NLMSG_DONE) return count;
      if (h->type == NLMSG_ERROR) return -4;
      if (h->type != type - 2 || !(h->flags & NLM_F_MULTI)) return -5;
      *err = print_message(h);
      if (*err) return -6;
      count++;
      unsigned step = (h->len + 3) & ~3u;
      p += step;
      n -= step;
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage");
  ifindex = atoi_(argv[1]);
  int fd = sys(SYS_socket, AF_NETLINK, SOCK_RAW, 0, 0, 0, 0);
  struct sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
  if (fd < 0 || sys(SYS_bind, fd, (long)&me, sizeof me, 0, 0, 0)) return fail("socket");
  const char* err = 0;
  if (dump(fd, RTM_GETQDISC, sizeof(struct tcmsg), &err) < 1) return fail(err ? err : "qdisc dump");
  if (dump(fd, RTM_GETTCLASS, sizeof(struct tcmsg), &err) < 0) return fail(err ? err : "class dump");
  /* A class dump whose header is too short to name a device is empty. */
  if (dump(fd, RTM_GETTCLASS, 4, &err) != 0) return fail("headerless class dump");
  rt_puts("tc: ok\n");
  return 0;
}
