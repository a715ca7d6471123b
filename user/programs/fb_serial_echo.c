/* The line of the PCI serial card (/dev/ttyS3, 4:67) in raw mode: what the
 * program writes leaves on the card, and the far end's answer (the same
 * bytes in upper case) comes back through the receiver. Each failed case
 * prints a line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_NOCTTY 0x800
#define S_IFCHR 0020000
#define TCGETS 0x540d
#define TCSETS 0x540e
#define ICANON 2
#define ISIG 1
#define ECHO 0x8
#define ICRNL 0x100
#define IXON 0x400
#define OPOST 1

struct termios {
  unsigned c_iflag, c_oflag, c_cflag, c_lflag;
  unsigned char c_line, c_cc[23];
};

int main(int argc, char** argv, char** envp) {
  (void)argc, (void)argv, (void)envp;
  rt_sys3(SYS_mknod, (long)"/ttyS3", S_IFCHR | 0600, (4 << 8) | 67);
  long fd = rt_sys3(SYS_open, (long)"/ttyS3", O_RDWR | O_NOCTTY, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  struct termios t;
  rt_expect_eq("get settings", rt_sys3(SYS_ioctl, fd, TCGETS, (long)&t), 0);
  t.c_lflag &= ~(ICANON | ECHO | ISIG);
  t.c_iflag &= ~(ICRNL | IXON);
  t.c_oflag &= ~OPOST;
  t.c_cc[6] = 1; /* VMIN */
  t.c_cc[5] = 0; /* VTIME */
  rt_expect_eq("raw", rt_sys3(SYS_ioctl, fd, TCSETS, (long)&t), 0);
  rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)"ping 8250", 9), 9);
  char buf[16] = {0};
  long got = 0;
  for (int i = 0; i < 20 && got < 9; ++i) {
    long r = rt_sys3(SYS_read, fd, (long)buf + got, 9 - got);
    if (r <= 0) break;
    got += r;
  }
  rt_expect_eq("answer length", got, 9);
  rt_expect_eq("answer", memcmp(buf, "PING 8250", 9), 0);
  rt_expect_eq("close", rt_sys3(SYS_close, fd, 0, 0), 0);
  return rt_failures;
}
