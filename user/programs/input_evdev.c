/* An event device (/dev/input/eventN, character major 13) as a program
 * sees it through the system calls, with the test's keyboard-like device
 * behind it. "basic": queries, injection and reads, poll, grab and clock,
 * junk requests and bad addresses; "unplug": the device goes away while
 * poll waits. Each failed case prints a line; the exit status is their
 * count. Arguments: the mode and the node's minor. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_NONBLOCK 0x80
#define S_IFCHR 0020000
#define EFAULT 14
#define EINVAL 22
#define EAGAIN 11
#define EBUSY 16
#define ENODEV 19
#define POLLIN 0x1
#define POLLOUT 0x4
#define POLLERR 0x8
#define POLLHUP 0x10
#define POLLRDNORM 0x40

#define IOC(dir, nr, size) (((unsigned long)(dir) << 29) | ((unsigned long)(size) << 16) | ('E' << 8) | (nr))
#define EVIOCGVERSION IOC(2, 0x01, 4)
#define EVIOCGID IOC(2, 0x02, 8)
#define EVIOCGNAME(len) IOC(2, 0x06, len)
#define EVIOCGBIT(t, len) IOC(2, 0x20 + (t), len)
#define EVIOCGKEY(len) IOC(2, 0x18, len)
#define EVIOCGRAB IOC(4, 0x90, 4)
#define EVIOCSCLOCKID IOC(4, 0xa0, 4)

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

static long poll_one(long fd, int timeout) {
  struct pollfd p = {(int)fd, POLLIN, 0};
  long r = sys(SYS_poll, (long)&p, 1, timeout);
  return r < 0 ? r : p.revents;
}

static void basic(long fd) {
  unsigned int version = 0;
  rt_expect_eq("version", sys(SYS_ioctl, fd, EVIOCGVERSION, (long)&version), 0);
  rt_expect_eq("version value", version, 0x10001);
  char name[64];
  rt_expect_eq("name length", sys(SYS_ioctl, fd, EVIOCGNAME(64), (long)name), 14);
  rt_expect(rt_streq(name, "event program"), "name", 0);
  unsigned int types = 0;
  rt_expect_eq("type bitmap", sys(SYS_ioctl, fd, EVIOCGBIT(0, 4), (long)&types), 4);
  rt_expect_eq("types", types, (1 << 0) | (1 << 1) | (1 << 0x11));

  /* Nothing yet; a short buffer is refused. */
  struct event_record rec[4];
  rt_expect_eq("read 0, nothing queued", sys(SYS_read, fd, (long)rec, 0), -EAGAIN);
  rt_expect_eq("read 8", sys(SYS_read, fd, (long)rec, 8), -EINVAL);
  rt_expect_eq("poll idle", poll_one(fd, 0), 0);

  /* Injected events come back once their packet is complete. */
  struct event_record in[2] = {{0, 0, 1, 0x2c0, 1}, {0, 0, 0, 0, 0}};
  rt_expect_eq("inject the key", sys(SYS_write, fd, (long)in, 16), 16);
  rt_expect_eq("no packet yet", sys(SYS_read, fd, (long)rec, sizeof rec), -EAGAIN);
  rt_expect_eq("inject the sync", sys(SYS_write, fd, (long)&in[1], 16), 16);
  rt_expect_eq("poll ready", poll_one(fd, 0), POLLIN);
  rt_expect_eq("read the packet", sys(SYS_read, fd, (long)rec, sizeof rec), 32);
  rt_expect_eq("key type", rec[0].type, 1);
  rt_expect_eq("key code", rec[0].code, 0x2c0);
  rt_expect_eq("key value", rec[0].value, 1);
  rt_expect_eq("sync type", rec[1].type, 0);
  rt_expect(rec[0].sec == rec[1].sec && rec[0].usec == rec[1].usec, "one time stamp", rec[1].usec);
  unsigned char keys[96];
  rt_expect_eq("key state", sys(SYS_ioctl, fd, EVIOCGKEY(96), (long)keys), 96);
  rt_expect_eq("key 0x2c0 down", keys[0x2c0 / 8] & 1, 1);

  /* Grab, clock and junk. */
  rt_expect_eq("grab", sys(SYS_ioctl, fd, EVIOCGRAB, 1), 0);
  rt_expect_eq("grab twice", sys(SYS_ioctl, fd, EVIOCGRAB, 1), -EBUSY);
  rt_expect_eq("release", sys(SYS_ioctl, fd, EVIOCGRAB, 0), 0);
  rt_expect_eq("release again", sys(SYS_ioctl, fd, EVIOCGRAB, 0), -EINVAL);
  int clk = 2;
  rt_expect_eq("clock 2", sys(SYS_ioctl, fd, EVIOCSCLOCKID, (long)&clk), -EINVAL);
  clk = 1;
  rt_expect_eq("clock 1", sys(SYS_ioctl, fd, EVIOCSCLOCKID, (long)&clk), 0);
  static const unsigned long junk[] = {0, 0x40044599, 0x40044620, 0xc0084502, 0x20004590, IOC(2, 0x26, 4)};
  for (unsigned i = 0; i < sizeof junk / sizeof junk[0]; ++i)
    rt_expect_eq("junk request", sys(SYS_ioctl, fd, (long)junk[i], (long)keys), -EINVAL);

  /* Bad addresses. */
  rt_expect_eq("id to nowhere", sys(SYS_ioctl, fd, EVIOCGID, 0), -EFAULT);
  rt_expect_eq("id to the kernel", sys(SYS_ioctl, fd, EVIOCGID, (long)0x80001000), -EFAULT);
  rt_expect_eq("inject from nowhere", sys(SYS_write, fd, 16, 16), -EFAULT);
  in[0].value = 0;
  rt_expect_eq("inject the release", sys(SYS_write, fd, (long)in, 32), 32);
  rt_expect_eq("read to nowhere", sys(SYS_read, fd, 0, 32), -EFAULT);
}

static void unplug(long fd) {
  /* Waits until the test unplugs the device. */
  /* Unplugging released the keys: their closing sync is still readable. */
  rt_expect_eq("poll wakes with hang-up", poll_one(fd, -1), POLLIN | POLLHUP | POLLERR);
  struct event_record rec;
  rt_expect_eq("read after unplug", sys(SYS_read, fd, (long)&rec, sizeof rec), -ENODEV);
  unsigned int version;
  rt_expect_eq("ioctl after unplug", sys(SYS_ioctl, fd, EVIOCGVERSION, (long)&version), -ENODEV);
  rt_expect_eq("write after unplug", sys(SYS_write, fd, (long)&rec, sizeof rec), -ENODEV);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc < 3) return 100;
  int minor = parse(argv[2]);
  rt_sys3(SYS_mknod, (long)"/event", S_IFCHR | 0600, (13 << 8) | minor);
  long fd = sys(SYS_open, (long)"/event", O_RDWR | O_NONBLOCK, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  if (rt_streq(argv[1], "unplug")) {
    unplug(fd);
    /* The flush of the close reports the missing device too. */
    rt_expect_eq("close after unplug", sys(SYS_close, fd, 0, 0), -ENODEV);
  } else {
    basic(fd);
    rt_expect_eq("close", sys(SYS_close, fd, 0, 0), 0);
  }
  return rt_failures;
}
