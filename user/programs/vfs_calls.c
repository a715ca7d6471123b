/* Small file-system calls as a program sees them. Run with a case name;
 * each failed check prints a FAIL line and the exit status is their count.
 *   types      every index names a type whose name maps back to it; the
 *              ends and bad arguments give their errors
 *   vhangup    with no controlling terminal root's call succeeds; after
 *              dropping root it is refused
 *   o_direct   the root file system cannot do direct I/O: an O_DIRECT open
 *              is refused after the walk created the file, and gives its
 *              descriptor back */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum { EPERM = 1, ENOENT = 2, EFAULT = 14, EINVAL = 22 };
enum { O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x100, O_EXCL = 0x400, O_DIRECT = 0x8000 };

/* An address no program maps. */
#define BAD_POINTER 0x10L

static long sysfs(long option, long a, long b) { return rt_sys3(SYS_sysfs, option, a, b); }

static void types(void) {
  long n = sysfs(3, 0, 0);
  rt_expect(n > 0, "type count", n);
  for (long i = 0; i < n; ++i) {
    char name[64];
    memset(name, 0x7f, sizeof name);
    rt_expect_eq("name of index", sysfs(2, i, (long)name), 0);
    long len = (long)strlen(name);
    rt_expect(len > 0 && len < (long)sizeof name - 1, "name length", len);
    rt_expect_eq("index of name", sysfs(1, (long)name, 0), i);
  }
  char name[64];
  rt_expect_eq("index past the end", sysfs(2, n, (long)name), -EINVAL);
  rt_expect_eq("negative index", sysfs(2, -1, (long)name), -EINVAL);
  rt_expect_eq("unknown name", sysfs(1, (long)"no-such-type", 0), -EINVAL);
  rt_expect_eq("empty name", sysfs(1, (long)"", 0), -ENOENT);
  rt_expect_eq("name not mapped", sysfs(1, BAD_POINTER, 0), -EFAULT);
  rt_expect_eq("buffer not mapped", sysfs(2, 0, BAD_POINTER), -EFAULT);
  rt_expect_eq("option 0", sysfs(0, 0, 0), -EINVAL);
  rt_expect_eq("option 4", sysfs(4, 0, 0), -EINVAL);
}

static void vhangup(void) {
  rt_expect_eq("root, no terminal", rt_sys3(SYS_vhangup, 0, 0, 0), 0);
  rt_expect_eq("drop root", rt_sys3(SYS_setresuid, 1000, 1000, 1000), 0);
  rt_expect_eq("unprivileged", rt_sys3(SYS_vhangup, 0, 0, 0), -EPERM);
}

static void o_direct(void) {
  const long path = (long)"/direct";
  rt_expect_eq("create with O_DIRECT", rt_sys3(SYS_open, path, O_CREAT | O_EXCL | O_RDWR | O_DIRECT, 0644), -EINVAL);
  long fd = rt_sys3(SYS_open, path, O_RDONLY, 0);
  rt_expect(fd >= 0, "the file exists", fd);
  rt_expect_eq("open existing with O_DIRECT", rt_sys3(SYS_open, path, O_RDWR | O_DIRECT, 0), -EINVAL);
  rt_expect_eq("close", rt_sys3(SYS_close, fd, 0, 0), 0);
  /* The refused opens kept no descriptor: the lowest free one is reused. */
  rt_expect_eq("descriptor reused", rt_sys3(SYS_open, path, O_RDONLY, 0), fd);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_streq(argv[1], "types"))
    types();
  else if (rt_streq(argv[1], "vhangup"))
    vhangup();
  else if (rt_streq(argv[1], "o_direct"))
    o_direct();
  else
    return 100;
  return rt_failures;
}
