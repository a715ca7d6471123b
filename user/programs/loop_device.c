/* Loop devices as a program uses them: a file of the program's root is
 * bound to loop0 and the device's reads, writes, seeks, mappings and fsync
 * are checked against the file; then the status records, the XOR
 * transfer, exclusive opens, unbinding with auto-clear, read-only binding,
 * a backing file that shrinks, and /dev/loop-control.
 * Each failed check prints a line; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define O_EXCL 0x400
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFCHR 0020000
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

#define ENXIO 6
#define EBADF 9
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define EIO 5
#define EOVERFLOW 79
#define ENOSYS 89

#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01
#define LOOP_SET_STATUS 0x4C02
#define LOOP_GET_STATUS 0x4C03
#define LOOP_SET_STATUS64 0x4C04
#define LOOP_GET_STATUS64 0x4C05
#define LOOP_CHANGE_FD 0x4C06
#define LOOP_SET_CAPACITY 0x4C07
#define LOOP_CTL_ADD 0x4C80
#define LOOP_CTL_REMOVE 0x4C81
#define LOOP_CTL_GET_FREE 0x4C82
#define BLK_GET_BYTES64 0x40041272
#define BLK_GET_SECTORS32 0x20001260
#define BLK_GET_RO 0x2000125E
#define LO_FLAGS_AUTOCLEAR 4

struct loop_info64 {
  unsigned long long device, inode, rdevice, offset, sizelimit;
  unsigned number, encrypt_type, encrypt_key_size, flags;
  unsigned char file_name[64], crypt_name[64], encrypt_key[32];
  unsigned long long init[2];
};

struct loop_info_old {
  int number;
  unsigned device, inode, rdevice;
  int offset, encrypt_type, encrypt_key_size, flags;
  char name[64];
  unsigned char encrypt_key[32];
  unsigned init[2];
  char reserved[4];
};

#define FILE_SIZE (3 * 4096 + 1000)
#define DEV_SIZE (FILE_SIZE / 512 * 512)

static unsigned char buf[4 * 4096], back[4 * 4096];

static unsigned char pattern(unsigned i) { return (unsigned char)(i * 7 + (i >> 9)); }

static long sys3(long nr, long a, long b, long c) { return rt_sys3(nr, a, b, c); }
static long ioctl(long fd, unsigned cmd, long arg) { return sys3(SYS_ioctl, fd, (long)cmd, arg); }
static long seek(long fd, long off, int whence) { return sys3(SYS_lseek, fd, off, whence); }
static long read_at(long fd, unsigned pos, void* p, unsigned n) {
  seek(fd, (long)pos, SEEK_SET);
  return sys3(SYS_read, fd, (long)p, n);
}
static long write_at(long fd, unsigned pos, const void* p, unsigned n) {
  seek(fd, (long)pos, SEEK_SET);
  return sys3(SYS_write, fd, (long)p, n);
}
static long node(const char* path, unsigned mode, unsigned major, unsigned minor) {
  return sys3(SYS_mknod, (long)path, (long)mode, (long)((major << 8) | minor));
}
static long open_rw(const char* path, int flags) { return sys3(SYS_open, (long)path, flags, 0644); }
static void close_fd(long fd) { sys3(SYS_close, fd, 0, 0); }

/* The backing file, filled with the pattern. */
static long make_backing(const char* path, unsigned size) {
  long fd = open_rw(path, O_RDWR | O_CREAT);
  for (unsigned i = 0; i < size; ++i) buf[i % sizeof buf] = pattern(i);
  for (unsigned done = 0; done < size; done += sizeof buf) {
    unsigned n = size - done < sizeof buf ? size - done : sizeof buf;
    for (unsigned i = 0; i < n; ++i) buf[i] = pattern(done + i);
    write_at(fd, done, buf, n);
  }
  return fd;
}

static int same_as_pattern(const unsigned char* p, unsigned from, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (p[i] != pattern(from + i)) return 0;
  return 1;
}

static void io_against_backing(long dev, long file) {
  unsigned long long bytes = 0;
  rt_expect_eq("size64", ioctl(dev, BLK_GET_BYTES64, (long)&bytes), 0);
  rt_expect_eq("size is whole sectors of the file", (long)bytes, DEV_SIZE);
  unsigned sectors = 0;
  ioctl(dev, BLK_GET_SECTORS32, (long)&sectors);
  rt_expect_eq("sectors32", (long)sectors, DEV_SIZE / 512);

  rt_expect_eq("read all", read_at(dev, 0, buf, sizeof buf), DEV_SIZE);
  rt_expect(same_as_pattern(buf, 0, DEV_SIZE), "device data is the file's", 0);

  static const struct {
    long off;
    int whence;
    long want;
  } seeks[] = {
      {0, SEEK_END, DEV_SIZE}, {1, SEEK_END, -EINVAL}, {-1, SEEK_SET, -EINVAL},
      {100, SEEK_SET, 100},    {28, SEEK_CUR, 128},    {0, 3, -EINVAL}, {0, 4, -EINVAL},
  };
  for (unsigned i = 0; i < sizeof seeks / sizeof seeks[0]; ++i)
    rt_expect_eq("lseek", seek(dev, seeks[i].off, seeks[i].whence), seeks[i].want);
  /* A vector of more segments than the kernel keeps on its stack. */
  struct {
    void* base;
    unsigned len;
  } vec[10];
  for (unsigned i = 0; i < 10; ++i) vec[i].base = buf + i * 512, vec[i].len = 512;
  seek(dev, 0, SEEK_SET);
  rt_expect_eq("readv of 10 segments", sys3(SYS_readv, dev, (long)vec, 10), 5120);
  rt_expect(same_as_pattern(buf, 0, 5120), "readv data", buf[0]);
  seek(dev, DEV_SIZE - 1024, SEEK_SET);
  rt_expect_eq("readv across the end", sys3(SYS_readv, dev, (long)vec, 10), 1024);
  rt_expect_eq("read at the end", read_at(dev, DEV_SIZE, buf, 10), 0);
  rt_expect_eq("read across the end", read_at(dev, DEV_SIZE - 100, buf, 512), 100);

  /* A write through the device reaches the file after fsync. */
  for (unsigned i = 0; i < 3000; ++i) buf[i] = (unsigned char)(i ^ 0x5A);
  rt_expect_eq("write", write_at(dev, 1000, buf, 3000), 3000);
  rt_expect_eq("fsync", sys3(SYS_fsync, dev, 0, 0), 0);
  read_at(file, 1000, back, 3000);
  rt_expect(!memcmp(back, buf, 3000), "written bytes in the file", 0);
  rt_expect_eq("write past the end", write_at(dev, DEV_SIZE, buf, 10), -28 /* ENOSPC */);

  /* A shared mapping of the device sees its data; stores reach the file. */
  unsigned char* map = (unsigned char*)rt_syscall(SYS_mips_mmap, 0, 8192, 3, 1, dev, 4096);
  rt_expect((unsigned long)map < 0xfffff000ul, "mmap", (long)map);
  if ((unsigned long)map < 0xfffff000ul) {
    rt_expect(same_as_pattern(map + 1000, 4096 + 1000, 100), "mapped data", map[1000]);
    memset(map + 8000, 0xC3, 100);
    rt_expect_eq("msync", sys3(SYS_msync, (long)map, 8192, 4 /* MS_SYNC */), 0);
    sys3(SYS_munmap, (long)map, 8192, 0);
    rt_expect_eq("fsync after the mapping", sys3(SYS_fsync, dev, 0, 0), 0);
    read_at(file, 4096 + 8000, back, 100);
    rt_expect(back[0] == 0xC3 && back[99] == 0xC3, "mapped store in the file", back[0]);
  }
}

/* The generic block ioctls on the loop device: a table of command,
 * argument, result and the value written back (checked when not -1). */
static void block_ioctls(long dev) {
  static unsigned long long range[2] = {4096, 1000};
  static unsigned value;
  static int bs_bad = 3000, bs_good = 1024, bs_page = 4096;
  static const struct {
    const char* what;
    unsigned cmd;
    long arg;
    long result;
    long long written;
  } cases[] = {
      {"set readahead", 0x20001262, 64, 0, -1},
      {"get readahead", 0x20001263, (long)&value, 0, 64},
      {"get readahead null", 0x20001263, 0, -EINVAL, -1},
      {"io min", 0x20001278, (long)&value, 0, 512},
      {"discard zeroes", 0x2000127C, (long)&value, 0, 0},
      {"logical block size", 0x20001268, (long)&value, 0, 512},
      {"trace setup", 0xC0481273, 0, -25 /* ENOTTY */, -1},
      {"geometry without getgeo", 0x00000301, (long)&value, -25, -1},
      {"block size 3000", 0x80041271, (long)&bs_bad, -EINVAL, -1},
      {"block size 1024", 0x80041271, (long)&bs_good, 0, -1},
      {"get block size", 0x40041270, (long)&value, 0, 1024},
      {"discard misaligned", 0x20001277, (long)range, -EINVAL, -1},
      {"unknown", 0x4C7F, 0, -EINVAL, -1},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    value = 0xdeadbeef;
    rt_expect_eq(cases[i].what, ioctl(dev, cases[i].cmd, cases[i].arg), cases[i].result);
    if (cases[i].written != -1) rt_expect_eq(cases[i].what, (long)value, (long)cases[i].written);
  }
  unsigned short rotational = 7;
  ioctl(dev, 0x2000127E, (long)&rotational);
  rt_expect_eq("rotational", rotational, 1);
  /* Discard needs write access and a range on the device. */
  long ro = open_rw("/loop0", O_RDONLY);
  range[0] = 0;
  range[1] = 512;
  rt_expect_eq("discard read-only", ioctl(ro, 0x20001277, (long)range), -EBADF);
  close_fd(ro);
  range[1] = (unsigned long long)DEV_SIZE + 512;
  rt_expect_eq("discard past the end", ioctl(dev, 0x20001277, (long)range), -EINVAL);
  ioctl(dev, 0x80041271, (long)&bs_page);
}

/* O_DIRECT moves whole sectors between the program's pages and the device;
 * misaligned offsets are refused. */
static void direct_io(long file) {
  long d = open_rw("/loop0", O_RDWR | 0x8000 /* O_DIRECT */);
  rt_expect(d >= 0, "open O_DIRECT", d);
  unsigned char* mem = (unsigned char*)rt_syscall(SYS_mips_mmap, 0, 8192, 3, 0x802, -1, 0);
  rt_expect_eq("direct read", read_at(d, 4096, mem, 8192), 8192);
  read_at(file, 4096, back, 8192);
  rt_expect(!memcmp(mem, back, 8192), "direct read data", mem[0]);
  rt_expect_eq("direct read across the end", read_at(d, DEV_SIZE - 1024, mem, 4096), 1024);
  memset(mem + 512, 0x3C, 1024);
  rt_expect_eq("direct write", write_at(d, 2048, mem + 512, 1024), 1024);
  read_at(file, 2048, back, 1024);
  rt_expect(back[0] == 0x3C && back[1023] == 0x3C, "direct write reached the file", back[0]);
  /* Two pages of the program's memory, the first entered at an offset, go
   * to the device as one request and reach the file whole. */
  for (unsigned i = 0; i < 7168; ++i) mem[512 + i] = (unsigned char)(i * 13 + (i >> 8));
  rt_expect_eq("direct write of two pages", write_at(d, 4096, mem + 512, 7168), 7168);
  read_at(file, 4096, back, 7168);
  rt_expect(!memcmp(back, mem + 512, 7168), "both pages reached the file", back[0]);
  rt_expect_eq("misaligned offset", read_at(d, 100, mem, 512), -EINVAL);
  rt_expect_eq("misaligned buffer", read_at(d, 0, mem + 10, 512), -EINVAL);
  sys3(SYS_munmap, (long)mem, 8192, 0);
  close_fd(d);
  /* The cached view sees the direct write. */
  long c = open_rw("/loop0", O_RDONLY);
  read_at(c, 2048, buf, 16);
  rt_expect(buf[0] == 0x3C, "cached read after the direct write", buf[0]);
  close_fd(c);
}

static void status_records(long dev) {
  struct loop_info64 info;
  memset(&info, 0, sizeof info);
  rt_expect_eq("get status64", ioctl(dev, LOOP_GET_STATUS64, (long)&info), 0);
  rt_expect_eq("status number", info.number, 0);
  rt_expect_eq("status offset", (long)info.offset, 0);
  rt_expect_eq("get status64 null", ioctl(dev, LOOP_GET_STATUS64, 0), -EINVAL);

  /* An offset of one sector shifts the data and shrinks the device. */
  info.offset = 512;
  memcpy(info.file_name, "backing", 8);
  rt_expect_eq("set status64 offset", ioctl(dev, LOOP_SET_STATUS64, (long)&info), 0);
  unsigned long long bytes = 0;
  ioctl(dev, BLK_GET_BYTES64, (long)&bytes);
  rt_expect_eq("size after offset", (long)bytes, DEV_SIZE - 512);
  struct loop_info_old old;
  rt_expect_eq("get status old", ioctl(dev, LOOP_GET_STATUS, (long)&old), 0);
  rt_expect_eq("old offset", old.offset, 512);
  rt_expect(rt_streq(old.name, "backing"), "old name is the file name", old.name[0]);

  /* 3 GiB does not fit the old record's offset. */
  info.offset = 3ull << 30;
  rt_expect_eq("set status64 3 GiB", ioctl(dev, LOOP_SET_STATUS64, (long)&info), 0);
  rt_expect_eq("old status overflows", ioctl(dev, LOOP_GET_STATUS, (long)&old), -EOVERFLOW);
  rt_expect_eq("status64 still fine", ioctl(dev, LOOP_GET_STATUS64, (long)&info), 0);

  /* The old record sets too: back to offset 0. */
  memset(&old, 0, sizeof old);
  rt_expect_eq("set status old", ioctl(dev, LOOP_SET_STATUS, (long)&old), 0);
  ioctl(dev, LOOP_GET_STATUS64, (long)&info);
  rt_expect_eq("offset back to 0", (long)info.offset, 0);
  ioctl(dev, BLK_GET_BYTES64, (long)&bytes);
  rt_expect_eq("size back", (long)bytes, DEV_SIZE);
}

static void xor_transfer(long dev, long file) {
  struct loop_info64 info;
  ioctl(dev, LOOP_GET_STATUS64, (long)&info);
  info.encrypt_type = 1;
  info.encrypt_key_size = 0;
  rt_expect_eq("xor without key", ioctl(dev, LOOP_SET_STATUS64, (long)&info), -EINVAL);
  info.encrypt_key_size = 3;
  memcpy(info.encrypt_key, "key", 3);
  rt_expect_eq("xor with key", ioctl(dev, LOOP_SET_STATUS64, (long)&info), 0);
  /* Cached pages of the plain data would hide the transfer. */
  ioctl(dev, 0x20001261 /* flush buffers */, 0);
  read_at(dev, 512, buf, 1024);
  read_at(file, 512, back, 1024);
  int ok = 1;
  for (unsigned i = 0; i < 1024; ++i)
    if (buf[i] != (unsigned char)(back[i] ^ "key"[(i % 512) % 3])) ok = 0;
  rt_expect(ok, "xor read", buf[0]);
  info.encrypt_type = 0;
  info.encrypt_key_size = 0;
  rt_expect_eq("xor off", ioctl(dev, LOOP_SET_STATUS64, (long)&info), 0);
  ioctl(dev, 0x20001261, 0);
}

/* A backing file that grows shows its new size after SET_CAPACITY. */
static void grown_backing(long dev, long file) {
  unsigned long long before = 0, after = 0;
  ioctl(dev, BLK_GET_BYTES64, (long)&before);
  write_at(file, FILE_SIZE + 2048, buf, 512);
  rt_expect_eq("set capacity", ioctl(dev, LOOP_SET_CAPACITY, 0), 0);
  ioctl(dev, BLK_GET_BYTES64, (long)&after);
  rt_expect_eq("grown size", (long)after, (FILE_SIZE + 2048 + 512) / 512 * 512);
  sys3(SYS_ftruncate, file, FILE_SIZE, 0);
  ioctl(dev, LOOP_SET_CAPACITY, 0);
  ioctl(dev, BLK_GET_BYTES64, (long)&after);
  rt_expect_eq("size back", (long)after, (long)before);
}

static void bad_bindings(long dev, long file) {
  rt_expect_eq("bind twice", ioctl(dev, LOOP_SET_FD, file), -EBUSY);
  node("/loop1", S_IFBLK | 0600, 7, 1);
  node("/loop2", S_IFBLK | 0600, 7, 2);
  long l1 = open_rw("/loop1", O_RDWR), l2 = open_rw("/loop2", O_RDWR);
  rt_expect_eq("bind bad fd", ioctl(l1, LOOP_SET_FD, 99), -EBADF);
  rt_expect_eq("bind to itself", ioctl(l1, LOOP_SET_FD, l1), -EBUSY);
  rt_expect_eq("bind to an unbound loop", ioctl(l1, LOOP_SET_FD, l2), -EINVAL);
  rt_expect_eq("bind a chain back", ioctl(l1, LOOP_SET_FD, dev), 0);
  rt_expect_eq("loop0 onto loop1 on loop0", ioctl(dev, LOOP_CLR_FD, 0) == 0 ? ioctl(dev, LOOP_SET_FD, l1) : -1, -EBUSY);
  rt_expect_eq("clear unbound", ioctl(l2, LOOP_CLR_FD, 0), -ENXIO);
  rt_expect_eq("status unbound", ioctl(l2, LOOP_GET_STATUS64, (long)buf), -ENXIO);
  ioctl(l1, LOOP_CLR_FD, 0);
  close_fd(l1);
  close_fd(l2);
}

/* Exclusive opens: a second exclusive opener is refused. */
static void exclusive_opens(void) {
  long a = open_rw("/loop0", O_RDWR | O_EXCL);
  rt_expect(a >= 0, "exclusive open", a);
  rt_expect_eq("second exclusive open", open_rw("/loop0", O_RDWR | O_EXCL), -EBUSY);
  long plain = open_rw("/loop0", O_RDWR);
  rt_expect(plain >= 0, "plain open beside it", plain);
  close_fd(plain);
  close_fd(a);
  long b = open_rw("/loop0", O_RDWR | O_EXCL);
  rt_expect(b >= 0, "exclusive open after close", b);
  close_fd(b);
}

/* Clearing while another opener holds the device unbinds at the last close. */
static void autoclear(long file) {
  long a = open_rw("/loop0", O_RDWR), b = open_rw("/loop0", O_RDWR);
  rt_expect_eq("bind", ioctl(a, LOOP_SET_FD, file), 0);
  rt_expect_eq("clear while open twice", ioctl(a, LOOP_CLR_FD, 0), 0);
  rt_expect_eq("still bound", read_at(b, 0, buf, 512), 512);
  struct loop_info64 info;
  ioctl(a, LOOP_GET_STATUS64, (long)&info);
  rt_expect_eq("autoclear set", (long)(info.flags & LO_FLAGS_AUTOCLEAR), LO_FLAGS_AUTOCLEAR);
  close_fd(a);
  close_fd(b);
  long c = open_rw("/loop0", O_RDWR);
  rt_expect_eq("unbound at the last close", ioctl(c, LOOP_GET_STATUS64, (long)&info), -ENXIO);
  close_fd(c);
}

/* A file opened read-only gives a read-only device. */
static void read_only_binding(void) {
  long ro = open_rw("/backing", O_RDONLY);
  long dev = open_rw("/loop0", O_RDWR);
  rt_expect_eq("bind read-only", ioctl(dev, LOOP_SET_FD, ro), 0);
  int flag = 0;
  ioctl(dev, BLK_GET_RO, (long)&flag);
  rt_expect_eq("read-only flag", flag, 1);
  write_at(dev, 0, buf, 512);
  rt_expect_eq("write fails at fsync", sys3(SYS_fsync, dev, 0, 0), -EIO);
  /* CHANGE_FD: only to a file of the same size. */
  long other = make_backing("/other", FILE_SIZE);
  long small = make_backing("/small", 2048);
  rt_expect_eq("change to another size", ioctl(dev, LOOP_CHANGE_FD, small), -EINVAL);
  rt_expect_eq("change fd", ioctl(dev, LOOP_CHANGE_FD, other), 0);
  rt_expect_eq("clear", ioctl(dev, LOOP_CLR_FD, 0), 0);
  rt_expect_eq("change unbound", ioctl(dev, LOOP_CHANGE_FD, other), -ENXIO);
  close_fd(dev);
  close_fd(ro);
  close_fd(other);
  close_fd(small);
}

/* The backing file shrinks below a bound page: the bytes still there are
 * read, only the rest of the page is zero. */
static void shrunk_backing(void) {
  long file = make_backing("/shrink", 8192);
  long dev = open_rw("/loop0", O_RDWR);
  ioctl(dev, LOOP_SET_FD, file);
  sys3(SYS_ftruncate, file, 4096 + 100, 0);
  rt_expect_eq("read shrunk", read_at(dev, 4096, buf, 4096), 4096);
  rt_expect(same_as_pattern(buf, 4096, 100), "bytes before the file end kept", buf[0]);
  int zero = 1;
  for (unsigned i = 100; i < 4096; ++i)
    if (buf[i]) zero = 0;
  rt_expect(zero, "rest zero", 0);
  ioctl(dev, LOOP_CLR_FD, 0);
  close_fd(dev);
  close_fd(file);
}

static void control_device(void) {
  node("/loop-control", S_IFCHR | 0600, 10, 237);
  long ctl = open_rw("/loop-control", O_RDWR);
  rt_expect(ctl >= 0, "open loop-control", ctl);
  long free1 = ioctl(ctl, LOOP_CTL_GET_FREE, 0);
  rt_expect_eq("get free", free1, 0);
  rt_expect_eq("get free again", ioctl(ctl, LOOP_CTL_GET_FREE, 0), free1);
  rt_expect_eq("add 12", ioctl(ctl, LOOP_CTL_ADD, 12), 12);
  rt_expect_eq("add 12 again", ioctl(ctl, LOOP_CTL_ADD, 12), -EEXIST);
  node("/loop12", S_IFBLK | 0600, 7, 12);
  long l12 = open_rw("/loop12", O_RDWR);
  rt_expect_eq("remove open", ioctl(ctl, LOOP_CTL_REMOVE, 12), -EBUSY);
  close_fd(l12);
  rt_expect_eq("remove 12", ioctl(ctl, LOOP_CTL_REMOVE, 12), 12);
  rt_expect_eq("remove 12 again", ioctl(ctl, LOOP_CTL_REMOVE, 12), -ENODEV);
  rt_expect_eq("unknown control", ioctl(ctl, 0x4C8F, 0), -ENOSYS);
  /* A node of a device that does not exist creates it when opened. */
  node("/loop20", S_IFBLK | 0600, 7, 20);
  long l20 = open_rw("/loop20", O_RDWR);
  rt_expect(l20 >= 0, "open creates loop20", l20);
  close_fd(l20);
  rt_expect_eq("add existing 20", ioctl(ctl, LOOP_CTL_ADD, 20), -EEXIST);
  rt_expect_eq("remove 20", ioctl(ctl, LOOP_CTL_REMOVE, 20), 20);
  close_fd(ctl);
}

int main(void) {
  long file = make_backing("/backing", FILE_SIZE);
  node("/loop0", S_IFBLK | 0600, 7, 0);
  long dev = open_rw("/loop0", O_RDWR);
  rt_expect(dev >= 0, "open loop0", dev);
  rt_expect_eq("read unbound", read_at(dev, 0, buf, 512), 0);
  rt_expect_eq("bind", ioctl(dev, LOOP_SET_FD, file), 0);
  io_against_backing(dev, file);
  block_ioctls(dev);
  direct_io(file);
  status_records(dev);
  xor_transfer(dev, file);
  grown_backing(dev, file);
  bad_bindings(dev, file);
  close_fd(dev);
  exclusive_opens();
  autoclear(file);
  read_only_binding();
  shrunk_backing();
  control_device();
  close_fd(file);
  if (!rt_failures) rt_puts("ok\n");
  return rt_failures;
}
