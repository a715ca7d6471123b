/* Runs a program with a pseudo-terminal as its controlling terminal, the
 * way a terminal emulator or a remote-login server does:
 *
 *   pty_shell INPUT PROGRAM [ARG...]
 *
 * mounts devpts on /dev/pts when it is not there, opens a pair with a 24x80
 * window, starts PROGRAM in a session of its own on the slave, types INPUT
 * into the master and copies everything the master reads to standard
 * output (carriage returns left out) until the slave side is gone. Ends
 * with "exit N", the program's exit status. */
#include <rt.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_NOCTTY 0x800
#define S_IFCHR 0020000
#define TIOCGPTN 0x40045430
#define TIOCSPTLCK 0x80045431
#define TIOCSWINSZ 0x80087467

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }

static void fail(const char* what) {
  rt_puts("pty_shell: ");
  rt_puts(what);
  rt_nl();
  rt_exit(127);
}

static long open_master(char* slave_path) {
  sys(SYS_mkdir, (long)"/dev/pts", 0755, 0);
  sys(SYS_mknod, (long)"/dev/ptmx", S_IFCHR | 0666, (5 << 8) | 2);
  rt_syscall(SYS_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0, 0);
  long m = sys(SYS_open, (long)"/dev/ptmx", O_RDWR | O_NOCTTY, 0);
  int n = -1, unlock = 0;
  if (m < 0 || sys(SYS_ioctl, m, TIOCSPTLCK, (long)&unlock) || sys(SYS_ioctl, m, TIOCGPTN, (long)&n) || n > 9)
    fail("no pseudo-terminal");
  unsigned short ws[4] = {24, 80, 0, 0};
  sys(SYS_ioctl, m, TIOCSWINSZ, (long)ws);
  memcpy(slave_path, "/dev/pts/", 9);
  slave_path[9] = (char)('0' + n);
  slave_path[10] = 0;
  return m;
}

static void start(const char* slave_path, long master, char** argv, char** envp) {
  sys(SYS_close, master, 0, 0);
  if (sys(SYS_setsid, 0, 0, 0) < 0) rt_exit(126);
  long s = sys(SYS_open, (long)slave_path, O_RDWR, 0); /* becomes the controlling terminal */
  if (s < 0) rt_exit(125);
  for (long fd = 0; fd < 3; ++fd) sys(SYS_dup2, s, fd, 0);
  if (s > 2) sys(SYS_close, s, 0, 0);
  sys(SYS_execve, (long)argv[0], (long)argv, (long)envp);
  rt_exit(124);
}

int main(int argc, char** argv, char** envp) {
  if (argc < 3) fail("usage: pty_shell INPUT PROGRAM [ARG...]");
  char slave_path[16];
  long m = open_master(slave_path);
  long pid = sys(SYS_fork, 0, 0, 0);
  if (pid == 0) start(slave_path, m, argv + 2, envp);
  if (pid < 0) fail("no child");
  const char* input = argv[1];
  sys(SYS_write, m, (long)input, (long)strlen(input));
  /* Until the last slave file closes, which makes reads fail. */
  char buf[256], out[256];
  long n;
  while ((n = sys(SYS_read, m, (long)buf, sizeof buf)) > 0) {
    unsigned k = 0;
    for (long i = 0; i < n; ++i)
      if (buf[i] != '\r') out[k++] = buf[i];
    rt_write(out, k);
  }
  int status = 0;
  sys(SYS_waitpid, pid, (long)&status, 0);
  rt_puts("exit ");
  rt_puti((status >> 8) & 0xff);
  rt_nl();
  return 0;
}
