/* /proc/kcore from a program: the ELF header of the kernel's memory, a
 * pattern the test placed at the kernel address given as the argument
 * (hexadecimal), zeros where no area lies, and EPERM once the program has
 * given up CAP_SYS_RAWIO. Prints "kcore: ok" or "kcore: FAIL <step>". */
#include <rt.h>
#include <sysnum.h>

enum { EPERM = 1, O_RDONLY = 0 };

struct phdr {
  unsigned type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long pread_(long fd, void* buf, long n, unsigned off) {
  /* o32: the 64-bit offset in an aligned register pair. */
  return rt_syscall(SYS_pread64, fd, (long)buf, n, 0, (long)off, 0);
}
static unsigned parse_hex(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 16 + (unsigned)(*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
  return v;
}
static int same_bytes(const char* a, const char* b, long n) {
  for (long i = 0; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

static struct phdr ph[64];

static int run(unsigned addr) {
  sys(SYS_mkdir, (long)"/proc", 0755, 0);
  rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  long fd = sys(SYS_open, (long)"/proc/kcore", O_RDONLY, 0);
  if (fd < 0) return 1;
  unsigned char eh[52];
  if (pread_(fd, eh, 52, 0) != 52) return 2;
  if (!same_bytes((char*)eh, "\177ELF\1\1\1", 7) || eh[16] != 4 || eh[18] != 8) return 3;
  unsigned phnum = eh[44] | eh[45] << 8;
  if (phnum < 3 || phnum > 64) return 4;
  if (pread_(fd, ph, (long)(phnum * 32), 52) != (long)(phnum * 32)) return 5;
  if (ph[0].type != 4) return 6;
  unsigned found = 0;
  for (unsigned i = 1; i < phnum; ++i) {
    if (ph[i].type != 1) return 7;
    if (addr >= ph[i].vaddr && addr - ph[i].vaddr < ph[i].filesz) found = ph[i].offset + (addr - ph[i].vaddr);
  }
  if (!found) return 8;
  char buf[16];
  if (pread_(fd, buf, 16, found) != 16 || !same_bytes(buf, "kcore-pattern-16", 16)) return 9;
  /* A page no area covers: the one just below the vmalloc space, if free. */
  unsigned hole = 0xE0000000u - 4096;
  for (unsigned i = 1; i < phnum; ++i)
    if (hole >= ph[i].vaddr && hole - ph[i].vaddr < ph[i].filesz) hole = 0;
  if (hole) {
    unsigned off = ph[1].offset - ph[1].vaddr + hole;
    for (int i = 0; i < 16; ++i) buf[i] = 1;
    if (pread_(fd, buf, 16, off) != 16 || !same_bytes(buf, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16)) return 10;
  }
  /* The start of the file, kept for the host's readelf. */
  static char prefix[16384];
  if (pread_(fd, prefix, sizeof prefix, 0) != sizeof prefix) return 14;
  long out = sys(SYS_open, (long)"/kcore_prefix", 0x101 /* O_WRONLY | O_CREAT */, 0644);
  if (out < 0 || sys(SYS_write, out, (long)prefix, sizeof prefix) != sizeof prefix) return 15;
  sys(SYS_close, out, 0, 0);
  sys(SYS_close, fd, 0, 0);
  /* Still root, but without CAP_SYS_RAWIO (17). */
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6];
  if (sys(SYS_capget, (long)header, (long)data, 0)) return 11;
  data[0] &= ~(1u << 17);
  data[1] &= ~(1u << 17);
  if (sys(SYS_capset, (long)header, (long)data, 0)) return 13;
  if (sys(SYS_open, (long)"/proc/kcore", O_RDONLY, 0) != -EPERM) return 12;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int step = run(parse_hex(argv[1]));
  rt_puts("kcore: ");
  if (step) {
    rt_puts("FAIL ");
    rt_puti(step);
    rt_nl();
    return 1;
  }
  rt_puts("ok\n");
  return 0;
}
