/* Anonymous memory beyond the free RAM: every page gets a pattern of its
 * own, is read back intact, then a forked child reads the same pages and
 * writes its own pattern while the parent's copies stay unchanged.
 *   swap_pressure [PERCENT]   (of the free RAM, default 200)
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

struct sysinfo_rec {
  long uptime;
  unsigned long loads[3];
  unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
  unsigned short procs, pad;
  unsigned long totalhigh, freehigh;
  unsigned mem_unit;
  char rest[8];
};

#define PAGE 4096u
#define WORDS_CHECKED 4

static unsigned pattern(unsigned page, unsigned word, unsigned seed) {
  return (page * 2654435761u) ^ (word * 40503u) ^ seed;
}

static void fill(volatile unsigned* base, unsigned pages, unsigned seed) {
  for (unsigned p = 0; p < pages; ++p)
    for (unsigned w = 0; w < WORDS_CHECKED; ++w) base[p * (PAGE / 4) + w * 256] = pattern(p, w, seed);
}

/* The number of pages whose words do not hold the pattern. */
static unsigned check(volatile unsigned* base, unsigned pages, unsigned seed) {
  unsigned bad = 0;
  for (unsigned p = 0; p < pages; ++p)
    for (unsigned w = 0; w < WORDS_CHECKED; ++w)
      if (base[p * (PAGE / 4) + w * 256] != pattern(p, w, seed)) {
        bad++;
        break;
      }
  return bad;
}

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

int main(int argc, char** argv) {
  unsigned percent = argc > 1 ? num(argv[1]) : 200;
  struct sysinfo_rec si;
  rt_expect_eq("sysinfo", rt_sys3(SYS_sysinfo, (long)&si, 0, 0), 0);
  unsigned long long free_bytes = (unsigned long long)si.freeram * (si.mem_unit ? si.mem_unit : 1);
  unsigned pages = (unsigned)(free_bytes / PAGE * percent / 100);
  long addr = rt_syscall(SYS_mips_mmap2, 0, (long)(pages * PAGE), 3, 0x802, -1, 0);
  rt_expect(addr > 0 || addr < -4096, "mmap", addr);
  volatile unsigned* base = (volatile unsigned*)addr;
  fill(base, pages, 0x5A5A0000u);
  rt_expect_eq("read back", check(base, pages, 0x5A5A0000u), 0);

  /* The first pages went out long ago: mincore sees them absent, and
   * locking them brings them back. */
  static unsigned char vec[64];
  rt_expect_eq("mincore", rt_sys3(SYS_mincore, addr, 64 * PAGE, (long)vec), 0);
  unsigned absent = 0;
  for (unsigned i = 0; i < 64; ++i) absent += !(vec[i] & 1);
  rt_expect(absent > 0, "swapped pages absent", absent);
  rt_expect_eq("mlock", rt_sys3(SYS_mlock, addr, 64 * PAGE, 0), 0);
  rt_sys3(SYS_mincore, addr, 64 * PAGE, (long)vec);
  absent = 0;
  for (unsigned i = 0; i < 64; ++i) absent += !(vec[i] & 1);
  rt_expect_eq("locked pages resident", absent, 0);
  rt_expect_eq("munlock", rt_sys3(SYS_munlock, addr, 64 * PAGE, 0), 0);

  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    rt_expect_eq("child reads", check(base, pages, 0x5A5A0000u), 0);
    fill(base, pages, 0x3C3C0000u);
    rt_expect_eq("child reads its own", check(base, pages, 0x3C3C0000u), 0);
    rt_sys3(SYS_exit, rt_failures, 0, 0);
  }
  int status = -1;
  rt_expect_eq("wait", rt_sys3(SYS_wait4, child, (long)&status, 0), child);
  rt_expect_eq("child verdict", status, 0);
  rt_expect_eq("parent keeps its own", check(base, pages, 0x5A5A0000u), 0);
  rt_expect_eq("munmap", rt_sys3(SYS_munmap, addr, (long)(pages * PAGE), 0), 0);
  rt_sys3(SYS_sysinfo, (long)&si, 0, 0);
  rt_expect(si.freeswap == si.totalswap, "swap slots freed", (long)(si.totalswap - si.freeswap));
  return rt_failures;
}
