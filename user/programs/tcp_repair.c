/* Repair mode of TCP sockets on 127.0.0.1.
 *
 * restore: a connection is frozen, its sequence numbers, options and queues
 * read, and it is rebuilt in a new socket on the same port: the new socket
 * opens without a handshake, gets back the unread data and data as sent,
 * the old one closes without telling the peer, and the peer then talks to
 * the new socket as if nothing happened.
 * refused: what repair mode refuses, and to whom.
 *
 * Usage: tcp_repair CASE. lo must be up with 127.0.0.1. Prints "CASE: ok",
 * or one "FAIL" line per failed check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  AF_INET = 2, SOCK_STREAM = 2, SOL_SOCKET = 0xFFFF, SO_REUSEADDR = 0x0004, SOL_TCP = 6,
  MSG_PEEK = 2, MSG_DONTWAIT = 0x40,
  TCP_MAXSEG = 2, TCP_INFO = 11, TCP_REPAIR = 19, TCP_REPAIR_QUEUE = 20, TCP_QUEUE_SEQ = 21,
  TCP_REPAIR_OPTIONS = 22, TCP_TIMESTAMP = 24,
  NO_QUEUE = 0, RECV_QUEUE = 1, SEND_QUEUE = 2,
  OPT_MSS = 2, OPT_WINDOW = 3, OPT_SACK_PERM = 4, OPT_TIMESTAMP = 8,
  INFO_TIMESTAMPS = 1, INFO_SACK = 2, INFO_WSCALE = 4,
  EPERM = 1, EINVAL = 22, EFBIG = 27,
  PORT = 7420,
};

struct timespec { long sec, nsec; };

static void sleep_ms(long ms) {
  struct timespec ts = {0, ms * 1000000};
  sys6(SYS_nanosleep, (long)&ts, 0, 0, 0, 0, 0);
}

static long setopt(int fd, int name, long val) {
  int v = (int)val;
  return sys6(SYS_setsockopt, fd, SOL_TCP, name, (long)&v, sizeof v, 0);
}

static long getopt(int fd, int name, int* val) {
  int len = sizeof *val;
  return sys6(SYS_getsockopt, fd, SOL_TCP, name, (long)val, (long)&len, 0);
}

static int tcp_socket(void) { return (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0); }

static int listen_on(unsigned short port) {
  int fd = tcp_socket(), one = 1;
  struct sockaddr_in a = in_addr(port);
  sys6(SYS_setsockopt, fd, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof one, 0);
  rt_expect_eq("bind listener", sys6(SYS_bind, fd, (long)&a, 16, 0, 0, 0), 0);
  rt_expect_eq("listen", sys6(SYS_listen, fd, 1, 0, 0, 0, 0), 0);
  return fd;
}

static int connect_to(int fd, unsigned short port) {
  struct sockaddr_in a = in_addr(port);
  return (int)sys6(SYS_connect, fd, (long)&a, 16, 0, 0, 0);
}

static long send_text(int fd, const char* text) { return sys6(SYS_sendto, fd, (long)text, strlen(text), 0, 0, 0); }

/* Reads exactly the text from fd (blocking), or reports what came. */
static void expect_text(const char* what, int fd, const char* text) {
  char buf[64];
  long want = (long)strlen(text), got = 0;
  while (got < want) {
    long n = sys6(SYS_recvfrom, fd, (long)buf + got, want - got, 0, 0, 0);
    if (n <= 0) break;
    got += n;
  }
  rt_expect_eq(what, got, want);
  rt_expect(got == want && !memcmp(buf, text, (unsigned long)want), what, got);
}

/* What a frozen connection is made of. */
struct image {
  unsigned short port;
  int send_seq, recv_seq, timestamp, mss;
  struct { unsigned char state, ca_state, retransmits, probes, backoff, options, wscale, pad; } info;
  char unread[64];
  long unread_len;
};

static void dump(int fd, struct image* im) {
  struct sockaddr_in a;
  int len = sizeof a;
  rt_expect_eq("getsockname", sys6(SYS_getsockname, fd, (long)&a, (long)&len, 0, 0, 0), 0);
  im->port = htons(a.port);
  char info[104];
  len = sizeof info;
  rt_expect_eq("TCP_INFO", sys6(SYS_getsockopt, fd, SOL_TCP, TCP_INFO, (long)info, (long)&len, 0), 0);
  memcpy(&im->info, info, sizeof im->info);
  rt_expect_eq("enter repair", setopt(fd, TCP_REPAIR, 1), 0);
  int on = -1;
  rt_expect_eq("read repair", getopt(fd, TCP_REPAIR, &on), 0);
  rt_expect_eq("repair is on", on, 1);
  char buf[64];
  rt_expect_eq("plain read under repair", sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0), -EPERM);
  rt_expect_eq("peek without a queue", sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, MSG_PEEK, 0, 0), -EINVAL);
  rt_expect_eq("select the send queue", setopt(fd, TCP_REPAIR_QUEUE, SEND_QUEUE), 0);
  rt_expect_eq("send sequence", getopt(fd, TCP_QUEUE_SEQ, &im->send_seq), 0);
  rt_expect_eq("send queue is empty", sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, MSG_PEEK, 0, 0), 0);
  rt_expect_eq("select the receive queue", setopt(fd, TCP_REPAIR_QUEUE, RECV_QUEUE), 0);
  rt_expect_eq("receive sequence", getopt(fd, TCP_QUEUE_SEQ, &im->recv_seq), 0);
  im->unread_len = sys6(SYS_recvfrom, fd, (long)im->unread, sizeof im->unread, MSG_PEEK, 0, 0);
  rt_expect_eq("timestamp clock", getopt(fd, TCP_TIMESTAMP, &im->timestamp), 0);
  rt_expect_eq("peer's MSS", getopt(fd, TCP_MAXSEG, &im->mss), 0);
}

static void restore_options(int fd, const struct image* im) {
  int opts[8], n = 0;
  opts[n++] = OPT_MSS;
  opts[n++] = im->mss;
  if (im->info.options & INFO_WSCALE) {
    opts[n++] = OPT_WINDOW;
    opts[n++] = (im->info.wscale & 15) | (im->info.wscale >> 4) << 16;
  }
  if (im->info.options & INFO_SACK) {
    opts[n++] = OPT_SACK_PERM;
    opts[n++] = 0;
  }
  if (im->info.options & INFO_TIMESTAMPS) {
    opts[n++] = OPT_TIMESTAMP;
    opts[n++] = 0;
  }
  rt_expect_eq("repair options",
               sys6(SYS_setsockopt, fd, SOL_TCP, TCP_REPAIR_OPTIONS, (long)opts, n * (long)sizeof(int), 0), 0);
  rt_expect_eq("timestamp clock", setopt(fd, TCP_TIMESTAMP, im->timestamp), 0);
}

static void restore(void) {
  int l = listen_on(PORT), a = tcp_socket();
  rt_expect_eq("connect", connect_to(a, PORT), 0);
  int b = (int)sys6(SYS_accept, l, 0, 0, 0, 0, 0);
  rt_expect(b >= 0, "accept", b);
  /* Data both ways: a has read what it was sent, and has "hello" unread. */
  rt_expect_eq("a sends", send_text(a, "ab"), 2);
  expect_text("b reads", b, "ab");
  rt_expect_eq("b sends", send_text(b, "hello"), 5);
  sleep_ms(20);

  struct image im;
  dump(a, &im);
  rt_expect_eq("unread data peeked", im.unread_len, 5);
  rt_expect(!memcmp(im.unread, "hello", 5), "unread data", im.unread_len);
  rt_expect(im.mss > 0, "peer's MSS", im.mss);

  /* The new socket takes the port while the old one still holds it. */
  int c = tcp_socket();
  rt_expect_eq("repair the new socket", setopt(c, TCP_REPAIR, 1), 0);
  struct sockaddr_in self = in_addr(im.port);
  rt_expect_eq("bind to the old port", sys6(SYS_bind, c, (long)&self, 16, 0, 0, 0), 0);
  rt_expect_eq("queue send", setopt(c, TCP_REPAIR_QUEUE, SEND_QUEUE), 0);
  rt_expect_eq("set send sequence", setopt(c, TCP_QUEUE_SEQ, im.send_seq), 0);
  rt_expect_eq("queue receive", setopt(c, TCP_REPAIR_QUEUE, RECV_QUEUE), 0);
  rt_expect_eq("set receive sequence", setopt(c, TCP_QUEUE_SEQ, im.recv_seq - im.unread_len), 0);
  /* The old socket goes without a reset or a FIN. */
  sys6(SYS_close, a, 0, 0, 0, 0, 0);
  rt_expect_eq("open without a handshake", connect_to(c, PORT), 0);
  restore_options(c, &im);
  rt_expect_eq("no sequence change once open", setopt(c, TCP_QUEUE_SEQ, 1), -EPERM);
  rt_expect_eq("restore unread data", send_text(c, "hello"), 5);
  rt_expect_eq("queue send", setopt(c, TCP_REPAIR_QUEUE, SEND_QUEUE), 0);
  rt_expect_eq("restore unacknowledged data", send_text(c, "xyz"), 3);
  char buf[64];
  rt_expect_eq("peek restored send queue", sys6(SYS_recvfrom, c, (long)buf, sizeof buf, MSG_PEEK, 0, 0), 3);
  rt_expect(!memcmp(buf, "xyz", 3), "send queue text", 0);
  int seq = 0;
  getopt(c, TCP_QUEUE_SEQ, &seq);
  rt_expect_eq("send sequence after restore", seq, im.send_seq + 3);
  rt_expect_eq("peer saw nothing yet", sys6(SYS_recvfrom, b, (long)buf, sizeof buf, MSG_DONTWAIT, 0, 0), -11);
  rt_expect_eq("leave repair", setopt(c, TCP_REPAIR, 0), 0);

  /* The peer talks on to the new socket. */
  expect_text("restored unread data", c, "hello");
  expect_text("unacknowledged data resent", b, "xyz");
  rt_expect_eq("b sends more", send_text(b, "ping"), 4);
  expect_text("new data reaches the new socket", c, "ping");
  rt_expect_eq("c sends more", send_text(c, "pong"), 4);
  expect_text("new data from the new socket", b, "pong");
  sys6(SYS_close, c, 0, 0, 0, 0, 0);
  rt_expect_eq("orderly end", sys6(SYS_recvfrom, b, (long)buf, sizeof buf, 0, 0, 0), 0);
  sys6(SYS_close, b, 0, 0, 0, 0, 0);
  sys6(SYS_close, l, 0, 0, 0, 0, 0);
}

/* Option calls on sockets in several states, with and without repair. */
static void refused(void) {
  int closed = tcp_socket(), l = listen_on(PORT + 1), up = tcp_socket();
  rt_expect_eq("connect", connect_to(up, PORT + 1), 0);
  int peer = (int)sys6(SYS_accept, l, 0, 0, 0, 0, 0);
  int big_scale[2] = {OPT_WINDOW, 15}, bad_sack[2] = {OPT_SACK_PERM, 1};
  static const struct {
    const char* what;
    int which;  /* 0 the closed socket, 1 the listener, 2 the connected one */
    int name;
    int val;
    long want;
  } rows[] = {
      {"queue outside repair", 0, TCP_REPAIR_QUEUE, SEND_QUEUE, -EPERM},
      {"clock outside repair", 0, TCP_TIMESTAMP, 5, -EPERM},
      {"repair a listener", 1, TCP_REPAIR, 1, -EPERM},
      {"repair value 2", 0, TCP_REPAIR, 2, -EINVAL},
      {"repair a closed socket", 0, TCP_REPAIR, 1, 0},
      {"queue 3", 0, TCP_REPAIR_QUEUE, 3, -EINVAL},
      {"sequence with no queue", 0, TCP_QUEUE_SEQ, 7, -EINVAL},
      {"repair the connected socket", 2, TCP_REPAIR, 1, 0},
      {"leave repair", 2, TCP_REPAIR, 0, 0},
  };
  int fds[3] = {closed, l, up};
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i)
    rt_expect_eq(rows[i].what, setopt(fds[rows[i].which], rows[i].name, rows[i].val), rows[i].want);
  int val;
  rt_expect_eq("read the queue outside repair", getopt(up, TCP_REPAIR_QUEUE, &val), -EINVAL);
  rt_expect_eq("options outside repair",
               sys6(SYS_setsockopt, up, SOL_TCP, TCP_REPAIR_OPTIONS, (long)big_scale, sizeof big_scale, 0), -EINVAL);
  rt_expect_eq("options on a closed socket",
               sys6(SYS_setsockopt, closed, SOL_TCP, TCP_REPAIR_OPTIONS, (long)bad_sack, sizeof bad_sack, 0), -EPERM);
  rt_expect_eq("repair again", setopt(up, TCP_REPAIR, 1), 0);
  rt_expect_eq("window scale 15",
               sys6(SYS_setsockopt, up, SOL_TCP, TCP_REPAIR_OPTIONS, (long)big_scale, sizeof big_scale, 0), -EFBIG);
  rt_expect_eq("SACK with a value",
               sys6(SYS_setsockopt, up, SOL_TCP, TCP_REPAIR_OPTIONS, (long)bad_sack, sizeof bad_sack, 0), -EINVAL);
  rt_expect_eq("write with no queue", send_text(up, "x"), -EINVAL);
  rt_expect_eq("leave repair", setopt(up, TCP_REPAIR, 0), 0);
  /* The connection still works after all that. */
  rt_expect_eq("send after repair", send_text(up, "ok"), 2);
  expect_text("peer reads", peer, "ok");

  /* Without the network-administration capability. */
  long pid = sys6(SYS_fork, 0, 0, 0, 0, 0, 0);
  if (pid == 0) {
    if (rt_sys3(SYS_setuid, 1000, 0, 0)) rt_exit(10);
    int s = tcp_socket();
    rt_exit(setopt(s, TCP_REPAIR, 1) == -EPERM ? 0 : 11);
  }
  int status = -1;
  rt_expect_eq("wait", sys6(SYS_wait4, pid, (long)&status, 0, 0, 0, 0), pid);
  rt_expect_eq("unprivileged repair refused", status, 0);
  sys6(SYS_close, up, 0, 0, 0, 0, 0);
  sys6(SYS_close, peer, 0, 0, 0, 0, 0);
  sys6(SYS_close, closed, 0, 0, 0, 0, 0);
  sys6(SYS_close, l, 0, 0, 0, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "restore")) restore();
  else if (rt_streq(c, "refused")) refused();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
