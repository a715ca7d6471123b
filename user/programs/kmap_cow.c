/* Copy-on-write at every cache colour: the parent fills eight consecutive
 * pages (one per colour) with a pattern of its own and forks; the child
 * writes one byte into each page, which makes the kernel copy it, and
 * must find the rest of the page as the parent left it; the parent's
 * pages keep their contents. Every failed check prints one line; the exit
 * status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define PAGES 8
#define PAGE 4096

static unsigned char area[PAGES][PAGE] __attribute__((aligned(PAGES * PAGE)));

static unsigned char pattern(int page, int i) { return (unsigned char)(page * 31 + i * 7 + (i >> 8)); }

static int mismatches(int page, int except) {
  int bad = 0;
  for (int i = 0; i < PAGE; ++i)
    if (i != except && area[page][i] != pattern(page, i)) ++bad;
  return bad;
}

static long sys4(long nr, long a, long b, long c, long d) { return rt_syscall(nr, a, b, c, d, 0, 0); }

int main(void) {
  for (int p = 0; p < PAGES; ++p)
    for (int i = 0; i < PAGE; ++i) area[p][i] = pattern(p, i);

  long pid = sys4(SYS_fork, 0, 0, 0, 0);
  if (pid == 0) {
    int bad = 0;
    for (int p = 0; p < PAGES; ++p) {
      int at = (p * 613) % PAGE;
      area[p][at] = (unsigned char)~pattern(p, at);
      bad += mismatches(p, at) != 0;
      bad += area[p][at] != (unsigned char)~pattern(p, at);
    }
    rt_syscall(SYS_exit, bad, 0, 0, 0, 0, 0);
  }
  rt_expect(pid > 0, "fork", pid);
  int status = -1;
  rt_expect_eq("wait4", sys4(SYS_wait4, pid, (long)&status, 0, 0), pid);
  rt_expect_eq("pages of the child that differ from the parent's", status, 0);
  for (int p = 0; p < PAGES; ++p) rt_expect_eq("the parent's page after the child wrote", mismatches(p, -1), 0);
  return rt_failures;
}
