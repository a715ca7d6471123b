/* IPsec's settings as a program sees them in /proc/sys/net/core: the
 * four rows read their defaults, and "xfrm_larval_drop" takes 0 (left so
 * for the caller to see; it puts the default back).
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2

static long open_(const char* path, long flags) { return rt_sys3(SYS_open, (long)path, flags, 0); }

/* The file's text (up to 15 bytes) into buf. */
static long read_file(const char* path, char* buf) {
  long fd = open_(path, O_RDONLY);
  if (fd < 0) return fd;
  long n = rt_syscall(SYS_pread64, fd, (long)buf, 15, 0, 0, 0);
  rt_sys3(SYS_close, fd, 0, 0);
  return n;
}

static void reads(const char* path, const char* want) {
  char buf[16] = {0};
  long n = read_file(path, buf);
  rt_expect(n == (long)strlen(want), path, n);
  if (!rt_streq(buf, want)) {
    rt_puts("FAIL ");
    rt_puts(path);
    rt_puts(" reads ");
    rt_puts(buf);
    rt_failures++;
  }
}

int main(void) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(r == 0 || r == -16 /* already mounted */, "mount proc", r);
  reads("/proc/sys/net/core/xfrm_aevent_etime", "10\n");
  reads("/proc/sys/net/core/xfrm_aevent_rseqth", "2\n");
  reads("/proc/sys/net/core/xfrm_larval_drop", "1\n");
  reads("/proc/sys/net/core/xfrm_acq_expires", "30\n");
  long fd = open_("/proc/sys/net/core/xfrm_larval_drop", O_RDWR);
  rt_expect(fd >= 0, "open xfrm_larval_drop", fd);
  rt_expect_eq("write 0", rt_sys3(SYS_write, fd, (long)"0\n", 2), 2);
  rt_sys3(SYS_close, fd, 0, 0);
  reads("/proc/sys/net/core/xfrm_larval_drop", "0\n");
  return rt_failures;
}
