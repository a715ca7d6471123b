/* A mass-storage host's /proc file as a program sees it: the directory
 * /proc/scsi/usb-storage lists the host, the text reads the same whole as
 * in small pieces, a write is accepted and changes nothing.
 *   usb_storage_proc HOSTNO
 * Prints the file's text; a failed step prints a line starting "FAIL". */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

struct dirent64_head {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

static char path[64], whole[2048], pieces[2048], dents[1024];

/* Whether the directory holds an entry of that name. */
static int lists(const char* dir, const char* name) {
  long fd = rt_sys3(SYS_open, (long)dir, 0x10000 /* O_DIRECTORY */, 0);
  if (fd < 0) return 0;
  int found = 0;
  for (;;) {
    long n = rt_sys3(SYS_getdents64, fd, (long)dents, sizeof dents);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      struct dirent64_head* d = (struct dirent64_head*)(dents + at);
      if (rt_streq(d->name, name)) found = 1;
      at += d->reclen;
    }
  }
  rt_sys3(SYS_close, fd, 0, 0);
  return found;
}

/* The file read with reads of at most step bytes; the total or an error. */
static long read_in_steps(char* buf, long size, long step) {
  long fd = rt_sys3(SYS_open, (long)path, 0, 0);
  if (fd < 0) return fd;
  long total = 0;
  for (;;) {
    long want = size - 1 - total < step ? size - 1 - total : step;
    long n = rt_sys3(SYS_read, fd, (long)(buf + total), want);
    if (n < 0) {
      total = n;
      break;
    }
    if (n == 0 || want == 0) break;
    total += n;
  }
  rt_sys3(SYS_close, fd, 0, 0);
  if (total >= 0) buf[total] = 0;
  return total;
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(r == 0 || r == -16 /* already mounted */, "mount proc", r);
  const char* base = "/proc/scsi/usb-storage/";
  unsigned a = strlen(base), b = strlen(argv[1]);
  memcpy(path, base, a);
  memcpy(path + a, argv[1], b + 1);
  rt_expect(lists("/proc/scsi/usb-storage", argv[1]), "the host's file is listed", 0);
  long n = read_in_steps(whole, sizeof whole, sizeof whole);
  rt_expect(n > 0, "read the whole file", n);
  long m = read_in_steps(pieces, sizeof pieces, 7);
  rt_expect(m == n && memcmp(whole, pieces, (unsigned)(n > 0 ? n : 0)) == 0, "seven bytes at a time", m);
  rt_expect_eq("a write", rt_write_text(path, "anything\n"), 9);
  m = read_in_steps(pieces, sizeof pieces, sizeof pieces);
  rt_expect(m == n && memcmp(whole, pieces, (unsigned)(n > 0 ? n : 0)) == 0, "unchanged by the write", m);
  if (n > 0) rt_write(whole, (unsigned)n);
  return rt_failures;
}
