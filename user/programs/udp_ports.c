/* Many UDP sockets on one port, as programs see them over lo.
 *   addresses: sockets bound to 127.0.0.1 .. 127.0.0.12 on one port each
 *     get only the datagrams for their own address; another bind to one of
 *     those addresses, or to the wildcard, finds the port in use; a
 *     wildcard socket sharing the port takes what no address socket takes.
 *   connected: sockets bound to the wildcard on one port, each connected to
 *     its own peer, each get only their peer's datagrams; after one of them
 *     disconnects it takes datagrams from anyone.
 *
 * Usage: udp_ports CASE. Prints "CASE: ok", or one "FAIL" line per failed
 * check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  EAGAIN = 11, EADDRINUSE = 125,
  AF_UNSPEC = 0, AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xFFFF, SO_REUSEADDR = 0x0004,
  MSG_DONTWAIT = 0x40, SOCKS = 12, PORT = 7360, PEER_PORT = 7400,
};

/* 127.0.0.host:port; host 0 is the wildcard address. */
static struct sockaddr_in at(unsigned host, unsigned short port) {
  struct sockaddr_in a = in_addr(port);
  a.addr = host ? htonl(0x7F000000 | host) : 0;
  return a;
}

static int udp_socket(int reuse) {
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  if (reuse) sys6(SYS_setsockopt, fd, SOL_SOCKET, SO_REUSEADDR, (long)&reuse, sizeof reuse, 0);
  return fd;
}

static long bind_at(int fd, unsigned host, unsigned short port) {
  struct sockaddr_in a = at(host, port);
  return sys6(SYS_bind, fd, (long)&a, sizeof a, 0, 0, 0);
}

static long connect_to(int fd, unsigned host, unsigned short port) {
  struct sockaddr_in a = at(host, port);
  return sys6(SYS_connect, fd, (long)&a, sizeof a, 0, 0, 0);
}

static void send_byte(int fd, unsigned host, unsigned short port, unsigned char byte) {
  struct sockaddr_in a = at(host, port);
  rt_expect_eq("send", sys6(SYS_sendto, fd, (long)&byte, 1, 0, (long)&a, sizeof a), 1);
}

/* The byte of the next datagram waiting on fd, or -EAGAIN. */
static long take_byte(int fd) {
  unsigned char byte;
  long r = sys6(SYS_recvfrom, fd, (long)&byte, 1, MSG_DONTWAIT, 0, 0);
  return r == 1 ? byte : r;
}

static void addresses(void) {
  int socks[SOCKS];
  for (int i = 0; i < SOCKS; ++i) {
    socks[i] = udp_socket(0);
    rt_expect_eq("bind an address", bind_at(socks[i], (unsigned)i + 1, PORT), 0);
  }
  static const struct { const char* name; unsigned host; int reuse; long result; } binds[] = {
      {"same address again", 5, 0, -EADDRINUSE},
      {"same address, reuse on one side only", 5, 1, -EADDRINUSE},
      {"wildcard over the addresses", 0, 0, -EADDRINUSE},
      {"a free address", 40, 0, 0},
  };
  for (unsigned k = 0; k < sizeof binds / sizeof binds[0]; ++k) {
    int fd = udp_socket(binds[k].reuse);
    rt_expect_eq(binds[k].name, bind_at(fd, binds[k].host, PORT), binds[k].result);
    sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  }
  /* A wildcard socket shares the port once every address socket allows it. */
  for (int i = 0; i < SOCKS; ++i) {
    sys6(SYS_close, socks[i], 0, 0, 0, 0, 0);
    socks[i] = udp_socket(1);
    rt_expect_eq("rebind with reuse", bind_at(socks[i], (unsigned)i + 1, PORT), 0);
  }
  int wild = udp_socket(1);
  rt_expect_eq("wildcard with reuse", bind_at(wild, 0, PORT), 0);
  int sender = udp_socket(0);
  for (int i = 0; i < SOCKS; ++i) send_byte(sender, (unsigned)i + 1, PORT, (unsigned char)(i + 1));
  send_byte(sender, 40, PORT, 40);
  for (int i = 0; i < SOCKS; ++i) {
    rt_expect_eq("own address's datagram", take_byte(socks[i]), i + 1);
    rt_expect_eq("and no other", take_byte(socks[i]), -EAGAIN);
  }
  rt_expect_eq("wildcard takes the rest", take_byte(wild), 40);
  rt_expect_eq("and only that", take_byte(wild), -EAGAIN);
  for (int i = 0; i < SOCKS; ++i) sys6(SYS_close, socks[i], 0, 0, 0, 0, 0);
  sys6(SYS_close, wild, 0, 0, 0, 0, 0);
  sys6(SYS_close, sender, 0, 0, 0, 0, 0);
}

static void connected(void) {
  int socks[SOCKS], peers[SOCKS];
  for (int i = 0; i < SOCKS; ++i) {
    socks[i] = udp_socket(1);
    rt_expect_eq("bind the wildcard", bind_at(socks[i], 0, PORT), 0);
    peers[i] = udp_socket(0);
    rt_expect_eq("bind a peer", bind_at(peers[i], 1, (unsigned short)(PEER_PORT + i)), 0);
    rt_expect_eq("connect", connect_to(socks[i], 1, (unsigned short)(PEER_PORT + i)), 0);
  }
  for (int i = SOCKS - 1; i >= 0; --i) send_byte(peers[i], 1, PORT, (unsigned char)(i + 1));
  for (int i = 0; i < SOCKS; ++i) rt_expect_eq("own peer's datagram", take_byte(socks[i]), i + 1);

  /* Disconnected, the socket keeps its port and takes any sender's datagram
   * to any local address. */
  struct sockaddr_in none;
  memset(&none, 0, sizeof none);
  none.family = AF_UNSPEC;
  rt_expect_eq("disconnect", sys6(SYS_connect, socks[3], (long)&none, sizeof none, 0, 0, 0), 0);
  int stranger = udp_socket(0);
  send_byte(stranger, 1, PORT, 0x51);
  send_byte(stranger, 9, PORT, 0x52);
  rt_expect_eq("disconnected takes a stranger's", take_byte(socks[3]), 0x51);
  rt_expect_eq("on any local address", take_byte(socks[3]), 0x52);
  rt_expect_eq("and no more", take_byte(socks[3]), -EAGAIN);
  for (int i = 0; i < SOCKS; ++i) {
    if (i != 3) rt_expect_eq("connected ones hear nothing", take_byte(socks[i]), -EAGAIN);
    sys6(SYS_close, socks[i], 0, 0, 0, 0, 0);
    sys6(SYS_close, peers[i], 0, 0, 0, 0, 0);
  }
  sys6(SYS_close, stranger, 0, 0, 0, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "addresses")) addresses();
  else if (rt_streq(c, "connected")) connected();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
