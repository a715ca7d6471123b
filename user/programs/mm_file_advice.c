/* Residency and advice over a shared file mapping, as a program sees them:
 * pages of a file written through write() are in the page cache, so
 * mincore reports them resident before the mapping touched them; a page
 * past what the file's cache holds is not; MADV_WILLNEED on the file
 * succeeds; MADV_REMOVE punches the page out of the tmpfs file (it reads
 * as zeros again, the next page keeps its data) and refuses a private
 * mapping. The exit status is the
 * number of failed checks. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define EACCES 13
#define O_RDWR 2
#define O_CREAT 0x100
#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MADV_WILLNEED 3
#define MADV_REMOVE 9
#define PAGE 4096

static char buf[PAGE];

int main(void) {
  rt_sys3(SYS_mkdir, (long)"/space", 0755, 0);
  rt_expect(rt_syscall(SYS_mount, (long)"tmpfs", (long)"/space", (long)"tmpfs", 0, 0, 0) == 0, "mount", 0);
  int fd = (int)rt_sys3(SYS_open, (long)"/space/f", O_CREAT | O_RDWR, 0644);
  rt_expect(fd >= 0, "open", fd);
  for (int i = 0; i < PAGE; ++i) buf[i] = (char)i;
  for (int i = 0; i < 2; ++i) rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)buf, PAGE), PAGE);
  rt_expect_eq("ftruncate", rt_sys3(SYS_ftruncate, fd, 3 * PAGE, 0), 0);

  char* map = (char*)rt_syscall(SYS_mips_mmap, 0, 3 * PAGE, PROT_RW, MAP_SHARED, fd, 0);
  rt_expect((long)map > 0, "mmap", (long)map);
  unsigned char vec[3] = {9, 9, 9};
  rt_expect_eq("mincore", rt_sys3(SYS_mincore, (long)map, 3 * PAGE, (long)vec), 0);
  rt_expect_eq("written page 0 resident", vec[0], 1);
  rt_expect_eq("written page 1 resident", vec[1], 1);
  rt_expect_eq("page past the written data", vec[2], 0);
  rt_expect_eq("willneed", rt_sys3(SYS_madvise, (long)map, 3 * PAGE, MADV_WILLNEED), 0);
  rt_expect_eq("remove on tmpfs", rt_sys3(SYS_madvise, (long)map, PAGE, MADV_REMOVE), 0);
  rt_expect_eq("removed page reads zeros", map[5], 0);
  rt_expect_eq("data kept", map[PAGE + 5], 5);

  char* priv = (char*)rt_syscall(SYS_mips_mmap, 0, PAGE, PROT_RW, MAP_PRIVATE, fd, 0);
  rt_expect_eq("remove on a private mapping", rt_sys3(SYS_madvise, (long)priv, PAGE, MADV_REMOVE), -EACCES);
  return rt_failures;
}
