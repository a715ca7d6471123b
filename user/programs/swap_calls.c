/* The swap-area calls as a program uses them on the swap test disk
 * (block device 8:240): hostile flags, a second switch-on of the same
 * device, switching off, and a caller without the administration
 * capability.
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define S_IFBLK 0060000
#define EINVAL 22
#define EPERM 1
#define EBUSY 16
#define ENOENT 2

static long swapon(const char* path, long flags) { return rt_sys3(SYS_swapon, (long)path, flags, 0); }
static long swapoff(const char* path) { return rt_sys3(SYS_swapoff, (long)path, 0, 0); }

int main(void) {
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240)), 0);
  rt_expect_eq("flags beyond 0x1FFFF", swapon("/swapdisk", 0x20000), -EINVAL);
  rt_expect_eq("all flags", swapon("/swapdisk", -1), -EINVAL);
  rt_expect_eq("missing node", swapon("/nothing", 0), -ENOENT);
  rt_expect_eq("swapoff of an inactive area", swapoff("/swapdisk"), -EINVAL);
  rt_expect_eq("swapon", swapon("/swapdisk", 0x8000 | 7), 0);
  rt_expect_eq("the same device again", swapon("/swapdisk", 0), -EBUSY);

  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    rt_expect_eq("setuid", rt_sys3(SYS_setuid, 1000, 0, 0), 0);
    rt_expect_eq("swapoff without capability", swapoff("/swapdisk"), -EPERM);
    rt_expect_eq("swapon without capability", swapon("/swapdisk", 0), -EPERM);
    rt_sys3(SYS_exit, rt_failures, 0, 0);
  }
  int status = -1;
  rt_expect_eq("wait", rt_sys3(SYS_wait4, child, (long)&status, 0), child);
  rt_expect_eq("child verdict", status, 0);
  rt_expect_eq("swapoff", swapoff("/swapdisk"), 0);
  return rt_failures;
}
