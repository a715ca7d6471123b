/* A UBIFS volume filled until a write fails with ENOSPC, every file read
 * back, every other file deleted and the volume filled again on the same
 * mount: the deleted files' space is usable at once. Then everything is
 * read back after a read-only mount.
 *
 * Argument: the volume name. Each failed step prints a line; the exit
 * status is the number of them, "ok" is printed at the end when there are
 * none. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define MS_RDONLY 1
#define ENOSPC 28

#define SIZE 60000
#define MAX_FILES 400

static char buf[4096];

static unsigned char pattern(unsigned seed, unsigned i) { return (unsigned char)((i * 2654435761u + seed * 40503u) >> 11); }

static long sys2(long nr, long a, long b) { return rt_syscall(nr, a, b, 0, 0, 0, 0); }

static void name_of(char* out, const char* dir, int n) {
  size_t l = strlen(dir);
  memcpy(out, dir, l);
  char digits[8];
  int d = 0;
  do {
    digits[d++] = (char)('0' + n % 10);
    n /= 10;
  } while (n);
  while (d) out[l++] = digits[--d];
  out[l] = 0;
}

/* Writes SIZE bytes of pattern seed: 0, -ENOSPC, or another failure. */
static long put_file(const char* path, unsigned seed) {
  long fd = rt_sys3(SYS_open, (long)path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fd;
  long err = 0;
  for (unsigned done = 0; done < SIZE && !err; done += sizeof buf) {
    unsigned n = SIZE - done < sizeof buf ? SIZE - done : sizeof buf;
    for (unsigned i = 0; i < n; i++) buf[i] = (char)pattern(seed, done + i);
    long w = rt_sys3(SYS_write, fd, (long)buf, n);
    if (w != (long)n) err = w < 0 ? w : -1;
  }
  long cl = sys2(SYS_close, fd, 0);
  return err ? err : cl;
}

/* Fills dir with files until the volume is full; their number. */
static int fill(const char* dir, unsigned seed) {
  char name[32];
  int n = 0;
  for (; n < MAX_FILES; n++) {
    name_of(name, dir, n);
    long err = put_file(name, seed + (unsigned)n);
    if (err == -ENOSPC) {
      /* What did not fit is dropped. */
      sys2(SYS_unlink, (long)name, 0);
      break;
    }
    rt_expect_eq("write a file", err, 0);
    if (err) break;
  }
  return n;
}

static void check_file(const char* path, unsigned seed) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  rt_expect(fd >= 0, "open for reading", fd);
  if (fd < 0) return;
  unsigned total = 0, bad = 0;
  for (;;) {
    long n = rt_sys3(SYS_read, fd, (long)buf, sizeof buf);
    if (n <= 0) {
      rt_expect_eq("read", n, 0);
      break;
    }
    for (long i = 0; i < n; i++) bad += (unsigned char)buf[i] != pattern(seed, total + (unsigned)i);
    total += (unsigned)n;
  }
  rt_expect_eq("file length", total, SIZE);
  rt_expect_eq("file bytes", bad, 0);
  sys2(SYS_close, fd, 0);
}

static void check_all(int first, int second) {
  char name[32];
  for (int i = 1; i < first; i += 2) {
    name_of(name, "/mnt/f/x", i);
    check_file(name, (unsigned)i);
  }
  for (int i = 0; i < second; i++) {
    name_of(name, "/mnt/f/y", i);
    check_file(name, 5000 + (unsigned)i);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    rt_puts("usage: ubifs_refill VOLUME\n");
    return 100;
  }
  const char* vol = argv[1];
  rt_expect_eq("mkdir", sys2(SYS_mkdir, (long)"/mnt", 0755), 0);
  rt_expect_eq("mount", rt_syscall(SYS_mount, (long)vol, (long)"/mnt", (long)"ubifs", 0, 0, 0), 0);
  rt_expect_eq("mkdir", sys2(SYS_mkdir, (long)"/mnt/f", 0755), 0);
  int first = fill("/mnt/f/x", 0);
  rt_expect(first > 10 && first < MAX_FILES, "files before the volume was full", first);
  char name[32];
  for (int i = 0; i < first; i++) {
    name_of(name, "/mnt/f/x", i);
    check_file(name, (unsigned)i);
  }
  for (int i = 0; i < first; i += 2) {
    name_of(name, "/mnt/f/x", i);
    rt_expect_eq("unlink", sys2(SYS_unlink, (long)name, 0), 0);
  }
  /* Half the space is back, without a remount. */
  int second = fill("/mnt/f/y", 5000);
  rt_expect(second >= first / 2 - 2, "files after half were deleted", second);
  check_all(first, second);
  rt_expect_eq("umount", sys2(SYS_umount, (long)"/mnt", 0), 0);

  rt_expect_eq("mount", rt_syscall(SYS_mount, (long)vol, (long)"/mnt", (long)"ubifs", MS_RDONLY, 0, 0), 0);
  check_all(first, second);
  rt_expect_eq("umount", sys2(SYS_umount, (long)"/mnt", 0), 0);
  if (!rt_failures) rt_puts("ok\n");
  return rt_failures;
}
