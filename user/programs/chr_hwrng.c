/* /dev/hwrng (misc minor 183) as a program sees it, with the test's
 * generator registered: it hands out the bytes 1, 2, 3, ... four per fetch.
 * Each failed case prints a line; the exit status is the number of them. */
#include <rt.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define S_IFCHR 0020000
#define EINVAL 22
#define ENODEV 19

static int failures;

static void check(const char* what, long got, long want) {
  if (got == want) return;
  rt_puts("FAIL ");
  rt_puts(what);
  rt_puts(": got ");
  rt_puti(got);
  rt_puts(" want ");
  rt_puti(want);
  rt_nl();
  failures++;
}

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }

int main(int argc, char** argv, char** envp) {
  (void)envp;
  sys(SYS_mknod, (long)"/hwrng", S_IFCHR | 0600, (10 << 8) | 183);
  if (argc >= 2 && argv[1][0] == 'n') { /* "none": no generator, no device */
    check("open without generator", sys(SYS_open, (long)"/hwrng", O_RDONLY, 0), -ENODEV);
    return failures;
  }
  check("open for writing", sys(SYS_open, (long)"/hwrng", O_WRONLY, 0), -EINVAL);
  check("open read-write", sys(SYS_open, (long)"/hwrng", O_RDWR, 0), -EINVAL);
  long fd = sys(SYS_open, (long)"/hwrng", O_RDONLY, 0);
  unsigned char buf[8] = {0};
  /* Bytes are taken from the end of what a fetch left. */
  static const unsigned char first[5] = {1, 2, 3, 4, 8};
  check("read 5", sys(SYS_read, fd, (long)buf, 5), 5);
  check("first bytes", memcmp(buf, first, 5), 0);
  static const unsigned char rest[3] = {5, 6, 7};
  check("read the leftover 3", sys(SYS_read, fd, (long)buf, 3), 3);
  check("leftover bytes", memcmp(buf, rest, 3), 0);
  return failures;
}
