/* remap_file_pages on a tmpfs file mapped shared: "remap_file PAGES
 * [resident|nofork]" with the swap test disk (block device 8:240). The calls' errors first, then a
 * file of PAGES pages (more than the free RAM) is mapped with its 16-page
 * chunks in reverse order: reading every page through the mapping finds
 * the page placed there, though reclaim pushed pages out to swap in
 * between; pages written through the mapping reach the file; mincore sees
 * pages out; a forked child reads the same placement; after munmap the
 * file still holds what was written. The exit status counts the
 * failures. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define S_IFBLK 0060000
#define PAGE 4096u
#define WORDS (PAGE / 4u)
#define CHUNK 16u
#define O_RDWR 2
#define O_CREAT 0x100
#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_NONBLOCK 0x20000
#define EINVAL 22

static unsigned buf[WORDS];

static unsigned pattern(unsigned page, unsigned salt) { return (page * 2654435761u) ^ salt; }

static long remap(void* start, unsigned size, unsigned prot, unsigned pgoff, unsigned flags) {
  return rt_syscall(SYS_remap_file_pages, (long)start, size, prot, pgoff, flags, 0);
}

static void* map(long fd, unsigned pages, int flags) {
  long mem = rt_syscall(SYS_mips_mmap, 0, (long)(pages * PAGE), PROT_RW, flags, fd, 0);
  rt_expect(mem > 0 || mem < -4095, "mmap", mem);
  return (void*)mem;
}

/* The file page that the reversed chunks place at page p of the mapping. */
static unsigned placed(unsigned p, unsigned pages) {
  unsigned chunks = pages / CHUNK;
  return (chunks - 1 - p / CHUNK) * CHUNK + p % CHUNK;
}

/* Pages of the mapping whose first and last words are not those of the
 * file page placed there. */
static unsigned check_mapping(const unsigned* mem, unsigned pages, unsigned salt) {
  unsigned bad = 0;
  for (unsigned p = 0; p < pages; ++p) {
    unsigned want = pattern(placed(p, pages), salt);
    if (mem[p * WORDS] != want || mem[p * WORDS + WORDS - 1] != ~want) ++bad;
  }
  return bad;
}

/* The same through read, page by page of the file. */
static unsigned check_file(long fd, unsigned pages, unsigned salt) {
  unsigned bad = 0;
  for (unsigned p = 0; p < pages; ++p) {
    if (rt_syscall(SYS_pread64, fd, (long)buf, PAGE, 0, (long)(p * PAGE), 0) != PAGE) return bad + pages - p;
    if (buf[0] != pattern(p, salt) || buf[WORDS - 1] != ~pattern(p, salt)) ++bad;
  }
  return bad;
}

/* A size in the table of cases standing for the whole file. */
#define WHOLE 1u

static void errors(long fd, unsigned* mem, unsigned pages) {
  unsigned* priv = map(fd, 1, MAP_PRIVATE);
  static const struct {
    unsigned offset, size, prot, pgoff;
    long want;
  } cases[] = {
      {0, PAGE, 1, 1, -EINVAL},                      /* a protection */
      {0, 0, 0, 1, -EINVAL},                         /* nothing */
      {0, PAGE - 1, 0, 1, -EINVAL},                  /* less than a page */
      {PAGE, ~0u - PAGE, 0, 1, -EINVAL},             /* wrapping */
      {0, 2 * PAGE, 0, 0x0fffffffu, -EINVAL},        /* offset past the file form */
      {0, 2 * PAGE, 0, 0xffffffffu, -EINVAL},        /* offset wrapping */
      {PAGE, WHOLE, 0, 0, -EINVAL},                  /* reaching past the area */
      {0, PAGE, 0, 0, 0},                            /* already the linear offset */
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    unsigned size = cases[i].size == WHOLE ? pages * PAGE : cases[i].size;
    long got = remap((char*)mem + cases[i].offset, size, cases[i].prot, cases[i].pgoff, 0);
    if (got != cases[i].want) {
      rt_puts("case ");
      rt_putu(i);
      rt_nl();
    }
    rt_expect_eq("remap_file_pages", got, cases[i].want);
  }
  /* A private mapping cannot be rearranged. */
  rt_expect_eq("private", remap(priv, PAGE, 0, 1, 0), -EINVAL);
  rt_expect_eq("munmap private", rt_sys3(SYS_munmap, (long)priv, PAGE, 0), 0);
}

int main(int argc, char** argv) {
  unsigned pages = 0;
  if (argc > 1)
    for (const char* p = argv[1]; *p; ++p) pages = pages * 10 + (unsigned)(*p - '0');
  pages -= pages % CHUNK;
  rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240));
  rt_expect_eq("swapon", rt_sys3(SYS_swapon, (long)"/swapdisk", 0, 0), 0);
  rt_sys3(SYS_mkdir, (long)"/shm", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"tmpfs", (long)"/shm", (long)"tmpfs", 0, 0, 0);
  rt_expect(r == 0 || r == -16, "mount tmpfs", r);
  long fd = rt_sys3(SYS_open, (long)"/shm/placed", O_RDWR | O_CREAT, 0600);
  rt_expect(fd >= 0, "open", fd);
  for (unsigned p = 0; p < pages; ++p) {
    buf[0] = pattern(p, 0);
    buf[WORDS - 1] = ~pattern(p, 0);
    if (rt_sys3(SYS_write, fd, (long)buf, PAGE) != PAGE) {
      rt_expect(0, "write page", p);
      return rt_failures;
    }
  }
  unsigned* mem = map(fd, pages, MAP_SHARED);
  errors(fd, mem, pages);

  unsigned chunks = pages / CHUNK;
  for (unsigned c = 0; c < chunks; ++c)
    rt_expect_eq("reverse a chunk",
                 remap((char*)mem + c * CHUNK * PAGE, CHUNK * PAGE, 0, (chunks - 1 - c) * CHUNK, MAP_NONBLOCK), 0);
  rt_expect_eq("pages placed", check_mapping(mem, pages, 0), 0);
  /* Written through the mapping, read back through the file. */
  for (unsigned p = 0; p < pages; ++p) {
    unsigned v = pattern(placed(p, pages), 0x77000000u);
    mem[p * WORDS] = v;
    mem[p * WORDS + WORDS - 1] = ~v;
  }
  rt_expect_eq("pages written through the mapping", check_file(fd, pages, 0x77000000u), 0);
  rt_expect_eq("pages placed after writing", check_mapping(mem, pages, 0x77000000u), 0);

  static unsigned char vec[65536];
  unsigned span = pages < sizeof vec ? pages : sizeof vec;
  rt_expect_eq("mincore", rt_sys3(SYS_mincore, (long)mem, (long)(span * PAGE), (long)vec), 0);
  unsigned resident = 0;
  for (unsigned p = 0; p < span; ++p) resident += vec[p] & 1;
  /* "resident": all of a file that fits in RAM stays in; else some pages
   * of a file larger than RAM are out. */
  const char* mode = argc > 2 ? argv[2] : "";
  if (rt_streq(mode, "resident")) rt_expect(resident == span, "resident pages", resident);
  else rt_expect(resident < span, "resident pages", resident);

  /* "nofork": after heavy swapping a child's kernel stack may find no
   * free block large enough in the hosted build. */
  if (!rt_streq(mode, "nofork")) {
    long child = rt_sys3(SYS_fork, 0, 0, 0);
    if (child == 0) rt_exit(check_mapping(mem, pages, 0x77000000u) ? 1 : 0);
    int status = -1;
    rt_expect_eq("wait", rt_sys3(SYS_wait4, child, (long)&status, 0), child);
    rt_expect_eq("child read the placement", status, 0);
  }

  rt_expect_eq("munmap", rt_sys3(SYS_munmap, (long)mem, (long)(pages * PAGE), 0), 0);
  rt_expect_eq("file after munmap", check_file(fd, pages, 0x77000000u), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("unlink", rt_sys3(SYS_unlink, (long)"/shm/placed", 0, 0), 0);
  rt_expect_eq("swapoff", rt_sys3(SYS_swapoff, (long)"/swapdisk", 0, 0), 0);
  return rt_failures;
}
