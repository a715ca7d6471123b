/* The mouse devices through the system calls: motion injected into a
 * mouse's event node comes out of /dev/input/mice as PS/2 packets, and
 * command bytes written switch the protocol. Each failed case prints a
 * line; the exit status is their count. Argument: the mouse's event minor. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_NONBLOCK 0x80
#define S_IFCHR 0020000
#define EAGAIN 11
#define EFAULT 14
#define POLLIN 0x1

struct event_record {
  int sec, usec;
  unsigned short type, code;
  int value;
};

struct pollfd {
  int fd;
  short events, revents;
};

static long sys(long nr, long a, long b, long c) { return rt_sys3(nr, a, b, c); }

static int parse(const char* s) {
  int v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

static void inject(long ev, unsigned short type, unsigned short code, int value) {
  struct event_record r[2] = {{0, 0, type, code, value}, {0, 0, 0, 0, 0}};
  rt_expect_eq("inject", sys(SYS_write, ev, (long)r, sizeof r), sizeof r);
}

static void expect_bytes(const char* what, long fd, const unsigned char* want, int n) {
  unsigned char got[16] = {0};
  long r = sys(SYS_read, fd, (long)got, n);
  rt_expect_eq(what, r, n);
  if (r == n) rt_expect(memcmp(got, want, n) == 0, what, got[0] | got[1] << 8 | got[2] << 16);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc < 2) return 100;
  rt_sys3(SYS_mknod, (long)"/event", S_IFCHR | 0600, (13 << 8) | parse(argv[1]));
  rt_sys3(SYS_mknod, (long)"/mice", S_IFCHR | 0600, (13 << 8) | 63);
  long ev = sys(SYS_open, (long)"/event", O_RDWR, 0);
  long mice = sys(SYS_open, (long)"/mice", O_RDWR | O_NONBLOCK, 0);
  rt_expect(ev >= 0, "open event node", ev);
  rt_expect(mice >= 0, "open mice", mice);
  if (ev < 0 || mice < 0) return rt_failures;

  unsigned char b[8];
  rt_expect_eq("nothing yet", sys(SYS_read, mice, (long)b, 3), -EAGAIN);
  inject(ev, 2, 0, 300); /* 300 to the right */
  struct pollfd p = {(int)mice, POLLIN, 0};
  rt_expect_eq("poll", sys(SYS_poll, (long)&p, 1, 0), 1);
  static const unsigned char p1[] = {0x08, 127, 0}, p3[] = {0x08, 46, 0};
  expect_bytes("first packet", mice, p1, 3);
  expect_bytes("second packet", mice, p1, 3);
  expect_bytes("third packet", mice, p3, 3);

  /* The wheel protocol, then a wheel step up and the left button. */
  static const unsigned char imps[] = {0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2};
  rt_expect_eq("write the sequence", sys(SYS_write, mice, (long)imps, sizeof imps), sizeof imps);
  static const unsigned char id[] = {0xfa, 3};
  expect_bytes("id 3", mice, id, 2);
  inject(ev, 2, 8, 1);
  inject(ev, 1, 0x110, 1);
  static const unsigned char wheel[] = {0x08, 0, 0, 0xff}, left[] = {0x09, 0, 0, 0};
  expect_bytes("wheel packet", mice, wheel, 4);
  expect_bytes("button packet", mice, left, 4);
  rt_expect_eq("write from nowhere", sys(SYS_write, mice, 0, 1), -EFAULT);
  inject(ev, 1, 0x110, 0);
  rt_expect_eq("read to nowhere", sys(SYS_read, mice, 0, 4), -EFAULT);
  rt_expect_eq("close mice", sys(SYS_close, mice, 0, 0), 0);
  rt_expect_eq("close event node", sys(SYS_close, ev, 0, 0), 0);
  return rt_failures;
}
