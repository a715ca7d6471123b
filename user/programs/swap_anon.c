/* Anonymous memory larger than the free RAM: "swap_anon PAGES [fork]"
 * switches the swap test disk (block device 8:240) on, touches PAGES pages
 * of a private anonymous mapping with one pattern per page and reads every
 * page back. With "fork", all but the first quarter (the pages that went out
 * first) is unmapped, so that the copy fits the commit limit; a child then
 * reads those swapped pages and writes its own pattern over them, and the
 * parent still reads its own. The mapping
 * is unmapped at the end and the area left on, for the caller to see its
 * slots free again. With "bus", a child does the touching and reading
 * back, on a disk that fails its reads: it must be killed by SIGBUS at the
 * first swap-in, and the parent goes on. With "file", the area is the
 * file "swapfile" of a "zt_swapfs" file system mounted on /swapmnt; after
 * the read-back all but the first quarter is unmapped and swapoff brings
 * the pages of that quarter back, which must still hold their patterns. With
 * "all", swapoff is asked to bring every page back, more than the RAM holds:
 * it must refuse with ENOMEM, leaving the pages intact. With "half", all but
 * the first half is unmapped and swapoff brings that half back, which must
 * hold its patterns. The exit status counts the failures. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define S_IFBLK 0060000
#define PAGE 4096u
#define SIGBUS 10
#define WORDS (PAGE / 4u)
#define EBUSY 16
#define ENOMEM 12

static unsigned pattern(unsigned page, unsigned salt) { return (page * 2654435761u) ^ salt; }

static void fill(unsigned* mem, unsigned pages, unsigned salt) {
  for (unsigned p = 0; p < pages; ++p) {
    unsigned* w = mem + p * WORDS;
    w[0] = pattern(p, salt);
    w[WORDS / 2] = ~pattern(p, salt);
    w[WORDS - 1] = pattern(p, salt) + 1;
  }
}

/* The number of pages whose three words are not the pattern. */
static unsigned check(const unsigned* mem, unsigned pages, unsigned salt) {
  unsigned bad = 0;
  for (unsigned p = 0; p < pages; ++p) {
    const unsigned* w = mem + p * WORDS;
    if (w[0] != pattern(p, salt) || w[WORDS / 2] != ~pattern(p, salt) || w[WORDS - 1] != pattern(p, salt) + 1) ++bad;
  }
  return bad;
}

/* A private anonymous mapping of `pages` pages, each written with its
 * pattern. */
static unsigned* touch(unsigned pages) {
  unsigned* mem = (unsigned*)rt_syscall(SYS_mips_mmap, 0, (long)(pages * PAGE), 3, 0x802, -1, 0);
  rt_expect((long)mem > 0 || (long)mem < -4095, "mmap", (long)mem);
  fill(mem, pages, 0x5a5a0000u);
  return mem;
}

/* Unmaps all but the first `keep` pages (the pages that went out first);
 * the pages kept. */
static unsigned keep_first(unsigned* mem, unsigned pages, unsigned keep) {
  rt_expect_eq("munmap the tail", rt_sys3(SYS_munmap, (long)(mem + keep * WORDS), (long)((pages - keep) * PAGE), 0), 0);
  return keep;
}

static unsigned keep_first_quarter(unsigned* mem, unsigned pages) { return keep_first(mem, pages, pages / 4); }

int main(int argc, char** argv) {
  unsigned pages = 0;
  if (argc > 1)
    for (const char* p = argv[1]; *p; ++p) pages = pages * 10 + (unsigned)(*p - '0');
  int on_file = argc > 2 && argv[2][0] == 'f' && argv[2][1] == 'i';
  int with_fork = argc > 2 && argv[2][0] == 'f' && !on_file;
  const char* area = "/swapdisk";
  if (on_file) {
    area = "/swapmnt/swapfile";
    rt_expect_eq("mkdir", rt_sys3(SYS_mkdir, (long)"/swapmnt", 0755, 0), 0);
    rt_expect_eq("mount", rt_syscall(SYS_mount, (long)"none", (long)"/swapmnt", (long)"zt_swapfs", 0, 0, 0), 0);
  } else {
    rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240));
  }
  rt_expect_eq("swapon", rt_sys3(SYS_swapon, (long)area, 0, 0), 0);
  if (argc > 2 && argv[2][0] == 'b') {
    /* The parent's own pages stay in (the child does not inherit the
     * lock): the disk fails every swap-in. */
    rt_expect_eq("mlockall", rt_sys3(SYS_mlockall, 1, 0, 0), 0);
    long child = rt_sys3(SYS_fork, 0, 0, 0);
    if (child == 0) {
      unsigned* mem = touch(pages);
      rt_exit(check(mem, pages, 0x5a5a0000u) ? 2 : 3);
    }
    int status = -1;
    rt_expect_eq("wait", rt_sys3(SYS_wait4, child, (long)&status, 0), child);
    rt_expect_eq("child's end", status & 0x7f, SIGBUS);
    return rt_failures;
  }
  unsigned* mem = touch(pages);
  rt_expect_eq("pages read back", check(mem, pages, 0x5a5a0000u), 0);
  if (with_fork) {
    pages = keep_first_quarter(mem, pages);
    long child = rt_sys3(SYS_fork, 0, 0, 0);
    if (child == 0) {
      unsigned bad = check(mem, pages, 0x5a5a0000u);
      fill(mem, pages, 0x0c0c0000u);
      bad += check(mem, pages, 0x0c0c0000u);
      rt_exit(bad ? 1 : 0);
    }
    int status = -1;
    rt_expect_eq("wait", rt_sys3(SYS_wait4, child, (long)&status, 0), child);
    rt_expect_eq("child read and wrote the swapped pages", status, 0);
    rt_expect_eq("parent's pages after the child wrote", check(mem, pages, 0x5a5a0000u), 0);
  }
  if (argc > 2 && argv[2][0] == 'a') {
    rt_expect_eq("swapoff with too little RAM", rt_sys3(SYS_swapoff, (long)area, 0, 0), -ENOMEM);
    rt_expect_eq("pages after the failed swapoff", check(mem, pages, 0x5a5a0000u), 0);
  }
  if (argc > 2 && argv[2][0] == 'h') {
    pages = keep_first(mem, pages, pages / 2);
    rt_expect_eq("swapoff", rt_sys3(SYS_swapoff, (long)area, 0, 0), 0);
    rt_expect_eq("pages back", check(mem, pages, 0x5a5a0000u), 0);
  }
  if (on_file) {
    rt_expect_eq("the same file again", rt_sys3(SYS_swapon, (long)area, 0, 0), -EBUSY);
    pages = keep_first_quarter(mem, pages);
    rt_expect_eq("swapoff", rt_sys3(SYS_swapoff, (long)area, 0, 0), 0);
    rt_expect_eq("pages back from the file", check(mem, pages, 0x5a5a0000u), 0);
  }
  rt_expect_eq("munmap", rt_sys3(SYS_munmap, (long)mem, (long)(pages * PAGE), 0), 0);
  if (on_file) rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/swapmnt", 0, 0), 0);
  return rt_failures;
}
