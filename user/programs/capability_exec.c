/* File capabilities as programs meet them. "run" (as root): gives
 * /capprog (a copy of this program) a "security.capability" attribute and
 * runs it as uid 1000 with "show", once without and once with the
 * effective bit; checks that uid 1000 may not set the attribute; writes to
 * /capfile as uid 1000 and to /capfile_root as root, which removes their
 * attributes. "show": prints the CapInh, CapPrm and CapEff lines of
 * /proc/self/status. Every failed check prints one line; the exit status
 * is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define EPERM 1
#define ENODATA 61
#define O_WRONLY 1

#define REV2 0x02000000u
#define EFFECTIVE 0x1u
#define CAP_KILL 5
#define CAP_NET_RAW 13

struct cap_data {
  unsigned magic_etc;
  struct {
    unsigned permitted, inheritable;
  } data[2];
};

static const char capname[] = "security.capability";

static long set_caps(const char* path, unsigned magic, unsigned permitted) {
  struct cap_data c;
  memset(&c, 0, sizeof c);
  c.magic_etc = magic;
  c.data[0].permitted = permitted;
  return rt_syscall(SYS_setxattr, (long)path, (long)capname, (long)&c, sizeof c, 0, 0);
}

static long get_caps(const char* path) {
  struct cap_data c;
  return rt_syscall(SYS_getxattr, (long)path, (long)capname, (long)&c, sizeof c, 0, 0);
}

static int starts_with(const char* s, const char* prefix) {
  while (*prefix && *s == *prefix) ++s, ++prefix;
  return !*prefix;
}

static int show(void) {
  static char buf[4096];
  long fd = rt_sys3(SYS_open, (long)"/proc/self/status", 0, 0);
  if (fd < 0) return 1;
  long n = rt_sys3(SYS_read, fd, (long)buf, sizeof buf - 1);
  if (n <= 0) return 1;
  buf[n] = 0;
  for (char* line = buf; *line;) {
    char* end = line;
    while (*end && *end != '\n') ++end;
    if (starts_with(line, "CapInh:") || starts_with(line, "CapPrm:") || starts_with(line, "CapEff:"))
      rt_write(line, (unsigned)(end - line + (*end ? 1 : 0)));
    line = *end ? end + 1 : end;
  }
  return 0;
}

/* In a child as uid 1000: body, then the child's exit status. */
static long as_user(int (*body)(void)) {
  long pid = rt_sys3(SYS_fork, 0, 0, 0);
  if (pid == 0) {
    if (rt_sys3(SYS_setuid, 1000, 0, 0) != 0) rt_exit(100);
    rt_exit(body());
  }
  int status = -1;
  rt_syscall(SYS_wait4, pid, (long)&status, 0, 0, 0, 0);
  return status;
}

static int exec_show(void) {
  /* Setting the attribute needs CAP_SETFCAP. */
  if (set_caps("/capprog", REV2, 1u << CAP_KILL) != -EPERM) return 101;
  char* argv[] = {"/capprog", "show", 0};
  char* envp[] = {0};
  rt_sys3(SYS_execve, (long)argv[0], (long)argv, (long)envp);
  return 102;
}

static long write_one(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = rt_sys3(SYS_write, fd, (long)"x", 1);
  rt_sys3(SYS_close, fd, 0, 0);
  return n;
}

static int write_capfile(void) { return write_one("/capfile") == 1 ? 0 : 103; }

static void run(void) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  unsigned prm = (1u << CAP_KILL) | (1u << CAP_NET_RAW);
  rt_expect_eq("set attribute", set_caps("/capprog", REV2, prm), 0);
  rt_expect_eq("run without effective bit", as_user(exec_show), 0);
  rt_expect_eq("set attribute with effective bit", set_caps("/capprog", REV2 | EFFECTIVE, prm), 0);
  rt_expect_eq("run with effective bit", as_user(exec_show), 0);

  /* A write removes the attribute, whoever writes. */
  rt_expect_eq("attribute on /capfile", set_caps("/capfile", REV2, prm), 0);
  rt_expect_eq("attribute on /capfile_root", set_caps("/capfile_root", REV2, prm), 0);
  rt_expect_eq("uid 1000 writes", as_user(write_capfile), 0);
  rt_expect_eq("root writes", write_one("/capfile_root"), 1);
  rt_expect_eq("attribute gone after a user's write", get_caps("/capfile"), -ENODATA);
  rt_expect_eq("attribute gone after root's write", get_caps("/capfile_root"), -ENODATA);
  rt_expect_eq("attribute of the program kept", get_caps("/capprog"), sizeof(struct cap_data));
}

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "";
  if (rt_streq(what, "show")) return show();
  if (rt_streq(what, "run")) run();
  else rt_failures++;
  return rt_failures;
}
