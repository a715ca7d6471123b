/* A partition of a bound loop device as a program uses it: its data is the
 * disk's from the partition start, its size is its own, it cannot be
 * rescanned, and partition control on the whole disk adds, refuses and
 * deletes partitions.
 *   blk_partition_io DISK_MINOR PART_MAJOR PART_MINOR START SIZE
 * (numbers in decimal; START and SIZE in 512-byte sectors).
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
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
