/* Switches the swap test disk (block device 8:240, node /swapdisk) on
 * ("swap_on 1") or off ("swap_on 0"), or reads it whole through its page
 * cache ("swap_on r MEGABYTES": more than the RAM, which reclaim must give
 * back), or maps it whole and reads a word of every page ("swap_on m
 * MEGABYTES": reclaim must unmap the pages to give them back); the exit
 * status is 0 on success. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define S_IFBLK 0060000

static unsigned megabytes(const char* p) {
  unsigned n = 0;
  for (; *p; ++p) n = n * 10 + (unsigned)(*p - '0');
  return n;
}

/* Maps the whole disk shared and read-only: the header's signature ends
 * the first page, every other page is zero. */
static void read_mapped(unsigned mb) {
  rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240));
  long fd = rt_sys3(SYS_open, (long)"/swapdisk", 0, 0);
  rt_expect(fd >= 0, "open", fd);
  unsigned len = mb << 20;
  const char* mem = (const char*)rt_syscall(SYS_mips_mmap, 0, (long)len, 1, 1, fd, 0);
  rt_expect((long)mem > 0 || (long)mem < -4095, "mmap", (long)mem);
  rt_expect(memcmp(mem + 4086, "SWAPSPACE2", 10) == 0, "signature", 0);
  unsigned nonzero = 0;
  for (unsigned at = 4096; at < len; at += 4096) nonzero += *(const unsigned*)(mem + at) != 0;
  rt_expect_eq("zero pages", nonzero, 0);
  rt_expect_eq("munmap", rt_sys3(SYS_munmap, (long)mem, (long)len, 0), 0);
  rt_sys3(SYS_close, fd, 0, 0);
}

int main(int argc, char** argv) {
  if (argc > 2 && argv[1][0] == 'm') {
    read_mapped(megabytes(argv[2]));
  } else if (argc > 2 && argv[1][0] == 'r') {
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
