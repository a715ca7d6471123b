/* tmpfs files through the system calls, on a tmpfs mounted at /shm.
 * "shm_tmpfs big PAGES": with the swap test disk (block device 8:240) on,
 * writes a file of PAGES pages (more than the free RAM), one pattern per
 * page, reads it back with read and with splice, cuts it to an eighth and
 * switches swap off while pages are out, and reads that eighth back again.
 * "shm_tmpfs seek": holes, preallocation, SEEK_DATA and SEEK_HOLE, punched
 * holes and truncation inside a page.
 * The exit status counts the failures. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define S_IFBLK 0060000
#define PAGE 4096u
#define WORDS (PAGE / 4u)
#define O_RDWR 2
#define O_CREAT 0x100
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define FALLOC_FL_KEEP_SIZE 1
#define FALLOC_FL_PUNCH_HOLE 2
#define EINVAL 22
#define ENXIO 6

static unsigned buf[WORDS];

static unsigned pattern(unsigned page, unsigned word) { return (page * 2654435761u) ^ (word * 40503u) ^ 0x3c3c0000u; }

static unsigned number(const char* p) {
  unsigned n = 0;
  for (; *p; ++p) n = n * 10 + (unsigned)(*p - '0');
  return n;
}

static long open_file(const char* name) {
  rt_sys3(SYS_mkdir, (long)"/shm", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"tmpfs", (long)"/shm", (long)"tmpfs", 0, 0, 0);
  rt_expect(r == 0 || r == -16, "mount tmpfs", r);
  long fd = rt_sys3(SYS_open, (long)name, O_RDWR | O_CREAT, 0600);
  rt_expect(fd >= 0, "open", fd);
  return fd;
}

/* The pages whose contents are not their pattern, read from offset 0. */
static unsigned check_by_read(long fd, unsigned pages) {
  unsigned bad = 0;
  rt_sys3(SYS_lseek, fd, 0, 0);
  for (unsigned p = 0; p < pages; ++p) {
    if (rt_sys3(SYS_read, fd, (long)buf, PAGE) != PAGE) return bad + pages - p;
    for (unsigned w = 0; w < WORDS; ++w)
      if (buf[w] != pattern(p, w)) {
        ++bad;
        break;
      }
  }
  return bad;
}

/* The first `pages` pages once more, spliced into a pipe and read from it. */
static unsigned check_by_splice(long fd, unsigned pages) {
  int pipefd[2];
  rt_expect_eq("pipe", rt_pipe(pipefd), 0);
  unsigned bad = 0;
  long long off = 0;
  for (unsigned p = 0; p < pages; ++p) {
    long n = rt_syscall(SYS_splice, fd, (long)&off, pipefd[1], 0, PAGE, 0);
    if (n != PAGE) return bad + pages - p;
    if (rt_sys3(SYS_read, pipefd[0], (long)buf, PAGE) != PAGE) return bad + pages - p;
    for (unsigned w = 0; w < WORDS; ++w)
      if (buf[w] != pattern(p, w)) {
        ++bad;
        break;
      }
  }
  rt_sys3(SYS_close, pipefd[0], 0, 0);
  rt_sys3(SYS_close, pipefd[1], 0, 0);
  return bad;
}

static void big(unsigned pages) {
  rt_sys3(SYS_mknod, (long)"/swapdisk", S_IFBLK | 0600, (long)(8u << 8 | 240));
  rt_expect_eq("swapon", rt_sys3(SYS_swapon, (long)"/swapdisk", 0, 0), 0);
  long fd = open_file("/shm/big");
  for (unsigned p = 0; p < pages; ++p) {
    for (unsigned w = 0; w < WORDS; ++w) buf[w] = pattern(p, w);
    if (rt_sys3(SYS_write, fd, (long)buf, PAGE) != PAGE) {
      rt_expect(0, "write page", p);
      return;
    }
  }
  rt_expect_eq("pages read back", check_by_read(fd, pages), 0);
  rt_expect_eq("pages spliced", check_by_splice(fd, pages < 64 ? pages : 64), 0);
  /* The file is data from its start to its end. */
  rt_expect_eq("SEEK_DATA", rt_sys3(SYS_lseek, fd, 0, SEEK_DATA), 0);
  rt_expect_eq("SEEK_HOLE", rt_sys3(SYS_lseek, fd, 0, SEEK_HOLE), (long)(pages * PAGE));
  /* Truncation frees the slots of the pages cut off; what stays fits in
   * RAM again, and swapoff brings it back. */
  unsigned keep = pages / 8;
  rt_expect_eq("ftruncate", rt_sys3(SYS_ftruncate, fd, (long)(keep * PAGE), 0), 0);
  rt_expect_eq("swapoff", rt_sys3(SYS_swapoff, (long)"/swapdisk", 0, 0), 0);
  rt_expect_eq("pages after swapoff", check_by_read(fd, keep), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("unlink", rt_sys3(SYS_unlink, (long)"/shm/big", 0, 0), 0);
}

static long fallocate(long fd, int mode, unsigned off, unsigned len) {
  return rt_syscall(SYS_fallocate, fd, mode, off, 0, len, 0);
}

static int all_bytes(const unsigned char* p, unsigned from, unsigned to, unsigned char v) {
  for (unsigned i = from; i < to; ++i)
    if (p[i] != v) return 0;
  return 1;
}

static void seek(void) {
  long fd = open_file("/shm/sparse");
  unsigned char* bytes = (unsigned char*)buf;
  /* Eight pages: data in pages 0 and 3, pages 5 and 6 preallocated. */
  rt_expect_eq("ftruncate", rt_sys3(SYS_ftruncate, fd, 8 * PAGE, 0), 0);
  memset(buf, 0xaa, PAGE);
  rt_expect_eq("pwrite 0", rt_syscall(SYS_pwrite64, fd, (long)buf, PAGE, 0, 0, 0), PAGE);
  rt_expect_eq("pwrite 3", rt_syscall(SYS_pwrite64, fd, (long)buf, PAGE, 0, 3 * PAGE, 0), PAGE);
  rt_expect_eq("fallocate", fallocate(fd, FALLOC_FL_KEEP_SIZE, 5 * PAGE, 2 * PAGE), 0);
  static const struct {
    int whence;
    long offset, want;
  } seeks[] = {
      {SEEK_DATA, 0, 0},
      {SEEK_HOLE, 0, PAGE},
      {SEEK_DATA, 100, 100},
      {SEEK_DATA, PAGE, 3 * PAGE},
      {SEEK_HOLE, 3 * PAGE + 5, 4 * PAGE},
      {SEEK_DATA, 4 * PAGE, -ENXIO}, /* preallocated pages are holes */
      {SEEK_HOLE, 6 * PAGE + 9, 6 * PAGE + 9},
      {SEEK_DATA, 8 * PAGE, -ENXIO},
      {SEEK_DATA, -1, -EINVAL},
  };
  for (unsigned i = 0; i < sizeof seeks / sizeof seeks[0]; ++i) {
    long got = rt_sys3(SYS_lseek, fd, seeks[i].offset, seeks[i].whence);
    if (got != seeks[i].want) {
      rt_puts("case ");
      rt_putu(i);
      rt_nl();
    }
    rt_expect_eq("seek", got, seeks[i].want);
  }
  /* A preallocated page reads as zeros. */
  memset(buf, 1, PAGE);
  rt_expect_eq("pread 5", rt_syscall(SYS_pread64, fd, (long)buf, PAGE, 0, 5 * PAGE, 0), PAGE);
  rt_expect(all_bytes(bytes, 0, PAGE, 0), "preallocated zeros", 0);
  /* Growing by preallocation without KEEP_SIZE moves the end. */
  rt_expect_eq("fallocate grows", fallocate(fd, 0, 8 * PAGE, 100), 0);
  rt_expect_eq("new end", rt_sys3(SYS_lseek, fd, 0, 2), 8 * PAGE + 100);
  /* A hole punched inside page 0 zeroes only its bytes. */
  rt_expect_eq("punch", fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 100, 50), 0);
  rt_expect_eq("pread 0", rt_syscall(SYS_pread64, fd, (long)buf, PAGE, 0, 0, 0), PAGE);
  rt_expect(all_bytes(bytes, 100, 150, 0) && all_bytes(bytes, 0, 100, 0xaa) && all_bytes(bytes, 150, PAGE, 0xaa),
            "punched bytes", 0);
  /* A whole punched page is a hole again. */
  rt_expect_eq("punch page", fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 * PAGE, PAGE), 0);
  rt_expect_eq("page 3 a hole", rt_sys3(SYS_lseek, fd, PAGE, SEEK_DATA), -ENXIO);
  /* Truncation inside page 0 zeroes its tail for a later extension. */
  rt_expect_eq("shrink", rt_sys3(SYS_ftruncate, fd, 1000, 0), 0);
  rt_expect_eq("grow", rt_sys3(SYS_ftruncate, fd, PAGE, 0), 0);
  rt_expect_eq("pread tail", rt_syscall(SYS_pread64, fd, (long)buf, PAGE, 0, 0, 0), PAGE);
  rt_expect(all_bytes(bytes, 1000, PAGE, 0) && all_bytes(bytes, 150, 1000, 0xaa), "tail zeroed", 0);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("unlink", rt_sys3(SYS_unlink, (long)"/shm/sparse", 0, 0), 0);
}

int main(int argc, char** argv) {
  if (argc > 2 && rt_streq(argv[1], "big")) big(number(argv[2]));
  else if (argc > 1 && rt_streq(argv[1], "seek")) seek();
  else return 99;
  return rt_failures;
}
