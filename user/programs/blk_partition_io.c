/* A partition of a bound loop device as a program uses it: its data is the
 * disk's from the partition start, its size is its own, O_DIRECT moves
 * whole sectors of it, it cannot be rescanned, and partition control on the
 * whole disk adds, refuses and deletes partitions.
 *   blk_partition_io DISK_MINOR PART_MAJOR PART_MINOR START SIZE
 * (numbers in decimal; START and SIZE in 512-byte sectors).
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>
#include <aio_user.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_DIRECT 0x8000
#define EFAULT 14
#define S_IFBLK 0060000
#define EBUSY 16
#define EINVAL 22
#define ENXIO 6
#define BLK_REREAD 0x2000125F
#define BLK_SECTORS32 0x20001260
#define BLK_PG 0x20001269

struct blkpg_part {
  long long start, length;
  int pno;
  char devname[64], volname[64];
  char pad[4];
};
struct blkpg_request {
  int op, flags, datalen;
  void* data;
};

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static long blkpg(long fd, int op, int pno, long long start, long long length) {
  struct blkpg_part p;
  memset(&p, 0, sizeof p);
  p.start = start;
  p.length = length;
  p.pno = pno;
  struct blkpg_request r = {op, 0, sizeof p, &p};
  return rt_sys3(SYS_ioctl, fd, BLK_PG, (long)&r);
}

static unsigned char whole[512], part[512];

/* One asynchronous request (0 read, 1 write) waited for; its result. */
static long long async_io(unsigned ctx, int opcode, long fd, void* buf, unsigned len, long long offset) {
  struct iocb cb;
  memset(&cb, 0, sizeof cb);
  cb.opcode = (unsigned short)opcode;
  cb.fd = (unsigned)fd;
  cb.buf = (unsigned long)buf;
  cb.nbytes = len;
  cb.offset = offset;
  struct iocb* list[1] = {&cb};
  long n = rt_sys3(SYS_io_submit, ctx, 1, (long)list);
  if (n != 1) return n;
  struct io_event ev;
  n = rt_syscall(SYS_io_getevents, ctx, 1, 1, (long)&ev, 0, 0);
  return n == 1 ? ev.res : n;
}

static long at(long nr, long fd, long long offset, void* buf, long len) {
  rt_sys3(SYS_lseek, fd, (long)offset, 0);
  return rt_sys3(nr, fd, (long)buf, len);
}

static int all_bytes(const unsigned char* p, unsigned char value, long len) {
  for (long i = 0; i < len; ++i)
    if (p[i] != value) return 0;
  return 1;
}

/* O_DIRECT on the partition, checked through O_DIRECT on the whole disk
 * (whose page cache would not see the partition's direct writes). A write
 * whose buffer ends halfway writes zeros, never stale data, into the blocks
 * it had mapped, and fails with the fault. */
static void direct_io(unsigned start, unsigned size) {
  long d = rt_sys3(SYS_open, (long)"/part", O_RDWR | O_DIRECT, 0);
  long disk = rt_sys3(SYS_open, (long)"/disk", O_RDONLY | O_DIRECT, 0);
  rt_expect(d >= 0 && disk >= 0, "open O_DIRECT", d < 0 ? d : disk);
  unsigned char* mem = (unsigned char*)rt_syscall(SYS_mips_mmap, 0, 4 * 4096, 3, 0x802, -1, 0);
  unsigned char* check = mem + 2 * 4096;
  long long base = (long long)start * 512;
  rt_expect_eq("direct read", at(SYS_read, d, 512, mem, 1536), 1536);
  at(SYS_read, disk, base + 512, check, 1536);
  rt_expect(!memcmp(mem, check, 1536), "direct read is the disk's", mem[0]);
  rt_expect_eq("misaligned offset", at(SYS_read, d, 100, mem, 512), -EINVAL);
  rt_expect_eq("misaligned buffer", at(SYS_read, d, 0, mem + 10, 512), -EINVAL);
  rt_expect_eq("misaligned length", at(SYS_read, d, 0, mem, 100), -EINVAL);
  rt_expect_eq("across the partition end", at(SYS_read, d, (long long)size * 512 - 512, mem, 1024), 512);
  rt_expect_eq("at the partition end", at(SYS_read, d, (long long)size * 512, mem, 512), 0);

  memset(mem, 0x5A, 2 * 4096);
  rt_expect_eq("direct write", at(SYS_write, d, 4096, mem, 2 * 4096), 2 * 4096);
  at(SYS_read, disk, base + 4096, check, 2 * 4096);
  rt_expect(all_bytes(check, 0x5A, 2 * 4096), "direct write reached the disk", check[0]);
  memset(mem, 0x6B, 4096);
  rt_sys3(SYS_munmap, (long)(mem + 4096), 4096, 0);
  rt_expect_eq("write from a buffer that ends halfway", at(SYS_write, d, 4096, mem, 2 * 4096), -EFAULT);
  at(SYS_read, disk, base + 4096, check, 2 * 4096);
  rt_expect(all_bytes(check, 0x6B, 4096), "the buffer's page written", check[0]);
  rt_expect(all_bytes(check + 4096, 0, 4096), "zeros after it", check[4096]);

  /* Asynchronous requests complete through the event ring. */
  unsigned ctx = 0;
  rt_expect_eq("io_setup", rt_sys3(SYS_io_setup, 4, (long)&ctx, 0), 0);
  rt_expect_eq("async direct read", (long)async_io(ctx, 0, d, check, 2 * 4096, 4096), 2 * 4096);
  rt_expect(all_bytes(check, 0x6B, 4096) && all_bytes(check + 4096, 0, 4096), "async read data", check[0]);
  memset(mem, 0x7C, 4096);
  rt_expect_eq("async direct write", (long)async_io(ctx, 1, d, mem, 4096, 3 * 4096), 4096);
  at(SYS_read, disk, base + 3 * 4096, check, 4096);
  rt_expect(all_bytes(check, 0x7C, 4096), "async write reached the disk", check[0]);
  rt_sys3(SYS_io_destroy, ctx, 0, 0);
  rt_sys3(SYS_munmap, (long)mem, 4 * 4096, 0);
  rt_sys3(SYS_close, disk, 0, 0);
  rt_sys3(SYS_close, d, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 6) return 100;
  unsigned disk_minor = num(argv[1]), major = num(argv[2]), minor = num(argv[3]);
  unsigned start = num(argv[4]), size = num(argv[5]);
  rt_sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)((7u << 8) | disk_minor));
  rt_sys3(SYS_mknod, (long)"/part", S_IFBLK | 0600,
          (long)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12)));
  long disk = rt_sys3(SYS_open, (long)"/disk", O_RDONLY, 0);
  long p = rt_sys3(SYS_open, (long)"/part", O_RDONLY, 0);
  rt_expect(disk >= 0 && p >= 0, "open", disk < 0 ? disk : p);

  unsigned sectors = 0;
  rt_expect_eq("partition size", rt_sys3(SYS_ioctl, p, BLK_SECTORS32, (long)&sectors), 0);
  rt_expect_eq("size in sectors", sectors, size);
  rt_sys3(SYS_lseek, disk, (long)start * 512 + 512 * (size > 1), 0);
  rt_sys3(SYS_read, disk, (long)whole, 512);
  rt_sys3(SYS_lseek, p, 512 * (size > 1), 0);
  rt_expect_eq("read partition", rt_sys3(SYS_read, p, (long)part, 512), 512);
  rt_expect(!memcmp(whole, part, 512), "partition data is the disk's", part[0]);
  rt_expect_eq("read at the partition end", rt_sys3(SYS_lseek, p, (long)size * 512, 0), (long)size * 512);
  rt_expect_eq("nothing past it", rt_sys3(SYS_read, p, (long)part, 512), 0);
  if (size >= 24) direct_io(start, size);
  rt_expect_eq("rescan a partition", rt_sys3(SYS_ioctl, p, BLK_REREAD, 0), -EINVAL);
  rt_expect_eq("rescan while a partition is open", rt_sys3(SYS_ioctl, disk, BLK_REREAD, 0), -EBUSY);

  /* Partition control: overlaps are busy, ranges off the disk invalid. */
  unsigned long long bytes = 0;
  rt_sys3(SYS_ioctl, disk, 0x40041272, (long)&bytes);
  long long end = (long long)bytes;
  rt_expect_eq("add overlapping", blkpg(disk, 1, 40, (long long)start * 512, 512), -EBUSY);
  rt_expect_eq("add negative start", blkpg(disk, 1, 40, -512, 1024), -EINVAL);
  rt_expect_eq("add negative length", blkpg(disk, 1, 40, end - 1024, -512), -EINVAL);
  rt_expect_eq("add past the end", blkpg(disk, 1, 40, end - 512, 1024), -EINVAL);
  rt_expect_eq("add number 0", blkpg(disk, 1, 0, end - 512, 512), -EINVAL);
  rt_expect_eq("add last sector", blkpg(disk, 1, 40, end - 512, 512), 0);
  rt_expect_eq("add it again", blkpg(disk, 1, 40, end - 512, 512), -EBUSY);
  rt_expect_eq("resize past the end", blkpg(disk, 3, 40, end - 512, 1024), -EINVAL);
  rt_expect_eq("delete open partition", blkpg(disk, 2, (int)0, 0, 0), -EINVAL);
  rt_expect_eq("delete added", blkpg(disk, 2, 40, 0, 0), 0);
  rt_expect_eq("delete missing", blkpg(disk, 2, 40, 0, 0), -ENXIO);
  rt_expect_eq("control on a partition", blkpg(p, 1, 41, end - 512, 512), -EINVAL);
  rt_sys3(SYS_close, p, 0, 0);
  rt_sys3(SYS_close, disk, 0, 0);
  return rt_failures;
}
