/* The two obsolete files of /proc/sys/vm as a program sees them:
 * scan_unevictable_pages takes any number and reads back 0;
 * nr_pdflush_threads reads "0" once, is read-only, and a short read
 * never writes past the buffer given.
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define EACCES 13

static long open_(const char* path, long flags) { return rt_sys3(SYS_open, (long)path, flags, 0); }
static long read_at(long fd, char* buf, long len, long pos) {
  return rt_syscall(SYS_pread64, fd, (long)buf, len, 0, pos, 0);
}

static void scan_unevictable_reads_zero(void) {
  static const char* const numbers[] = {"1\n", "123456\n", "0\n"};
  for (int i = 0; i < 3; ++i) {
    long fd = open_("/proc/sys/vm/scan_unevictable_pages", O_RDWR);
    rt_expect(fd >= 0, "open scan_unevictable_pages", fd);
    long len = (long)strlen(numbers[i]);
    rt_expect_eq(numbers[i], rt_sys3(SYS_write, fd, (long)numbers[i], len), len);
    char buf[16] = {0};
    rt_expect_eq("read back", read_at(fd, buf, sizeof buf, 0), 2);
    rt_expect(buf[0] == '0' && buf[1] == '\n', "reads 0", buf[0]);
    rt_sys3(SYS_close, fd, 0, 0);
  }
}

static void pdflush_threads_read_zero(void) {
  long fd = open_("/proc/sys/vm/nr_pdflush_threads", O_RDONLY);
  rt_expect(fd >= 0, "open nr_pdflush_threads", fd);
  char buf[8];
  memset(buf, 'x', sizeof buf);
  rt_expect_eq("first read", rt_sys3(SYS_read, fd, (long)buf, sizeof buf), 2);
  rt_expect(buf[0] == '0' && buf[1] == '\n', "reads 0", buf[0]);
  rt_expect_eq("then end of file", rt_sys3(SYS_read, fd, (long)buf, sizeof buf), 0);
  memset(buf, 'x', sizeof buf);
  rt_expect_eq("one byte", read_at(fd, buf, 1, 0), 1);
  rt_expect(buf[0] == '0' && buf[1] == 'x', "nothing past the buffer", buf[1]);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("open for writing", open_("/proc/sys/vm/nr_pdflush_threads", O_WRONLY), -EACCES);
}

int main(void) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(r == 0 || r == -16 /* already mounted */, "mount proc", r);
  scan_unevictable_reads_zero();
  pdflush_threads_read_zero();
  return rt_failures;
}
