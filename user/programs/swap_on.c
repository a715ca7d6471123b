/* Switches the swap test disk (block device 8:240, node /swapdisk) on
 * ("swap_on 1") or off ("swap_on 0"), or reads it whole through its page
 * cache ("swap_on r MEGABYTES": more than the RAM, which reclaim must give
 * back); the exit status is 0 on success. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define S_IFBLK 0060000

int main(int argc, char** argv) {
  if (argc > 2 && argv[1][0] == 'r') {
    static char buf[65536];
    unsigned want = 0;
    for (const char* p = argv[2]; *p; ++p) want = want * 10 + (unsigned)(*p - '0');
    rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240));
    long fd = rt_sys3(SYS_open, (long)"/swapdisk", 0, 0);
    rt_expect(fd >= 0, "open", fd);
    unsigned long long total = 0;
    long n;
    while ((n = rt_sys3(SYS_read, fd, (long)buf, sizeof buf)) > 0) total += (unsigned long long)n;
    rt_expect_eq("read to the end", n, 0);
    rt_expect(total == (unsigned long long)want << 20, "bytes read", (long long)(total >> 20));
    rt_sys3(SYS_close, fd, 0, 0);
  } else if (argc > 1 && argv[1][0] == '1') {
    rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240));
    rt_expect_eq("swapon", rt_sys3(SYS_swapon, (long)"/swapdisk", 0, 0), 0);
  } else {
    rt_expect_eq("swapoff", rt_sys3(SYS_swapoff, (long)"/swapdisk", 0, 0), 0);
  }
  return rt_failures;
}
