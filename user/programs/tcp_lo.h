/* What the TCP programs share: IPv4 socket addresses on 127.0.0.1, byte
 * order, and the system call of six arguments. */
#pragma once

#include <rt.h>
#include <sysnum.h>

struct sockaddr_in { unsigned short family, port; unsigned addr; unsigned char zero[8]; };

static inline unsigned htonl(unsigned v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }
static inline unsigned short htons(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
#define LOOPBACK htonl(0x7F000001)

static inline long sys6(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }

/* 127.0.0.1:port (family 2). */
static inline struct sockaddr_in in_addr(unsigned short port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.family = 2;
  a.port = htons(port);
  a.addr = LOOPBACK;
  return a;
}
