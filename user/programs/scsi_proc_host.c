/* A SCSI host's file under /proc/scsi as a program sees it: the driver's
 * text read whole and in small pieces, writes taken by the driver, and a
 * write longer than the driver's page refused.
 *   scsi_proc_host HOSTNO SECTORS
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define EOVERFLOW 79

static char path[64], want[96], got[256], big[3073];

static void append(char* to, const char* s) { memcpy(to + strlen(to), s, strlen(s) + 1); }

/* The whole file read count bytes at a time. */
static long read_in_pieces(long count) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long total = 0, n;
  while ((n = rt_sys3(SYS_read, fd, (long)(got + total), count)) > 0 && total + count < (long)sizeof got) total += n;
  rt_sys3(SYS_close, fd, 0, 0);
  if (n < 0) return n;
  got[total] = 0;
  return total;
}

static long write_bytes(long len) {
  long fd = rt_sys3(SYS_open, (long)path, O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = rt_sys3(SYS_write, fd, (long)big, len);
  rt_sys3(SYS_close, fd, 0, 0);
  return n;
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(r == 0 || r == -16 /* already mounted */, "mount proc", r);
  append(path, "/proc/scsi/scsi_ram/");
  append(path, argv[1]);
  append(want, "Host scsi");
  append(want, argv[1]);
  append(want, ": scsi_ram\nSectors: ");
  append(want, argv[2]);
  append(want, "\nCommands: ");
  unsigned prefix = strlen(want);
  long pieces[] = {200, 7, 1};
  for (unsigned i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
    long n = read_in_pieces(pieces[i]);
    rt_expect(n > (long)prefix && !memcmp(got, want, prefix) && got[n - 1] == '\n', "host file text", n);
    if (n > 0 && memcmp(got, want, prefix)) rt_puts(got);
  }
  memset(big, 'x', sizeof big);
  rt_expect_eq("short write", write_bytes(5), 5);
  rt_expect_eq("write of 3072", write_bytes(3072), 3072);
  rt_expect_eq("write of 3073", write_bytes(3073), -EOVERFLOW);
  return rt_failures;
}
