/* /dev/random and /dev/urandom as a program sees them: reads, writes, the
 * entropy ioctls with and without privilege, and hostile ioctl arguments.
 *   chr_random root     as root: the estimate, urandom, ioctls
 *   chr_random nocaps   as another user: only the count may be read
 * Each failed case prints a line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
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

static long open_minor(unsigned minor, int flags) {
  char path[] = "/r0";
  path[2] = (char)('0' + minor);
  rt_sys3(SYS_mknod, (long)path, S_IFCHR | 0666, (long)((1u << 8) | minor));
  return rt_sys3(SYS_open, (long)path, flags, 0);
}

static long count(long fd) {
  int n = -1;
  long err = rt_sys3(SYS_ioctl, fd, RNDGETENTCNT, (long)&n);
  return err ? err : n;
}

static unsigned char buf[100000];

static void root(void) {
  long rnd = open_minor(8, O_RDWR), urnd = open_minor(9, O_RDWR);
  long nb = open_minor(8, O_RDWR | O_NONBLOCK);
  rt_expect_eq("zap", rt_sys3(SYS_ioctl, rnd, RNDZAPENTCNT, 0), 0);
  rt_expect_eq("count after zap", count(rnd), 0);
  int bits = 56;
  rt_expect_eq("credit", rt_sys3(SYS_ioctl, rnd, RNDADDTOENTCNT, (long)&bits), 0);
  rt_expect_eq("count", count(urnd), 56);
  rt_expect_eq("too little for a reseed", rt_sys3(SYS_read, nb, (long)buf, 16), -EAGAIN);
  rt_expect_eq("count kept", count(rnd), 56);

  /* Entropy added by ioctl: reads then succeed, at most 512 bytes. */
  struct {
    int bits, size;
    unsigned char data[32];
  } add = {3000, 32, "thirty-two bytes of seed for it"};
  long had = count(rnd);
  rt_expect_eq("add entropy", rt_sys3(SYS_ioctl, rnd, RNDADDENTROPY, (long)&add), 0);
  rt_expect_eq("count added", count(rnd), had + 3000);
  long n = rt_sys3(SYS_read, rnd, (long)buf, 1000);
  rt_expect_eq("random read within 512", n > 0 && n <= 512, 1);

  /* urandom: any size, and writes stir without credit. */
  rt_expect_eq("urandom big read", rt_sys3(SYS_read, urnd, (long)buf, sizeof buf), sizeof buf);
  int zeros = 0;
  for (unsigned i = sizeof buf - 1000; i < sizeof buf; ++i) zeros += !buf[i];
  rt_expect_eq("urandom bytes vary", zeros < 20, 1);
  long before = count(rnd);
  rt_expect_eq("urandom write", rt_sys3(SYS_write, urnd, (long)buf, 100), 100);
  rt_expect_eq("write credits nothing", count(rnd), before);
  rt_expect_eq("urandom bad buffer", rt_sys3(SYS_read, urnd, 0x10, 100), -EFAULT);

  /* Hostile arguments. */
  static const unsigned bad_numbers[] = {0x40085200, 0x80025201, 0x52000000, 0xc0045200, 0x20005205, 0};
  for (unsigned i = 0; i < sizeof bad_numbers / sizeof bad_numbers[0]; ++i)
    rt_expect_eq("unknown ioctl", rt_sys3(SYS_ioctl, rnd, bad_numbers[i], (long)buf), -EINVAL);
  rt_expect_eq("count to nowhere", rt_sys3(SYS_ioctl, rnd, RNDGETENTCNT, 0), -EFAULT);
  rt_expect_eq("credit from nowhere", rt_sys3(SYS_ioctl, rnd, RNDADDTOENTCNT, 0x10), -EFAULT);
  struct {
    int bits, size;
  } neg = {-1, 4}, huge = {8, 0x7fffffff}, negsize = {8, -1};
  rt_expect_eq("negative bits", rt_sys3(SYS_ioctl, rnd, RNDADDENTROPY, (long)&neg), -EINVAL);
  before = count(rnd);
  rt_expect_eq("size past the buffer", rt_sys3(SYS_ioctl, rnd, RNDADDENTROPY, (long)&huge), -EFAULT);
  rt_expect_eq("negative size", rt_sys3(SYS_ioctl, rnd, RNDADDENTROPY, (long)&negsize), -EFAULT);
  rt_expect_eq("failed adds credit nothing", count(rnd), before);
  rt_expect_eq("clear pool", rt_sys3(SYS_ioctl, urnd, RNDCLEARPOOL, 0), 0);
  rt_expect_eq("cleared", count(rnd), 0);
}

static void nocaps(void) {
  long rnd = open_minor(8, O_RDWR);
  rt_expect_eq("drop root", rt_sys3(SYS_setresuid, 1000, 1000, 1000), 0);
  rt_expect_eq("count readable", count(rnd) >= 0, 1);
  int bits = 8;
  rt_expect_eq("credit", rt_sys3(SYS_ioctl, rnd, RNDADDTOENTCNT, (long)&bits), -EPERM);
  rt_expect_eq("add", rt_sys3(SYS_ioctl, rnd, RNDADDENTROPY, (long)buf), -EPERM);
  rt_expect_eq("zap", rt_sys3(SYS_ioctl, rnd, RNDZAPENTCNT, 0), -EPERM);
  rt_expect_eq("clear", rt_sys3(SYS_ioctl, rnd, RNDCLEARPOOL, 0), -EPERM);
  rt_expect_eq("write still allowed", rt_sys3(SYS_write, rnd, (long)buf, 10), 10);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc >= 2 && rt_streq(argv[1], "root")) root();
  else if (argc >= 2 && rt_streq(argv[1], "nocaps")) nocaps();
  else rt_expect_eq("mode", 0, 1);
  return rt_failures;
}
