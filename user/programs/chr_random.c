/* /dev/random and /dev/urandom as a program sees them: reads, writes, the
 * entropy ioctls with and without privilege, and hostile ioctl arguments.
 *   chr_random root     as root: the estimate, urandom, ioctls
 *   chr_random nocaps   as another user: only the count may be read
 * Each failed case prints a line; the exit status is the number of them. */
#include <rt.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_NONBLOCK 0x80
#define S_IFCHR 0020000

#define EPERM 1
#define EAGAIN 11
#define EFAULT 14
#define EINVAL 22

#define RNDGETENTCNT 0x40045200
#define RNDADDTOENTCNT 0x80045201
#define RNDADDENTROPY 0x80085203
#define RNDZAPENTCNT 0x20005204
#define RNDCLEARPOOL 0x20005206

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

static int streq(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static long open_minor(unsigned minor, int flags) {
  char path[] = "/r0";
  path[2] = (char)('0' + minor);
  sys(SYS_mknod, (long)path, S_IFCHR | 0666, (long)((1u << 8) | minor));
  return sys(SYS_open, (long)path, flags, 0);
}

static long count(long fd) {
  int n = -1;
  long err = sys(SYS_ioctl, fd, RNDGETENTCNT, (long)&n);
  return err ? err : n;
}

static unsigned char buf[100000];

static void root(void) {
  long rnd = open_minor(8, O_RDWR), urnd = open_minor(9, O_RDWR);
  long nb = open_minor(8, O_RDWR | O_NONBLOCK);
  check("zap", sys(SYS_ioctl, rnd, RNDZAPENTCNT, 0), 0);
  check("count after zap", count(rnd), 0);
  int bits = 56;
  check("credit", sys(SYS_ioctl, rnd, RNDADDTOENTCNT, (long)&bits), 0);
  check("count", count(urnd), 56);
  check("too little for a reseed", sys(SYS_read, nb, (long)buf, 16), -EAGAIN);
  check("count kept", count(rnd), 56);

  /* Entropy added by ioctl: reads then succeed, at most 512 bytes. */
  struct {
    int bits, size;
    unsigned char data[32];
  } add = {3000, 32, "thirty-two bytes of seed for it"};
  long had = count(rnd);
  check("add entropy", sys(SYS_ioctl, rnd, RNDADDENTROPY, (long)&add), 0);
  check("count added", count(rnd), had + 3000);
  long n = sys(SYS_read, rnd, (long)buf, 1000);
  check("random read within 512", n > 0 && n <= 512, 1);

  /* urandom: any size, and writes stir without credit. */
  check("urandom big read", sys(SYS_read, urnd, (long)buf, sizeof buf), sizeof buf);
  int zeros = 0;
  for (unsigned i = sizeof buf - 1000; i < sizeof buf; ++i) zeros += !buf[i];
  check("urandom bytes vary", zeros < 20, 1);
  long before = count(rnd);
  check("urandom write", sys(SYS_write, urnd, (long)buf, 100), 100);
  check("write credits nothing", count(rnd), before);
  check("urandom bad buffer", sys(SYS_read, urnd, 0x10, 100), -EFAULT);

  /* Hostile arguments. */
  static const unsigned bad_numbers[] = {0x40085200, 0x80025201, 0x52000000, 0xc0045200, 0x20005205, 0};
  for (unsigned i = 0; i < sizeof bad_numbers / sizeof bad_numbers[0]; ++i)
    check("unknown ioctl", sys(SYS_ioctl, rnd, bad_numbers[i], (long)buf), -EINVAL);
  check("count to nowhere", sys(SYS_ioctl, rnd, RNDGETENTCNT, 0), -EFAULT);
  check("credit from nowhere", sys(SYS_ioctl, rnd, RNDADDTOENTCNT, 0x10), -EFAULT);
  struct {
    int bits, size;
  } neg = {-1, 4}, huge = {8, 0x7fffffff}, negsize = {8, -1};
  check("negative bits", sys(SYS_ioctl, rnd, RNDADDENTROPY, (long)&neg), -EINVAL);
  before = count(rnd);
  check("size past the buffer", sys(SYS_ioctl, rnd, RNDADDENTROPY, (long)&huge), -EFAULT);
  check("negative size", sys(SYS_ioctl, rnd, RNDADDENTROPY, (long)&negsize), -EFAULT);
  check("failed adds credit nothing", count(rnd), before);
  check("clear pool", sys(SYS_ioctl, urnd, RNDCLEARPOOL, 0), 0);
  check("cleared", count(rnd), 0);
}

static void nocaps(void) {
  long rnd = open_minor(8, O_RDWR);
  check("drop root", sys(SYS_setresuid, 1000, 1000, 1000), 0);
  check("count readable", count(rnd) >= 0, 1);
  int bits = 8;
  check("credit", sys(SYS_ioctl, rnd, RNDADDTOENTCNT, (long)&bits), -EPERM);
  check("add", sys(SYS_ioctl, rnd, RNDADDENTROPY, (long)buf), -EPERM);
  check("zap", sys(SYS_ioctl, rnd, RNDZAPENTCNT, 0), -EPERM);
  check("clear", sys(SYS_ioctl, rnd, RNDCLEARPOOL, 0), -EPERM);
  check("write still allowed", sys(SYS_write, rnd, (long)buf, 10), 10);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc >= 2 && streq(argv[1], "root")) root();
  else if (argc >= 2 && streq(argv[1], "nocaps")) nocaps();
  else check("mode", 0, 1);
  return failures;
}
