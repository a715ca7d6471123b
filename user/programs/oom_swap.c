/* Two processes that need more than RAM and swap together:
 * "oom_swap SMALL [immune]" switches the swap test disk (block device
 * 8:240) on; a first child touches SMALL pages of anonymous memory, one
 * pattern per page, and waits; a second touches pages until it is stopped.
 * The out-of-memory killer must end the second, which holds more resident
 * and swapped pages, and the first then reads its own pages back intact.
 * With "immune" the second child sets its oom_score_adj to -1000 first: the
 * first child must die instead, after which the second is told to stop and
 * reads its own pages back. The exit status counts the failures. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define S_IFBLK 0060000
#define PAGE 4096u
#define WORDS (PAGE / 4u)
#define CHUNK 64u
#define MAX_CHUNKS 4096u
#define SIGKILL 9
#define F_SETFL 4
#define O_NONBLOCK 0x80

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

/* Touches chunk after chunk until a byte arrives on `stop`, the first
 * child's end of `alive` closes (it died: the room it left is not to be
 * eaten up again, or the killer would need a second victim), or a bound is
 * reached; then reads every chunk back. */
static int grow(int stop, int alive) {
  static unsigned* chunks[MAX_CHUNKS];
  unsigned n = 0;
  char c;
  rt_sys3(SYS_fcntl, stop, F_SETFL, O_NONBLOCK);
  rt_sys3(SYS_fcntl, alive, F_SETFL, O_NONBLOCK);
  while (n < MAX_CHUNKS && rt_sys3(SYS_read, stop, (long)&c, 1) != 1 && rt_sys3(SYS_read, alive, (long)&c, 1) != 0) {
    chunks[n] = touch(CHUNK, 0x22220000u + n);
    ++n;
  }
  /* When the other child was killed for this one, memory is as tight as it
   * gets: give half the chunks back unread, so that reading the rest back
   * does not need a second victim. */
  unsigned from = 0;
  if (rt_sys3(SYS_read, alive, (long)&c, 1) == 0)
    for (; from < n / 2; ++from) rt_sys3(SYS_munmap, (long)chunks[from], (long)(CHUNK * PAGE), 0);
  unsigned bad = 0;
  for (unsigned i = from; i < n; ++i) bad += check(chunks[i], CHUNK, 0x22220000u + i);
  return bad ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 99;
  unsigned small = number(argv[1]);
  int immune = argc > 2 && argv[2][0] == 'i';
  rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240));
  rt_expect_eq("swapon", rt_sys3(SYS_swapon, (long)"/swapdisk", 0, 0), 0);
  if (immune) {
    rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
    long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
    rt_expect(r == 0 || r == -16, "mount proc", r);
  }

  int ready[2], go[2], stop[2], alive[2];
  rt_expect_eq("pipe", rt_pipe(alive), 0);
  rt_expect_eq("pipe", rt_pipe(ready), 0);
  rt_expect_eq("pipe", rt_pipe(go), 0);
  rt_expect_eq("pipe", rt_pipe(stop), 0);
  long first = rt_sys3(SYS_fork, 0, 0, 0);
  if (first == 0) {
    unsigned* mem = touch(small, 0x11110000u);
    char c = 'r';
    rt_sys3(SYS_write, ready[1], (long)&c, 1);
    rt_sys3(SYS_read, go[0], (long)&c, 1);
    rt_exit(check(mem, small, 0x11110000u) ? 1 : 0);
  }
  char c = 0;
  /* Only the first child holds the write end now. */
  rt_sys3(SYS_close, alive[1], 0, 0);
  rt_expect_eq("first child ready", rt_sys3(SYS_read, ready[0], (long)&c, 1), 1);

  long second = rt_sys3(SYS_fork, 0, 0, 0);
  if (second == 0) {
    if (immune) set_immune();
    rt_exit(grow(stop[0], alive[0]));
  }
  int status = -1;
  if (immune) {
    rt_expect_eq("wait first", rt_sys3(SYS_wait4, first, (long)&status, 0), first);
    rt_expect_eq("first child killed", status & 0x7f, SIGKILL);
    rt_sys3(SYS_write, stop[1], (long)&c, 1);
    status = -1;
    rt_expect_eq("wait second", rt_sys3(SYS_wait4, second, (long)&status, 0), second);
    rt_expect_eq("immune child's pages", status, 0);
  } else {
    rt_expect_eq("wait second", rt_sys3(SYS_wait4, second, (long)&status, 0), second);
    rt_expect_eq("larger child killed", status & 0x7f, SIGKILL);
    rt_sys3(SYS_write, go[1], (long)&c, 1);
    status = -1;
    rt_expect_eq("wait first", rt_sys3(SYS_wait4, first, (long)&status, 0), first);
    rt_expect_eq("first child's pages", status, 0);
  }
  rt_expect_eq("swapoff", rt_sys3(SYS_swapoff, (long)"/swapdisk", 0, 0), 0);
  return rt_failures;
}
