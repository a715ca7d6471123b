/* The memory devices of major 1 as a program sees them, one table of cases
 * per mode (the kernel test picks the mode and passes addresses in hex):
 *   chr_mem basic END PAGE KPAGE VPAGE  null, zero, full, empty minors,
 *             lseek, /dev/mem at the end of memory (END), a scratch page
 *             (physical PAGE, kernel KPAGE) read, written and mapped through
 *             mem and kmem, and a vmalloc page (VPAGE)
 *   chr_mem hole                  the register space below the end of memory
 *   chr_mem port                  /dev/port at the top of the port space
 *   chr_mem nocaps                mem, kmem and port refused without privilege
 * Each failed case prints a line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_NONBLOCK 0x80
#define S_IFCHR 0020000
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_PRIVATE 2

#define EIO 5
#define ENXIO 6
#define EPERM 1
#define EFAULT 14
#define EINVAL 22
#define ENOSPC 28
#define EOVERFLOW 79

static unsigned hex(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 16 + (unsigned)(*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
  return v;
}

/* A node of major 1 in the program's own root, opened. */
static long open_minor(unsigned minor, int flags) {
  char path[] = "/m000";
  path[2] = (char)('0' + minor / 100);
  path[3] = (char)('0' + minor / 10 % 10);
  path[4] = (char)('0' + minor % 10);
  rt_sys3(SYS_mknod, (long)path, S_IFCHR | 0666, (long)((1u << 8) | minor));
  return rt_sys3(SYS_open, (long)path, flags, 0);
}

/* 64-bit seek: the new position's low word, or the negated error. */
static long llseek(long fd, unsigned high, unsigned low, int whence, unsigned long long* pos) {
  return rt_syscall(SYS_llseek, fd, high, low, (long)pos, whence, 0);
}

static long pread_at(long fd, unsigned pos, void* buf, unsigned n) {
  unsigned long long p;
  llseek(fd, 0, pos, SEEK_SET, &p);
  return rt_sys3(SYS_read, fd, (long)buf, n);
}

static long pwrite_at(long fd, unsigned pos, const void* buf, unsigned n) {
  unsigned long long p;
  llseek(fd, 0, pos, SEEK_SET, &p);
  return rt_sys3(SYS_write, fd, (long)buf, n);
}

/* Two pages of which the second is unmapped. */
static unsigned char* half_mapped(void) {
  unsigned char* p = (unsigned char*)rt_syscall(SYS_mips_mmap, 0, 8192, 3, 0x802, -1, 0);
  rt_sys3(SYS_munmap, (long)(p + 4096), 4096, 0);
  return p;
}

static unsigned char page[8192];

/* A mapping of one page of fd at page offset pgoff (mmap2), or the error. */
static long map_page(long fd, unsigned pgoff, int flags) {
  return rt_syscall(SYS_mips_mmap2, 0, 4096, PROT_RW, flags, fd, (long)pgoff);
}

/* The scratch page (all 0x11 by now) mapped through mem and kmem: both
 * mappings and the read path see one another's stores. Kernel pages that
 * are not direct-window memory cannot be mapped through kmem. */
static void mapped(long mem, long kmem, unsigned scratch, unsigned kscratch, unsigned vpage) {
  long m = map_page(mem, scratch >> 12, MAP_SHARED);
  long k = map_page(kmem, kscratch >> 12, MAP_SHARED);
  long p = map_page(mem, scratch >> 12, MAP_PRIVATE);
  int ok = (unsigned long)m < 0xfffff000u && (unsigned long)k < 0xfffff000u && (unsigned long)p < 0xfffff000u;
  rt_expect(ok, "mem, kmem and private mmap", (long long)m << 32 | (unsigned)(k ^ p));
  if (!ok) return;
  unsigned char* mp = (unsigned char*)m;
  unsigned char* kp = (unsigned char*)k;
  unsigned char* pp = (unsigned char*)p;
  rt_expect_eq("mapped bytes", mp[0] == 0x11 && mp[4095] == 0x11, 1);
  mp[5] = 0x22;
  rt_expect_eq("kmem mapping sees it", kp[5], 0x22);
  rt_expect_eq("private mapping sees it", pp[5], 0x22);
  rt_expect_eq("read sees it", pread_at(mem, scratch + 5, page, 1), 1);
  rt_expect_eq("read byte", page[0], 0x22);
  kp[5] = 0x11;
  rt_expect_eq("mem mapping sees kmem's store", mp[5], 0x11);
  for (long a = m; a; a = a == m ? k : a == k ? p : 0) rt_expect_eq("munmap", rt_sys3(SYS_munmap, a, 4096, 0), 0);
  rt_expect_eq("kmem user page", map_page(kmem, 0x00400000u >> 12, MAP_SHARED), -EIO);
  rt_expect_eq("kmem vmalloc page", map_page(kmem, vpage >> 12, MAP_SHARED), -EIO);
}

static void basic(unsigned end, unsigned scratch, unsigned kscratch, unsigned vpage) {
  static const unsigned empty[] = {0, 6, 10, 12, 255};
  for (unsigned i = 0; i < sizeof empty / sizeof empty[0]; ++i)
    rt_expect_eq("empty minor", open_minor(empty[i], O_RDWR), -ENXIO);

  long null = open_minor(3, O_RDWR), zero = open_minor(5, O_RDWR), full = open_minor(7, O_RDWR);
  unsigned long long pos;
  rt_expect_eq("null read", rt_sys3(SYS_read, null, (long)page, 100), 0);
  rt_expect_eq("null write", rt_sys3(SYS_write, null, (long)page, 100), 100);
  rt_expect_eq("null lseek", llseek(null, 5, 1234, SEEK_END, &pos), 0);
  rt_expect_eq("null lseek pos", (long)pos, 0);
  rt_expect_eq("zero of nothing", rt_sys3(SYS_read, zero, 0, 0), 0);
  rt_expect_eq("zero bad buffer", rt_sys3(SYS_read, zero, 0x10, 100), -EFAULT);
  memset(page, 0x5a, sizeof page);
  rt_expect_eq("zero read", rt_sys3(SYS_read, zero, (long)page, 5000), 5000);
  int nonzero = 0;
  for (int i = 0; i < 5000; ++i) nonzero += page[i] != 0;
  rt_expect_eq("zero bytes", nonzero, 0);
  rt_expect_eq("zero after", page[5000], 0x5a);
  rt_expect_eq("zero write", rt_sys3(SYS_write, zero, (long)page, 7), 7);
  rt_expect_eq("full write", rt_sys3(SYS_write, full, (long)page, 1), -ENOSPC);
  rt_expect_eq("full read", rt_sys3(SYS_read, full, (long)page, 10), 10);

  long mem = open_minor(1, O_RDWR), kmem = open_minor(2, O_RDWR);
  rt_expect_eq("mem last page", pread_at(mem, end - 4096, page, 4096), 4096);
  rt_expect_eq("mem one past", pread_at(mem, end - 4096, page, 4097), -EFAULT);
  rt_expect_eq("mem wraps", pread_at(mem, 0xfffff000u, page, 0x2000), -EFAULT);
  rt_expect_eq("mem position", (long)llseek(mem, 0, 0, SEEK_CUR, &pos), 0);
  rt_expect_eq("mem pos after failure", (long)pos, (long)(0xfffff000u));
  rt_expect_eq("mem overflow", llseek(mem, 0xffffffffu, 0xffffffffu, SEEK_SET, &pos), -EOVERFLOW);
  rt_expect_eq("mem seek end", llseek(mem, 0, 0, SEEK_END, &pos), -EINVAL);
  rt_expect_eq("mem high position", llseek(mem, 0, 0xfffff000u, SEEK_SET, &pos), 0);
  rt_expect_eq("mem high pos", (long)(pos >> 32), 0);

  /* The scratch page through both devices. */
  unsigned char* two = half_mapped();
  for (int i = 0; i < 4096; ++i) page[i] = (unsigned char)(i * 7);
  rt_expect_eq("mem write", pwrite_at(mem, scratch, page, 4096), 4096);
  rt_expect_eq("kmem read", pread_at(kmem, kscratch, page + 4096, 4096), 4096);
  rt_expect_eq("kmem same bytes", memcmp(page, page + 4096, 4096), 0);
  rt_expect_eq("mem read, second page faults", pread_at(mem, scratch, two, 8192), -EFAULT);
  memset(two, 0x11, 4096);
  rt_expect_eq("mem write, second page faults", pwrite_at(mem, scratch, two, 8192), 4096);
  rt_expect_eq("mem position after short write", (long)llseek(mem, 0, 0, SEEK_CUR, &pos), 0);
  rt_expect_eq("mem short write pos", (long)pos, (long)(scratch + 4096));
  rt_expect_eq("kmem sees it", pread_at(kmem, kscratch + 100, page, 1), 1);
  rt_expect_eq("kmem byte", page[0], 0x11);
  rt_expect_eq("kmem write, second page faults", pwrite_at(kmem, kscratch, two, 8192), 4096);
  rt_expect_eq("kmem user address", pread_at(kmem, 0x00400000u, page, 16), -EFAULT);
  rt_expect_eq("kmem user address write", pwrite_at(kmem, 0x00400000u, page, 16), -EFAULT);
  rt_expect_eq("kmem past memory", pread_at(kmem, 0xd0000000u, page, 16), -ENXIO);
  rt_expect_eq("kmem vmalloc read", pread_at(kmem, vpage + 8, page, 16), 16);
  rt_expect_eq("kmem vmalloc byte", page[0], 0x77);
  mapped(mem, kmem, scratch, kscratch, vpage);
}

static void hole(void) {
  long mem = open_minor(1, O_RDWR), kmem = open_minor(2, O_RDWR);
  rt_expect_eq("mem registers read", pread_at(mem, 0x10000000u, page, 16), -EFAULT);
  rt_expect_eq("mem registers write", pwrite_at(mem, 0x1ffff000u, page, 16), -EFAULT);
  rt_expect_eq("kmem registers read", pread_at(kmem, 0x90400000u, page, 16), -EFAULT);
  rt_expect_eq("kmem uncached registers", pread_at(kmem, 0xb0400000u, page, 16), -EFAULT);
  rt_expect_eq("kmem registers write", pwrite_at(kmem, 0x90400000u, page, 16), -EFAULT);
}

static void port(void) {
  long fd = open_minor(4, O_RDWR);
  unsigned long long pos;
  rt_expect_eq("port seek", llseek(fd, 0, 65530, SEEK_SET, &pos), 0);
  rt_expect_eq("port seek pos", (long)pos, 65530);
  rt_expect_eq("port read at the top", rt_sys3(SYS_read, fd, (long)page, 10), 6);
  rt_expect_eq("port bytes", page[5], 0xa5);
  rt_expect_eq("port position", llseek(fd, 0, 0, SEEK_CUR, &pos), 0);
  rt_expect_eq("port pos", (long)pos, 65536);
  rt_expect_eq("port read past", rt_sys3(SYS_read, fd, (long)page, 10), 0);
  page[0] = 0x3c;
  rt_expect_eq("port write", pwrite_at(fd, 7, page, 1), 1);
  rt_expect_eq("port write bad buffer", pwrite_at(fd, 7, (void*)0x10, 1), -EFAULT);
}

static void nocaps(void) {
  for (unsigned minor = 1; minor <= 4; ++minor) rt_sys3(SYS_close, open_minor(minor, O_RDONLY), 0, 0);
  rt_expect_eq("drop root", rt_sys3(SYS_setresuid, 1000, 1000, 1000), 0);
  rt_expect_eq("mem", open_minor(1, O_RDONLY), -EPERM);
  rt_expect_eq("kmem", open_minor(2, O_RDONLY), -EPERM);
  rt_expect_eq("port", open_minor(4, O_RDONLY), -EPERM);
  rt_expect_eq("null", open_minor(3, O_RDONLY) >= 0, 1);
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc >= 6 && rt_streq(argv[1], "basic")) basic(hex(argv[2]), hex(argv[3]), hex(argv[4]), hex(argv[5]));
  else if (argc >= 2 && rt_streq(argv[1], "hole")) hole();
  else if (argc >= 2 && rt_streq(argv[1], "port")) port();
  else if (argc >= 2 && rt_streq(argv[1], "nocaps")) nocaps();
  else rt_expect_eq("mode", 0, 1);
  return rt_failures;
}
