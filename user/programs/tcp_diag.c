/* TCP sockets listed through socket diagnostics (netlink protocol 4), as a
 * socket-listing tool does: a dump of every state with the information,
 * congestion and memory attributes; a dump narrowed by a filter program;
 * malformed filter programs refused; one socket asked for by its identity
 * and cookie; the old request type; and TIME_WAIT socks after a close.
 *
 * Usage: tcp_diag CASE, with lo up. Prints "CASE: ok", or one "FAIL" line
 * per failed check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  ENOENT = 2, EINVAL = 22, ESTALE = 151,
  AF_INET = 2, AF_NETLINK = 16, SOCK_STREAM = 2, SOCK_DGRAM = 1, NETLINK_SOCK_DIAG = 4,
  SOL_SOCKET = 0xFFFF, SO_REUSEADDR = 0x0004,
  NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300,
  NLMSG_ERROR = 2, NLMSG_DONE = 3, TCPDIAG_GETSOCK = 18, SOCK_DIAG_BY_FAMILY = 20,
  ATTR_MEMINFO = 1, ATTR_INFO = 2, ATTR_CONG = 4, ATTR_SHUTDOWN = 8, REQ_BYTECODE = 1,
  ST_ESTABLISHED = 1, ST_TIME_WAIT = 6, ST_LISTEN = 10, ALL_STATES = 0xFFE,
  BC_SPORT_GE = 2, BC_SPORT_LE = 3, BC_SADDR_COND = 7,
  PORT = 4600, CLIENTS = 40,
};

struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct nlattr { unsigned short len, type; };
struct sockaddr_nl { unsigned short family, pad; unsigned pid, groups; };
struct sock_id { unsigned short sport, dport; unsigned src[4], dst[4]; unsigned ifindex, cookie[2]; };
struct request { unsigned char family, protocol, ext, pad; unsigned states; struct sock_id id; };
struct old_request { unsigned char family, src_len, dst_len, ext; struct sock_id id; unsigned states, dbs; };
struct reply {
  unsigned char family, state, timer, retrans;
  struct sock_id id;
  unsigned expires, rqueue, wqueue, uid, inode;
};
struct bc_op { unsigned char code, yes; unsigned short no; };

static unsigned char buf[16384];
static unsigned char msg[512];
static unsigned seq = 100;
static int nl;

/* What a dump saw. */
struct seen {
  int total, listeners, established, time_wait, with_info, with_cong, with_shutdown, bad;
  int server_side[CLIENTS + 1];  /* by client port - base */
  struct reply child;            /* one accepted connection */
};

static unsigned short client_base;

static long s_socket(void) { return sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0); }
static void s_close(int fd) { sys6(SYS_close, fd, 0, 0, 0, 0, 0); }

static int send_msg(int type, int flags, const void* payload, int len, const void* attr, int attr_len) {
  struct nlmsghdr* h = (struct nlmsghdr*)msg;
  memset(msg, 0, sizeof msg);
  memcpy(msg + 16, payload, len);
  int total = 16 + ((len + 3) & ~3);
  if (attr_len) {
    memcpy(msg + total, attr, attr_len);
    total += attr_len;
  }
  h->len = total;
  h->type = type;
  h->flags = NLM_F_REQUEST | flags;
  h->seq = ++seq;
  struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return sys6(SYS_sendto, nl, (long)msg, total, 0, (long)&kernel, sizeof kernel) == total ? 0 : -1;
}

/* A bytecode attribute around a program of len bytes. */
static int bytecode_attr(unsigned char* out, const void* prog, int len) {
  struct nlattr a = {(unsigned short)(4 + len), REQ_BYTECODE};
  memcpy(out, &a, 4);
  memcpy(out + 4, prog, len);
  return (4 + len + 3) & ~3;
}

static void note(struct seen* s, struct nlmsghdr* h) {
  struct reply* r = (struct reply*)(h + 1);
  unsigned short sport = htons(r->id.sport), dport = htons(r->id.dport);
  s->total++;
  if (r->family != AF_INET) s->bad++;
  if (r->state == ST_LISTEN && sport == PORT) s->listeners++;
  if (r->state == ST_ESTABLISHED && sport == PORT) {
    unsigned idx = dport - client_base;
    if (idx <= CLIENTS) s->server_side[idx]++;
    s->child = *r;
  }
  if (r->state == ST_ESTABLISHED && (sport == PORT || dport == PORT)) s->established++;
  if (r->state == ST_TIME_WAIT && r->timer == 3 && (sport == PORT || dport == PORT)) s->time_wait++;
  for (unsigned off = 16 + sizeof *r; off + 4 <= h->len;) {
    struct nlattr* a = (struct nlattr*)((unsigned char*)h + off);
    if (a->len < 4 || off + a->len > h->len) {
      s->bad++;
      break;
    }
    unsigned char* data = (unsigned char*)(a + 1);
    if (a->type == ATTR_INFO && a->len == 4 + 104 && data[0] == r->state) s->with_info++;
    /* A listener has no algorithm yet: its name is empty. */
    if (a->type == ATTR_CONG && a->len >= 5 && data[a->len - 5] == 0) s->with_cong++;
    if (a->type == ATTR_SHUTDOWN && a->len == 5) s->with_shutdown++;
    off += (a->len + 3) & ~3u;
  }
}

/* Reads the answers to the last request until its end; the error of an
 * error message, else 0. */
static int collect(struct seen* s) {
  memset(s, 0, sizeof *s);
  for (;;) {
    long n = sys6(SYS_recvfrom, nl, (long)buf, sizeof buf, 0, 0, 0);
    if (n <= 0) return -9999;
    for (unsigned char* p = buf; p + 16 <= buf + n;) {
      struct nlmsghdr* h = (struct nlmsghdr*)p;
      if (h->len < 16 || p + h->len > buf + n || h->seq != seq) return -9998;
      if (h->type == NLMSG_DONE) return 0;
      if (h->type == NLMSG_ERROR) return *(int*)(h + 1);
      if (h->len < 16 + sizeof(struct reply)) return -9997;
      note(s, h);
      if (!(h->flags & NLM_F_MULTI)) return 0;
      p += (h->len + 3) & ~3u;
    }
  }
}

static struct request tcp_request(unsigned states, unsigned char ext) {
  struct request r;
  memset(&r, 0, sizeof r);
  r.family = AF_INET;
  r.protocol = 6;
  r.ext = ext;
  r.states = states;
  r.id.cookie[0] = r.id.cookie[1] = ~0u;
  return r;
}

static int dump(struct seen* s, const struct request* r, const void* attr, int attr_len) {
  if (send_msg(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, r, sizeof *r, attr, attr_len)) return -9990;
  return collect(s);
}

/* The error answered to a dump request with the given filter program. */
static int dump_with_program(const void* prog, int len) {
  unsigned char attr[128];
  struct request r = tcp_request(ALL_STATES, 0);
  if (send_msg(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP | NLM_F_ACK, &r, sizeof r, attr, bytecode_attr(attr, prog, len)))
    return -9990;
  struct seen s;
  return collect(&s);
}

static int listen_fd, clients[CLIENTS], accepted[CLIENTS];

static void open_connections(void) {
  listen_fd = (int)s_socket();
  int one = 1;
  sys6(SYS_setsockopt, listen_fd, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof one, 0);
  struct sockaddr_in a = in_addr(PORT);
  rt_expect_eq("bind", sys6(SYS_bind, listen_fd, (long)&a, 16, 0, 0, 0), 0);
  rt_expect_eq("listen", sys6(SYS_listen, listen_fd, CLIENTS + 8, 0, 0, 0, 0), 0);
  for (int i = 0; i < CLIENTS; i++) {
    clients[i] = (int)s_socket();
    /* Fixed client ports, so that every connection can be recognised. */
    struct sockaddr_in me = in_addr((unsigned short)(client_base + i));
    rt_expect_eq("bind client", sys6(SYS_bind, clients[i], (long)&me, 16, 0, 0, 0), 0);
    rt_expect_eq("connect", sys6(SYS_connect, clients[i], (long)&a, 16, 0, 0, 0), 0);
    accepted[i] = (int)sys6(SYS_accept, listen_fd, 0, 0, 0, 0, 0);
    rt_expect(accepted[i] >= 0, "accept", accepted[i]);
  }
}

static void close_connections(void) {
  for (int i = 0; i < CLIENTS; i++) s_close(clients[i]), s_close(accepted[i]);
  s_close(listen_fd);
}

/* Every state, with the attributes: the listener, both ends of every
 * connection (spread over several packets), each reply whole. */
static void case_dump(void) {
  struct seen s;
  struct request r = tcp_request(ALL_STATES & ~(1 << ST_TIME_WAIT), (1 << (ATTR_INFO - 1)) | (1 << (ATTR_CONG - 1)) | (1 << (ATTR_MEMINFO - 1)));
  rt_expect_eq("dump", dump(&s, &r, 0, 0), 0);
  rt_expect_eq("listeners", s.listeners, 1);
  rt_expect_eq("established", s.established, 2 * CLIENTS);
  for (int i = 0; i < CLIENTS; i++) rt_expect_eq("server side once", s.server_side[i], 1);
  rt_expect_eq("info", s.with_info, s.total);
  rt_expect_eq("cong", s.with_cong, s.total);
  rt_expect_eq("shutdown", s.with_shutdown, s.total);
  rt_expect_eq("bad", s.bad, 0);

  /* Only the listener. */
  r = tcp_request(1 << ST_LISTEN, 0);
  rt_expect_eq("listen dump", dump(&s, &r, 0, 0), 0);
  rt_expect_eq("listen only", s.total - s.listeners, 0);
  rt_expect_eq("one listener", s.listeners, 1);
}

/* sport >= PORT && sport <= PORT: the listener and the server sides. */
static void case_filter(void) {
  struct bc_op prog[4] = {
      {BC_SPORT_GE, 8, 20}, {0, 0, PORT},
      {BC_SPORT_LE, 8, 12}, {0, 0, PORT},
  };
  unsigned char attr[64];
  struct seen s;
  struct request r = tcp_request(ALL_STATES, 0);
  rt_expect_eq("filtered dump", dump(&s, &r, attr, bytecode_attr(attr, prog, sizeof prog)), 0);
  rt_expect_eq("filtered total", s.total, CLIENTS + 1);
  rt_expect_eq("filtered listener", s.listeners, 1);

  /* Source address 127.0.0.0/8 on any port matches every socket here;
   * 10.0.0.0/8 none. */
  struct { struct bc_op op; unsigned char family, plen; unsigned short pad; int port; unsigned addr; } cond = {
      {BC_SADDR_COND, 16, 20}, AF_INET, 8, 0, -1, htonl(0x7F000000)};
  rt_expect_eq("address dump", dump(&s, &r, attr, bytecode_attr(attr, &cond, sizeof cond)), 0);
  rt_expect_eq("address total", s.total >= 2 * CLIENTS + 1, 1);
  cond.addr = htonl(0x0A000000);
  rt_expect_eq("other address dump", dump(&s, &r, attr, bytecode_attr(attr, &cond, sizeof cond)), 0);
  rt_expect_eq("other address total", s.total, 0);

  /* Malformed programs. */
  rt_expect_eq("3 bytes", dump_with_program(prog, 3), -EINVAL);
  cond.plen = 33;
  rt_expect_eq("prefix 33", dump_with_program(&cond, sizeof cond), -EINVAL);
  cond.plen = 8;
  /* The first no-offset lands on the second port operand. */
  struct bc_op into_operand[4] = {{BC_SPORT_GE, 8, 12}, {0, 0, PORT}, {BC_SPORT_LE, 8, 12}, {0, 0, PORT}};
  rt_expect_eq("jump into operand", dump_with_program(into_operand, sizeof into_operand), -EINVAL);
  struct bc_op unknown = {9, 4, 8};
  rt_expect_eq("unknown code", dump_with_program(&unknown, sizeof unknown), -EINVAL);
  struct bc_op short_yes = {BC_SPORT_GE, 4, 12};
  rt_expect_eq("operand skipped", dump_with_program(&short_yes, sizeof short_yes), -EINVAL);
}

/* One socket by its identity, then with a wrong cookie, then a socket
 * that does not exist. */
static void case_exact(void) {
  struct seen s;
  struct request r = tcp_request(ALL_STATES, 0);
  rt_expect_eq("dump", dump(&s, &r, 0, 0), 0);
  struct reply child = s.child;
  r.id = child.id;
  rt_expect_eq("exact send", send_msg(SOCK_DIAG_BY_FAMILY, 0, &r, sizeof r, 0, 0), 0);
  rt_expect_eq("exact", collect(&s), 0);
  rt_expect_eq("exact one", s.total, 1);
  rt_expect_eq("exact cookie", s.child.id.cookie[0] == child.id.cookie[0] && s.child.id.cookie[1] == child.id.cookie[1], 1);
  rt_expect_eq("exact port", s.child.id.dport, child.id.dport);

  r.id.cookie[0] ^= 8;
  rt_expect_eq("stale send", send_msg(SOCK_DIAG_BY_FAMILY, NLM_F_ACK, &r, sizeof r, 0, 0), 0);
  rt_expect_eq("stale", collect(&s), -ESTALE);
  r.id = child.id;
  r.id.dport = htons(PORT + 999);
  r.id.sport = htons(PORT + 998);
  rt_expect_eq("missing send", send_msg(SOCK_DIAG_BY_FAMILY, NLM_F_ACK, &r, sizeof r, 0, 0), 0);
  rt_expect_eq("missing", collect(&s), -ENOENT);
  r.family = 10;
  rt_expect_eq("ipv6 send", send_msg(SOCK_DIAG_BY_FAMILY, NLM_F_ACK, &r, sizeof r, 0, 0), 0);
  rt_expect_eq("ipv6", collect(&s), -EINVAL);
  rt_expect_eq("short send", send_msg(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP | NLM_F_ACK, &r, 40, 0, 0), 0);
  rt_expect_eq("short", collect(&s), -EINVAL);
}

/* The old request type lists the same sockets. */
static void case_compat(void) {
  struct old_request o;
  memset(&o, 0, sizeof o);
  o.family = AF_INET;
  o.states = ALL_STATES;
  o.id.cookie[0] = o.id.cookie[1] = ~0u;
  struct seen s;
  rt_expect_eq("compat send", send_msg(TCPDIAG_GETSOCK, NLM_F_DUMP, &o, sizeof o, 0, 0), 0);
  rt_expect_eq("compat", collect(&s), 0);
  rt_expect_eq("compat listeners", s.listeners, 1);
  rt_expect_eq("compat established", s.established, 2 * CLIENTS);
  rt_expect_eq("compat short send", send_msg(TCPDIAG_GETSOCK, NLM_F_DUMP | NLM_F_ACK, &o, 56, 0, 0), 0);
  rt_expect_eq("compat short", collect(&s), -EINVAL);
}

/* Closed connections linger in TIME_WAIT on the side that closed first. */
static void case_time_wait(void) {
  close_connections();
  struct seen s;
  struct request r = tcp_request(1 << ST_TIME_WAIT, 0);
  rt_expect_eq("tw dump", dump(&s, &r, 0, 0), 0);
  rt_expect_eq("time wait", s.time_wait, CLIENTS);
  rt_expect_eq("only time wait", s.total, s.time_wait);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  client_base = PORT + 100;
  nl = (int)sys6(SYS_socket, AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG, 0, 0, 0);
  struct sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
  if (nl < 0 || sys6(SYS_bind, nl, (long)&me, sizeof me, 0, 0, 0)) return 101;
  open_connections();
  if (rt_streq(c, "all")) {
    case_dump();
    case_filter();
    case_exact();
    case_compat();
    case_time_wait();
  } else {
    return 100;
  }
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
