/* Reads a relay buffer's file (argv[1]) that a kernel client fills while
 * the program waits: an empty poll, a poll that waits for a completed
 * sub-buffer, the event read once, and the mapping's length rule. Each
 * failed case prints a line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define POLLIN 1
#define EINVAL 22
#define PROT_READ 1
#define MAP_SHARED 1

struct pollfd {
  int fd;
  short events;
  short revents;
};

static const char event[] = "hello relay";

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc < 2) return 100;
  int fd = (int)rt_sys3(SYS_open, (long)argv[1], 0, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  struct pollfd p = {fd, POLLIN, 0};
  rt_expect_eq("poll before data", rt_sys3(SYS_poll, (long)&p, 1, 0), 0);
  rt_expect_eq("poll waits for a sub-buffer", rt_sys3(SYS_poll, (long)&p, 1, -1), 1);
  rt_expect_eq("readable", p.revents & POLLIN, POLLIN);
  char got[64];
  rt_expect_eq("read", rt_sys3(SYS_read, fd, (long)got, sizeof got), sizeof event - 1);
  rt_expect_eq("event", memcmp(got, event, sizeof event - 1), 0);
  rt_expect_eq("read again", rt_sys3(SYS_read, fd, (long)got, sizeof got), 0);
  rt_expect_eq("poll after reading", rt_sys3(SYS_poll, (long)&p, 1, 0), 0);

  rt_expect_eq("map of another length",
               rt_syscall(SYS_mips_mmap2, 0, 8192, PROT_READ, MAP_SHARED, fd, 0), -EINVAL);
  long map = rt_syscall(SYS_mips_mmap2, 0, 4096, PROT_READ, MAP_SHARED, fd, 0);
  rt_expect((unsigned long)map < 0xfffff000u, "map of the buffer", map);
  if ((unsigned long)map < 0xfffff000u) {
    rt_expect_eq("mapped event", memcmp((const char*)map, event, sizeof event - 1), 0);
    rt_expect_eq("munmap", rt_sys3(SYS_munmap, map, 4096, 0), 0);
  }
  rt_expect_eq("close", rt_sys3(SYS_close, fd, 0, 0), 0);
  return rt_failures;
}
