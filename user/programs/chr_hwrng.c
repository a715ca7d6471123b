/* /dev/hwrng (misc minor 183) as a program sees it, with the test's
 * generator registered: it hands out the bytes 1, 2, 3, ... four per fetch.
 * Each failed case prints a line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define S_IFCHR 0020000
#define EINVAL 22
#define ENODEV 19

int main(int argc, char** argv, char** envp) {
  (void)envp;
  rt_sys3(SYS_mknod, (long)"/hwrng", S_IFCHR | 0600, (10 << 8) | 183);
  if (argc >= 2 && argv[1][0] == 'n') { /* "none": no generator, no device */
    rt_expect_eq("open without generator", rt_sys3(SYS_open, (long)"/hwrng", O_RDONLY, 0), -ENODEV);
    return rt_failures;
  }
  rt_expect_eq("open for writing", rt_sys3(SYS_open, (long)"/hwrng", O_WRONLY, 0), -EINVAL);
  rt_expect_eq("open read-write", rt_sys3(SYS_open, (long)"/hwrng", O_RDWR, 0), -EINVAL);
  long fd = rt_sys3(SYS_open, (long)"/hwrng", O_RDONLY, 0);
  unsigned char buf[8] = {0};
  /* Bytes are taken from the end of what a fetch left. */
  static const unsigned char first[5] = {1, 2, 3, 4, 8};
  rt_expect_eq("read 5", rt_sys3(SYS_read, fd, (long)buf, 5), 5);
  rt_expect_eq("first bytes", memcmp(buf, first, 5), 0);
  static const unsigned char rest[3] = {5, 6, 7};
  rt_expect_eq("read the leftover 3", rt_sys3(SYS_read, fd, (long)buf, 3), 3);
  rt_expect_eq("leftover bytes", memcmp(buf, rest, 3), 0);
  return rt_failures;
}
