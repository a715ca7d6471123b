/* Two processes that need more than RAM and swap together:
 * "oom_swap SMALL BIG [immune]" switches the swap test disk (block device
 * 8:240) on; a first child touches SMALL pages of anonymous memory, one
 * pattern per page, and waits; a second touches BIG pages and reads them
 * back. The out-of-memory killer must end the second, which holds more
 * resident and swapped pages, and the first then reads its own pages back
 * intact. With "immune" the second child sets its oom_score_adj to -1000
 * first: the first child must die instead and the second finish. The exit
 * status counts the failures. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define S_IFBLK 0060000
#define PAGE 4096u
#define WORDS (PAGE / 4u)
#define SIGKILL 9

static unsigned number(const char* p) {
  unsigned n = 0;
  for (; *p; ++p) n = n * 10 + (unsigned)(*p - '0');
  return n;
}

static unsigned pattern(unsigned page, unsigned salt) { return (page * 2654435761u) ^ salt; }

/* A private anonymous mapping of `pages` pages, each written with its
 * pattern. */
static unsigned* touch(unsigned pages, unsigned salt) {
  unsigned* mem = (unsigned*)rt_syscall(SYS_mips_mmap, 0, (long)(pages * PAGE), 3, 0x802, -1, 0);
  if ((long)mem < 0 && (long)mem > -4096) rt_exit(100);
  for (unsigned p = 0; p < pages; ++p) {
    mem[p * WORDS] = pattern(p, salt);
    mem[p * WORDS + WORDS - 1] = ~pattern(p, salt);
  }
  return mem;
}

/* The number of pages whose words are not their pattern. */
static unsigned check(const unsigned* mem, unsigned pages, unsigned salt) {
  unsigned bad = 0;
  for (unsigned p = 0; p < pages; ++p)
    bad += mem[p * WORDS] != pattern(p, salt) || mem[p * WORDS + WORDS - 1] != ~pattern(p, salt);
  return bad;
}

static void set_immune(void) {
  long fd = rt_sys3(SYS_open, (long)"/proc/self/oom_score_adj", 1, 0);
  if (fd < 0) rt_exit(101);
  if (rt_sys3(SYS_write, fd, (long)"-1000", 5) != 5) rt_exit(102);
  rt_sys3(SYS_close, fd, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 3) return 99;
  unsigned small = number(argv[1]), big = number(argv[2]);
  int immune = argc > 3 && argv[3][0] == 'i';
  rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240));
  rt_expect_eq("swapon", rt_sys3(SYS_swapon, (long)"/swapdisk", 0, 0), 0);
  if (immune) {
    rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
    long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
    rt_expect(r == 0 || r == -16, "mount proc", r);
  }

  int ready[2], go[2];
  rt_expect_eq("pipe", rt_pipe(ready), 0);
  rt_expect_eq("pipe", rt_pipe(go), 0);
  long first = rt_sys3(SYS_fork, 0, 0, 0);
  if (first == 0) {
    unsigned* mem = touch(small, 0x11110000u);
    char c = 'r';
    rt_sys3(SYS_write, ready[1], (long)&c, 1);
    rt_sys3(SYS_read, go[0], (long)&c, 1);
    rt_exit(check(mem, small, 0x11110000u) ? 1 : 0);
  }
  char c = 0;
  rt_expect_eq("first child ready", rt_sys3(SYS_read, ready[0], (long)&c, 1), 1);

  long second = rt_sys3(SYS_fork, 0, 0, 0);
  if (second == 0) {
    if (immune) set_immune();
    unsigned* mem = touch(big, 0x22220000u);
    rt_exit(check(mem, big, 0x22220000u) ? 1 : 0);
  }
  int status = -1;
  rt_expect_eq("wait second", rt_sys3(SYS_wait4, second, (long)&status, 0), second);
  if (immune) rt_expect_eq("immune child's end", status, 0);
  else rt_expect_eq("larger child killed", status & 0x7f, SIGKILL);

  rt_sys3(SYS_write, go[1], (long)&c, 1);
  status = -1;
  rt_expect_eq("wait first", rt_sys3(SYS_wait4, first, (long)&status, 0), first);
  if (immune) rt_expect_eq("first child killed", status & 0x7f, SIGKILL);
  else rt_expect_eq("first child's pages", status, 0);

  rt_expect_eq("swapoff", rt_sys3(SYS_swapoff, (long)"/swapdisk", 0, 0), 0);
  return rt_failures;
}
