/* A shared DMA buffer of two pages, passed in at descriptor 10, as a
 * program sees it: mapped whole or from its second page, bytes seen and
 * stored through the mappings, ranges past the buffer refused, and no
 * read or write of the file itself. Each failed case prints a line; the
 * exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define BUF_FD 10
#define PAGE 4096
#define PROT_RW 3
#define MAP_SHARED 1
#define EINVAL 22

static long map(unsigned len, unsigned pgoff) {
  return rt_syscall(SYS_mips_mmap2, 0, len, PROT_RW, MAP_SHARED, BUF_FD, (long)pgoff);
}

static int mapped(long addr) { return (unsigned long)addr < 0xfffff000u; }

int main(int argc, char** argv, char** envp) {
  (void)argc, (void)argv, (void)envp;
  long whole = map(2 * PAGE, 0);
  rt_expect(mapped(whole), "whole buffer mapped", whole);
  if (!mapped(whole)) return rt_failures;
  unsigned char* b = (unsigned char*)whole;
  static const unsigned at[] = {0, 6, 7, PAGE - 1, PAGE, 2 * PAGE - 1};
  for (unsigned i = 0; i < sizeof at / sizeof at[0]; ++i)
    rt_expect_eq("exporter's byte", b[at[i]], (unsigned char)(at[i] / 7));
  b[PAGE + 3] = 0x5a;

  long second = map(PAGE, 1);
  rt_expect(mapped(second), "second page mapped", second);
  if (mapped(second)) {
    rt_expect_eq("second page sees the store", ((unsigned char*)second)[3], 0x5a);
    rt_expect_eq("munmap second", rt_sys3(SYS_munmap, second, PAGE, 0), 0);
  }
  rt_expect_eq("one page in, whole length", map(2 * PAGE, 1), -EINVAL);
  rt_expect_eq("past the end", map(PAGE, 2), -EINVAL);
  rt_expect_eq("larger than the buffer", map(3 * PAGE, 0), -EINVAL);
  unsigned char c;
  rt_expect_eq("read", rt_sys3(SYS_read, BUF_FD, (long)&c, 1), -EINVAL);
  rt_expect_eq("write", rt_sys3(SYS_write, BUF_FD, (long)&c, 1), -EINVAL);
  rt_expect_eq("munmap whole", rt_sys3(SYS_munmap, whole, 2 * PAGE, 0), 0);
  return rt_failures;
}
