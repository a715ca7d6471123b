/* Dirtying logged with block_dump: switches /proc/sys/vm/block_dump on,
 * creates /dumped and changes its mode (which dirties its inode), and
 * switches it off again. Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_WRONLY 1
#define O_CREAT 0x100

static void put(const char* path, const char* text) {
  long fd = rt_sys3(SYS_open, (long)path, O_WRONLY, 0);
  rt_expect(fd >= 0, path, fd);
  long len = (long)strlen(text);
  rt_expect_eq(text, rt_sys3(SYS_write, fd, (long)text, len), len);
  rt_sys3(SYS_close, fd, 0, 0);
}

int main(void) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(r == 0 || r == -16 /* already mounted */, "mount proc", r);
  put("/proc/sys/vm/block_dump", "1\n");
  long fd = rt_sys3(SYS_open, (long)"/dumped", O_WRONLY | O_CREAT, 0644);
  rt_expect(fd >= 0, "create", fd);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("chmod", rt_sys3(SYS_chmod, (long)"/dumped", 0600, 0), 0);
  put("/proc/sys/vm/block_dump", "0\n");
  return rt_failures;
}
