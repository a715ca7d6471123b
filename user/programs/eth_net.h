/* What the Ethernet programs share: IPv4 socket addresses, numbers and
 * dotted quads from the command line, the system call of six arguments. */
#pragma once

#include <rt.h>
#include <sysnum.h>

enum { AF_INET = 2, SOCK_STREAM = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xFFFF, POLLIN = 1, POLLOUT = 4 };

struct sockaddr_in { unsigned short family, port; unsigned addr; unsigned char zero[8]; };
struct pollfd { int fd; short events, revents; };
struct timeval { long sec, usec; };
struct timespec { long sec, nsec; };

static inline long sys6(long nr, long a, long b, long c, long d, long e, long f) {
  return rt_syscall(nr, a, b, c, d, e, f);
}
static inline unsigned short htons(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

static inline unsigned number(const char* s) {
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}

/* "a.b.c.d" in network order. */
static inline unsigned dotted(const char* s) {
  unsigned out = 0;
  for (int i = 0; i < 4; ++i) {
    out |= (number(s) & 0xFF) << (8 * i);
    while (*s && *s != '.') ++s;
    if (*s) ++s;
  }
  return out;
}

static inline struct sockaddr_in at(unsigned addr, unsigned short port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.family = AF_INET;
  a.port = htons(port);
  a.addr = addr;
  return a;
}
