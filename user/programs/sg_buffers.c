/* How data move through /dev/sg0: the descriptor's reserve buffer, buffers
 * built per request, the reserve mapped into the program, and the
 * program's own pages (direct I/O); replies left unread.
 *   sg_buffers [PHASES]
 * PHASES is a decimal bit mask: 1 the reserve buffer and its size, 2 the
 * mapped reserve, 4 direct I/O, 8 a reply left unread, 16 an interrupted SG_IO on a
 * unit that stays busy, 32 settings refused to a program without the
 * capability (default 15).
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sg_user.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define S_IFCHR 0020000
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_DXFER_UNKNOWN (-5)
#define SG_FLAG_DIRECT_IO 0x1
#define SG_FLAG_MMAP_IO 0x4
#define SG_INFO_DIRECT_IO 0x2
#define EACCES 13
#define EBUSY 16
#define EFAULT 14
#define ENOMEM 12
#define EINVAL 22
#define ERANGE 34

#define AREA_LBA 300        /* the pattern lies in 128 blocks from here */
#define AREA_LEN (128 * 512)

static unsigned char pattern[AREA_LEN];
static unsigned char buf[AREA_LEN + 4096] __attribute__((aligned(4096)));
static unsigned char other[8192] __attribute__((aligned(4096)));
static unsigned char sense[32];

static long ioctl(long fd, unsigned cmd, long arg) { return rt_sys3(SYS_ioctl, fd, cmd, arg); }

static long open_sg(void) { return rt_sys3(SYS_open, (long)"/sg0", O_RDWR, 0); }

static int reserved_size(long fd) {
  int v = -1;
  rt_expect_eq("SG_GET_RESERVED_SIZE", ioctl(fd, SG_GET_RESERVED_SIZE, (long)&v), 0);
  return v;
}

static long set_reserved(long fd, int size) { return ioctl(fd, SG_SET_RESERVED_SIZE, (long)&size); }

/* A READ(10) or WRITE(10) of blocks at lba. */
static void cdb10(unsigned char* cdb, unsigned char op, unsigned lba, unsigned blocks) {
  memset(cdb, 0, 10);
  cdb[0] = op;
  cdb[2] = (unsigned char)(lba >> 24);
  cdb[3] = (unsigned char)(lba >> 16);
  cdb[4] = (unsigned char)(lba >> 8);
  cdb[5] = (unsigned char)lba;
  cdb[7] = (unsigned char)(blocks >> 8);
  cdb[8] = (unsigned char)blocks;
}

/* A header of a READ(10) (dir from device) or WRITE(10) over len bytes at
 * lba, with the given flags and its CDB in cdb. */
static void prep(struct sg_io_hdr* h, unsigned char* cdb, int dir, unsigned lba, void* data, unsigned len,
                 unsigned flags) {
  cdb10(cdb, dir == SG_DXFER_TO_DEV ? 0x2A : 0x28, lba, len / 512);
  memset(h, 0, sizeof *h);
  h->interface_id = 'S';
  h->dxfer_direction = dir;
  h->cmd_len = 10;
  h->cmdp = cdb;
  h->dxferp = data;
  h->dxfer_len = len;
  h->sbp = sense;
  h->mx_sb_len = sizeof sense;
  h->timeout = 20000;
  h->flags = flags;
}

/* The same by SG_IO: the ioctl's result, the reply in h. */
static long rw(long fd, int dir, unsigned lba, void* data, unsigned len, unsigned flags, struct sg_io_hdr* h) {
  static unsigned char cdb[10];
  prep(h, cdb, dir, lba, data, len, flags);
  return rt_sys3(SYS_ioctl, fd, SG_IO, (long)h);
}

static void write_pattern(long fd) {
  for (unsigned i = 0; i < AREA_LEN; ++i) pattern[i] = (unsigned char)(i * 31 + i / 512);
  struct sg_io_hdr h;
  rt_expect_eq("write the pattern", rw(fd, SG_DXFER_TO_DEV, AREA_LBA, pattern, AREA_LEN, 0, &h), 0);
  rt_expect_eq("pattern written", h.status, 0);
}

/* Reads len bytes from the area's block first into data and checks them. */
static void read_check(const char* what, long fd, unsigned first, unsigned char* data, unsigned len) {
  struct sg_io_hdr h;
  memset(data, 0, len);
  rt_expect_eq(what, rw(fd, SG_DXFER_FROM_DEV, AREA_LBA + first, data, len, 0, &h), 0);
  rt_expect(h.status == 0 && !memcmp(data, pattern + first * 512, len), what, h.status);
}

static void put(const char* path, const char* text, long want) {
  long fd = rt_sys3(SYS_open, (long)path, O_WRONLY, 0);
  rt_expect(fd >= 0, path, fd);
  rt_expect_eq(text, rt_sys3(SYS_write, fd, (long)text, (long)strlen(text)), want);
  rt_sys3(SYS_close, fd, 0, 0);
}

static void expect_file(const char* path, const char* want) {
  char text[32];
  memset(text, 0, sizeof text);
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  long n = rt_sys3(SYS_read, fd, (long)text, sizeof text - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect(n == (long)strlen(want) && rt_streq(text, want), path, n);
}

/* How often needle occurs in /proc/scsi/sg/debug. */
static int debug_count(const char* needle) {
  static char text[4096];
  memset(text, 0, sizeof text);
  long fd = rt_sys3(SYS_open, (long)"/proc/scsi/sg/debug", O_RDONLY, 0);
  long n = rt_sys3(SYS_read, fd, (long)text, sizeof text - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect(n > 0, "read the debug dump", n);
  int count = 0;
  unsigned len = strlen(needle);
  for (long i = 0; i + (long)len <= n; ++i) count += !memcmp(text + i, needle, len);
  return count;
}

/* The reserve's size: set, capped, raised to a page, refused when negative;
 * data through it, past it and through a vector; two queued requests that
 * both fit it; the size new descriptors get. */
static void reserve(long fd) {
  rt_expect_eq("default reserve", reserved_size(fd), 32768);
  static const struct {
    int asked;
    long result;
    int size;
  } sizes[] = {
      {-1, -EINVAL, 32768},
      {65536, 0, 65536},
      {1000, 0, 4096},
      {0x7FFFFFFF, 0, 1024 * 512}, /* the queue's largest request */
      {32768, 0, 32768},
  };
  for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    rt_expect_eq("SG_SET_RESERVED_SIZE", set_reserved(fd, sizes[i].asked), sizes[i].result);
    rt_expect_eq("reserve size after set", reserved_size(fd), sizes[i].size);
  }

  write_pattern(fd);
  read_check("read within the reserve", fd, 0, buf, 16384);
  read_check("read past the reserve", fd, 0, buf, AREA_LEN);

  /* A vector of uneven pieces, longer than the data length: cut at it. */
  struct {
    void* base;
    unsigned len;
  } iov[3] = {{buf, 1000}, {buf + 1000, 3096}, {buf + 4096, 8192}};
  struct sg_io_hdr h;
  unsigned char cdb[10], cdb2[10];
  memset(buf, 0, 12288);
  prep(&h, cdb, SG_DXFER_FROM_DEV, AREA_LBA, iov, 8192, 0);
  h.iovec_count = 3;
  rt_expect_eq("vector read", rt_sys3(SYS_ioctl, fd, SG_IO, (long)&h), 0);
  rt_expect(!memcmp(buf, pattern, 8192) && buf[8192] == 0, "vector data", buf[0]);

  /* Two queued reads that both fit the reserve: only one may have it. */
  struct sg_io_hdr a, b;
  prep(&a, cdb, SG_DXFER_FROM_DEV, AREA_LBA, buf, 4096, 0);
  prep(&b, cdb2, SG_DXFER_FROM_DEV, AREA_LBA + 8, other, 4096, 0);
  a.pack_id = 1;
  b.pack_id = 2;
  memset(buf, 0, 4096);
  memset(other, 0, 4096);
  rt_expect_eq("queue first", rt_sys3(SYS_write, fd, (long)&a, sizeof a), sizeof a);
  rt_expect_eq("queue second", rt_sys3(SYS_write, fd, (long)&b, sizeof b), sizeof b);
  rt_expect_eq("requests on the reserve", debug_count("     rb>> "), 1);
  rt_expect_eq("requests with their own buffer", debug_count("     act:") + debug_count("     rcv:"), 1);
  rt_expect_eq("descriptor's reserve", debug_count("bufflen=32768 (res)sgat=1 "), 1);
  rt_expect_eq("resize a reserve in use", set_reserved(fd, 65536), -EBUSY);
  rt_expect_eq("reply one", rt_sys3(SYS_read, fd, (long)&h, sizeof h), sizeof h);
  rt_expect_eq("reply two", rt_sys3(SYS_read, fd, (long)&h, sizeof h), sizeof h);
  rt_expect(!memcmp(buf, pattern, 4096), "first queued data", buf[1]);
  rt_expect(!memcmp(other, pattern + 4096, 4096), "second queued data", other[1]);

  /* The size new descriptors get, from /proc. */
  expect_file("/proc/scsi/sg/def_reserved_size", "32768\n");
  put("/proc/scsi/sg/def_reserved_size", "2000000", -ERANGE);
  put("/proc/scsi/sg/def_reserved_size", "0x2000\n", 7);
  expect_file("/proc/scsi/sg/def_reserved_size", "8192\n");
  long fd2 = open_sg();
  rt_expect_eq("reserve of a new descriptor", reserved_size(fd2), 8192);
  rt_sys3(SYS_close, fd2, 0, 0);
  put("/proc/scsi/sg/def_reserved_size", "32768", 5);
  rt_expect_eq("reserve kept by the open descriptor", reserved_size(fd), 32768);
}

static long map(long fd, unsigned len, unsigned pgoff) {
  return rt_syscall(SYS_mips_mmap2, 0, len, 3 /* read, write */, 1 /* shared */, fd, (long)pgoff);
}

/* The reserve mapped into the program: data read land in the mapping and
 * data written are taken from it; requests that cannot have the whole
 * reserve, and resizing a mapped reserve, are refused. */
static void mapped(long fd) {
  write_pattern(fd);
  rt_expect_eq("map more than the reserve", map(fd, 65536, 0), -ENOMEM);
  rt_expect_eq("map from an offset", map(fd, 4096, 1), -EINVAL);
  long at = map(fd, 32768, 0);
  rt_expect(at > 0 && at < 0x80000000L, "map the reserve", at);
  if (at <= 0 || at >= 0x80000000L) return;
  unsigned char* m = (unsigned char*)at;

  struct sg_io_hdr h;
  memset(m, 0, 32768);
  memset(buf, 0xEE, 8192);
  rt_expect_eq("mapped read", rw(fd, SG_DXFER_FROM_DEV, AREA_LBA, buf, 8192, SG_FLAG_MMAP_IO, &h), 0);
  rt_expect(h.status == 0 && !memcmp(m, pattern, 8192), "read data in the mapping", m[1]);
  rt_expect(buf[0] == 0xEE && buf[8191] == 0xEE, "the data address is left alone", buf[0]);

  memset(m, 0x5C, 4096);
  rt_expect_eq("mapped write", rw(fd, SG_DXFER_TO_DEV, 400, 0, 4096, SG_FLAG_MMAP_IO, &h), 0);
  memset(buf, 0, 4096);
  rt_expect_eq("read back", rw(fd, SG_DXFER_FROM_DEV, 400, buf, 4096, 0, &h), 0);
  rt_expect(buf[0] == 0x5C && buf[4095] == 0x5C, "written from the mapping", buf[0]);

  /* A queued request holds the reserve while its reply is unread. */
  struct sg_io_hdr busy;
  unsigned char cdb[10];
  prep(&busy, cdb, SG_DXFER_FROM_DEV, AREA_LBA, other, 4096, 0);
  rt_expect_eq("queue a reserve user", rt_sys3(SYS_write, fd, (long)&busy, sizeof busy), sizeof busy);
  static const struct {
    const char* what;
    unsigned len, flags;
    long result;
  } refusals[] = {
      {"longer than the reserve", 65536, SG_FLAG_MMAP_IO, -ENOMEM},
      {"direct and mapped", 4096, SG_FLAG_MMAP_IO | SG_FLAG_DIRECT_IO, -EINVAL},
      {"reserve in use", 4096, SG_FLAG_MMAP_IO, -EBUSY},
  };
  for (unsigned i = 0; i < sizeof refusals / sizeof refusals[0]; ++i)
    rt_expect_eq(refusals[i].what, rw(fd, SG_DXFER_FROM_DEV, AREA_LBA, 0, refusals[i].len, refusals[i].flags, &h),
                 refusals[i].result);
  rt_expect_eq("reply of the reserve user", rt_sys3(SYS_read, fd, (long)&h, sizeof h), sizeof h);
  rt_expect(!memcmp(other, pattern, 4096), "its data", other[1]);
  /* Once free, a queued mapped request has it. */
  memset(m, 0, 4096);
  prep(&busy, cdb, SG_DXFER_FROM_DEV, AREA_LBA + 8, 0, 4096, SG_FLAG_MMAP_IO);
  rt_expect_eq("queue a mapped read", rt_sys3(SYS_write, fd, (long)&busy, sizeof busy), sizeof busy);
  rt_expect_eq("mapped request in the dump", debug_count("     mmap>> "), 1);
  rt_expect_eq("reply of the mapped read", rt_sys3(SYS_read, fd, (long)&h, sizeof h), sizeof h);
  rt_expect(!memcmp(m, pattern + 4096, 4096), "mapped data once free", m[1]);

  rt_expect_eq("resize the mapped reserve", set_reserved(fd, 65536), -EBUSY);
  rt_expect_eq("same size on the mapped reserve", set_reserved(fd, 32768), 0);
  rt_expect_eq("unmap", rt_sys3(SYS_munmap, at, 32768, 0), 0);
}

/* Direct I/O is done only when allowed, asked for, and possible for the
 * buffer; otherwise the data take the kernel's buffers. The info field
 * tells which way they went; the data arrive either way. */
static void direct(long fd) {
  write_pattern(fd);
  static const struct {
    const char* what;
    int allow;
    unsigned flags;
    int dir;
    unsigned offset; /* of the data in buf */
    int vector;
    int direct;
  } cases[] = {
      {"not allowed", 0, SG_FLAG_DIRECT_IO, SG_DXFER_FROM_DEV, 0, 0, 0},
      {"read", 1, SG_FLAG_DIRECT_IO, SG_DXFER_FROM_DEV, 0, 0, 1},
      {"write", 1, SG_FLAG_DIRECT_IO, SG_DXFER_TO_DEV, 0, 0, 1},
      {"to and from", 1, SG_FLAG_DIRECT_IO, -4, 0, 0, 1},
      {"not asked", 1, 0, SG_DXFER_FROM_DEV, 0, 0, 0},
      {"unaligned", 1, SG_FLAG_DIRECT_IO, SG_DXFER_FROM_DEV, 1, 0, 0},
      {"vector", 1, SG_FLAG_DIRECT_IO, SG_DXFER_FROM_DEV, 0, 1, 0},
      {"direction not given", 1, SG_FLAG_DIRECT_IO, SG_DXFER_UNKNOWN, 0, 0, 0},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char* what = cases[i].what;
    put("/proc/scsi/sg/allow_dio", cases[i].allow ? "1\n" : "0\n", 2);
    expect_file("/proc/scsi/sg/allow_dio", cases[i].allow ? "1\n" : "0\n");
    unsigned char* data = buf + cases[i].offset;
    unsigned lba = AREA_LBA;
    if (cases[i].dir == SG_DXFER_TO_DEV) {
      lba = AREA_LBA + 64; /* the pattern's second half, written over itself */
      memcpy(data, pattern + 64 * 512, 4096);
    } else {
      memset(data, 0, 4096);
    }
    struct {
      void* base;
      unsigned len;
    } iov[2] = {{data, 2048}, {data + 2048, 2048}};
    struct sg_io_hdr h;
    unsigned char cdb[10];
    prep(&h, cdb, cases[i].dir, lba, cases[i].vector ? (void*)iov : data, 4096, cases[i].flags);
    if (cases[i].vector) h.iovec_count = 2;
    rt_expect_eq(what, rt_sys3(SYS_ioctl, fd, SG_IO, (long)&h), 0);
    rt_expect_eq(what, (h.info & SG_INFO_DIRECT_IO) != 0, cases[i].direct);
    if (cases[i].dir == SG_DXFER_TO_DEV) read_check(what, fd, 64, buf, 4096);
    else rt_expect(h.status == 0 && !memcmp(data, pattern, 4096), what, data[1]);
  }
  /* A queued direct read shows as such until its reply is read. */
  struct sg_io_hdr h;
  unsigned char cdb[10];
  put("/proc/scsi/sg/allow_dio", "1", 1);
  prep(&h, cdb, SG_DXFER_FROM_DEV, AREA_LBA, buf, 4096, SG_FLAG_DIRECT_IO);
  rt_expect_eq("queue a direct read", rt_sys3(SYS_write, fd, (long)&h, sizeof h), sizeof h);
  rt_expect_eq("direct request in the dump", debug_count("     dio>> "), 1);
  rt_expect_eq("reply of the direct read", rt_sys3(SYS_read, fd, (long)&h, sizeof h), sizeof h);
  rt_expect_eq("direct read's info", h.info & SG_INFO_DIRECT_IO, SG_INFO_DIRECT_IO);
  rt_expect_eq("direct to an unmapped page", rw(fd, SG_DXFER_FROM_DEV, AREA_LBA, (void*)0x1000, 4096,
                                                SG_FLAG_DIRECT_IO, &h), -EFAULT);
  put("/proc/scsi/sg/allow_dio", "0", 1);
}

/* A reply never read is dropped with the descriptor: its data do not reach
 * the program's buffer once the program has let the descriptor go. */
static void unread_reply(void) {
  long writer = open_sg();
  write_pattern(writer);
  rt_sys3(SYS_close, writer, 0, 0);
  long fd = open_sg();
  struct sg_io_hdr h;
  unsigned char cdb[10];
  prep(&h, cdb, SG_DXFER_FROM_DEV, AREA_LBA, other, 4096, 0);
  memset(other, 0, 4096);
  rt_expect_eq("queue a read", rt_sys3(SYS_write, fd, (long)&h, sizeof h), sizeof h);
  rt_sys3(SYS_close, fd, 0, 0);
  /* The descriptor is freed by a worker: let it run. */
  for (int i = 0; i < 100; ++i) rt_sys3(SYS_sched_yield, 0, 0, 0);
  unsigned nonzero = 0;
  for (unsigned i = 0; i < 4096; ++i) nonzero += other[i] != 0;
  rt_expect_eq("bytes arrived after close", nonzero, 0);
}

#define SIGUSR1 16
#define EINTR 4

/* Signal dispositions in the o32 layout: flags, handler, 128-bit mask. */
struct sigaction_o32 {
  unsigned flags;
  void (*handler)(int);
  unsigned mask[4];
};

static volatile int interrupted;
static void on_usr1(int sig) { interrupted = sig; }

/* An SG_IO interrupted by a signal leaves an orphan behind, which goes
 * once its command ends (the slot and the reserve it held come free), or,
 * when the descriptor keeps orphans, stays for read. The unit answers
 * busy (the test arranges it), so commands last until their time is up; a
 * child sends the signal once the command is in flight. */
static void orphan(long fd, int keep) {
  rt_expect_eq("SG_SET_KEEP_ORPHAN", ioctl(fd, 0x2287, (long)&keep), 0);
  interrupted = 0;
  struct sigaction_o32 act = {0, on_usr1, {0, 0, 0, 0}};
  rt_syscall(SYS_rt_sigaction, SIGUSR1, (long)&act, 0, 16, 0, 0);
  long parent = rt_sys3(SYS_getpid, 0, 0, 0);
  long child = rt_sys3(SYS_fork, 0, 0, 0);
  if (child == 0) {
    for (int i = 0; i < 100000 && !debug_count("act:"); ++i) rt_sys3(SYS_sched_yield, 0, 0, 0);
    rt_sys3(SYS_kill, parent, SIGUSR1, 0);
    rt_sys3(SYS_exit, 0, 0, 0);
  }
  struct sg_io_hdr h;
  unsigned char cdb[10];
  prep(&h, cdb, SG_DXFER_FROM_DEV, AREA_LBA, buf, 4096, 0);
  h.timeout = 300;
  h.pack_id = 33;
  rt_expect_eq("interrupted SG_IO", rt_sys3(SYS_ioctl, fd, SG_IO, (long)&h), -EINTR);
  rt_expect_eq("handler ran", interrupted, SIGUSR1);
  int word = 0;
  rt_syscall(SYS_wait4, child, (long)&word, 0, 0, 0, 0);
  /* A second command outlasts the first, whose orphan is gone by its end. */
  rt_expect_eq("SG_IO after the orphan", rw(fd, SG_DXFER_FROM_DEV, AREA_LBA, other, 4096, 0, &h), 0);
  rt_expect_eq("timed out", h.host_status, 3);
  if (!keep) {
    rt_expect_eq("orphan gone", debug_count("     No requests active\n"), 1);
    rt_expect_eq("reserve free again", debug_count("rb>>"), 0);
    return;
  }
  rt_expect_eq("kept orphan waiting", debug_count("     rb>> rcv: id=33 "), 1);
  memset(&h, 0, sizeof h);
  rt_expect_eq("read the kept orphan", rt_sys3(SYS_read, fd, (long)&h, sizeof h), sizeof h);
  rt_expect(h.pack_id == 33 && h.host_status == 3, "kept orphan's reply", h.pack_id);
  rt_expect_eq("nothing left", debug_count("     No requests active\n"), 1);
  keep = 0;
  ioctl(fd, 0x2287, (long)&keep);
}

/* Without the capability to tune the driver its /proc settings stay. */
static void unprivileged(void) {
  put("/proc/scsi/sg/allow_dio", "1", -EACCES);
  put("/proc/scsi/sg/def_reserved_size", "8192", -EACCES);
  expect_file("/proc/scsi/sg/allow_dio", "0\n");
  expect_file("/proc/scsi/sg/def_reserved_size", "32768\n");
}

static unsigned parse_phases(const char* text) {
  unsigned v = 0;
  while (*text >= '0' && *text <= '9') v = v * 10 + (unsigned)(*text++ - '0');
  return v;
}

int main(int argc, char** argv) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(r == 0 || r == -16 /* already mounted */, "mount proc", r);
  rt_sys3(SYS_mknod, (long)"/sg0", S_IFCHR | 0600, (long)(21u << 8));
  long fd = open_sg();
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  unsigned phases = argc > 1 ? parse_phases(argv[1]) : 15;
  if (phases & 1) reserve(fd);
  if (phases & 2) mapped(fd);
  if (phases & 4) direct(fd);
  if (phases & 8) unread_reply();
  if (phases & 32) unprivileged();
  if (phases & 16) {
    orphan(fd, 0);
    orphan(fd, 1);
  }
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
