/* Switches the swap test disk (block device 8:240, node /swapdisk) on
 * ("swap_on 1") or off ("swap_on 0"); the exit status is 0 on success. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define S_IFBLK 0060000

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] == '1') {
    rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240));
    rt_expect_eq("swapon", rt_sys3(SYS_swapon, (long)"/swapdisk", 0, 0), 0);
  } else {
    rt_expect_eq("swapoff", rt_sys3(SYS_swapoff, (long)"/swapdisk", 0, 0), 0);
  }
  return rt_failures;
}
