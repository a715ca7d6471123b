/* Run as /sbin/init from a UBIFS root by the reboot check: on the first
 * boot /persist.txt is absent, so it writes it, fsyncs it and syncs; on the
 * next boot from the same flash it prints what it finds there. Either way
 * it then restarts the board, which ends the run. Lines it prints start
 * with "persist:". */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define REBOOT_MAGIC1 0xfee1dead
#define REBOOT_MAGIC2 672274793
#define REBOOT_CMD_RESTART 0x01234567

static const char path[] = "/persist.txt";
static const char text[] = "written by the first boot\n";

static void report(const char* what, long result) {
  rt_puts("persist: ");
  rt_puts(what);
  rt_puts(" ");
  rt_puti(result);
  rt_nl();
}

static void write_file(void) {
  long fd = rt_sys3(SYS_open, (long)path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    report("open for writing failed:", fd);
    return;
  }
  long n = rt_sys3(SYS_write, fd, (long)text, sizeof(text) - 1);
  long synced = rt_sys3(SYS_fsync, fd, 0, 0);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_sys3(SYS_sync, 0, 0, 0);
  if (n != (long)sizeof(text) - 1 || synced != 0) {
    report("write or fsync failed:", n != (long)sizeof(text) - 1 ? n : synced);
    return;
  }
  rt_puts("persist: wrote ");
  rt_puts(path);
  rt_nl();
}

static void read_file(long fd) {
  static char got[128];
  long n = rt_sys3(SYS_read, fd, (long)got, sizeof(got) - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  if (n < 0) {
    report("read failed:", n);
    return;
  }
  got[n] = 0;
  rt_puts("persist: found ");
  rt_puts(got);
}

int main(void) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  if (fd >= 0)
    read_file(fd);
  else
    write_file();
  rt_syscall(SYS_reboot, (long)REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART, 0, 0, 0);
  report("reboot returned", 0);
  return 1;
}
