/* Interface names as a program sets and reads them through SIOCSIFNAME and
 * SIOCGIFNAME on lo (index 1), while another device is named "zt0": a "%d"
 * template gets the lowest free unit (the ioctl's result), bad names and
 * templates are refused with EINVAL, a name in use with EEXIST, an up device
 * with EBUSY, and the index finds the new name at once. lo gets its name
 * back.
 *
 * Usage: if_rename. Prints "if_rename: ok", or one "FAIL" line per failed
 * check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  EBUSY = 16, EINVAL = 22, EEXIST = 17, ENODEV = 19, EFAULT = 14,
  AF_NETLINK = 16, SOCK_RAW = 3, IFF_UP = 1,
  SIOCGIFNAME = 0x8910, SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCSIFNAME = 0x8923,
};

struct ifreq { char name[16]; union { short flags; int ivalue; char newname[16]; } u; };

static int fd;

static void copy_name(char* to, const char* from) {
  for (int i = 0; i < 16; ++i) to[i] = 0;
  for (int i = 0; i < 16 && from[i]; ++i) to[i] = from[i];
}

static long rename_to(const char* from, const char* to) {
  struct ifreq ifr;
  copy_name(ifr.name, from);
  copy_name(ifr.u.newname, to);
  return rt_sys3(SYS_ioctl, fd, SIOCSIFNAME, (long)&ifr);
}

static long name_of(int index, char* out) {
  struct ifreq ifr;
  copy_name(ifr.name, "");
  ifr.u.ivalue = index;
  long r = rt_sys3(SYS_ioctl, fd, SIOCGIFNAME, (long)&ifr);
  copy_name(out, ifr.name);
  return r;
}

static long set_flags(const char* dev, short flags) {
  struct ifreq ifr;
  copy_name(ifr.name, dev);
  ifr.u.flags = flags;
  return rt_sys3(SYS_ioctl, fd, SIOCSIFFLAGS, (long)&ifr);
}

static void expect_name(const char* what, const char* want) {
  char got[16];
  rt_expect_eq(what, name_of(1, got), 0);
  if (!rt_streq(got, want)) {
    rt_puts("FAIL ");
    rt_puts(what);
    rt_puts(": ");
    rt_puts(got);
    rt_nl();
    rt_failures++;
  }
}

int main(void) {
  fd = (int)rt_syscall(SYS_socket, AF_NETLINK, SOCK_RAW, 0, 0, 0, 0);
  rt_expect(fd >= 0, "socket", fd);
  expect_name("lo at index 1", "lo");
  /* Refused: the name stays. */
  static const struct { const char* name; long result; } refused[] = {
      {"", -EINVAL},
      {".", -EINVAL},
      {"..", -EINVAL},
      {"a b", -EINVAL},
      {"a/b", -EINVAL},
      {"a\tb", -EINVAL},
      {"zt%d%d", -EINVAL},
      {"zt%s", -EINVAL},
      {"zt%", -EINVAL},
  };
  for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; ++i)
    rt_expect_eq(refused[i].name, rename_to("lo", refused[i].name), refused[i].result);
  rt_expect_eq("name in use", rename_to("lo", "zt0"), -EEXIST);
  expect_name("unchanged after refusals", "lo");
  /* zt0 is taken: the template gives unit 1, and the index finds the new
   * name. */
  rt_expect_eq("template", rename_to("lo", "zt%d"), 1);
  expect_name("renamed by template", "zt1");
  rt_expect_eq("old name gone", rename_to("lo", "x"), -ENODEV);
  rt_expect_eq("same name", rename_to("zt1", "zt1"), 0);
  rt_expect_eq("dotted name", rename_to("zt1", "z.t"), 0);
  expect_name("dotted", "z.t");
  /* Up: no renaming. */
  rt_expect_eq("up", set_flags("z.t", IFF_UP), 0);
  rt_expect_eq("rename while up", rename_to("z.t", "zt%d"), -EBUSY);
  rt_expect_eq("down", set_flags("z.t", 0), 0);
  rt_expect_eq("back to lo", rename_to("z.t", "lo"), 0);
  expect_name("lo again", "lo");
  rt_expect_eq("bad request", rt_sys3(SYS_ioctl, fd, SIOCSIFNAME, 16), -EFAULT);
  rt_syscall(SYS_close, fd, 0, 0, 0, 0, 0);
  if (!rt_failures) rt_puts("if_rename: ok\n");
  return rt_failures;
}
