/* Growing a mounted ext4 volume as resize2fs does, on the disk of major 8
 * and the given minor, which is larger than the volume on it:
 *   ext4_resize MINOR MODE DEVICE_BLOCKS
 * MODE:
 *   grow  fill up the last group (EXT4_IOC_GROUP_EXTEND), then grow to
 *         the whole device (EXT4_IOC_RESIZE_FS)
 *   add   the same, with one group laid out here added in between
 *         (EXT4_IOC_GROUP_ADD), after requests it must refuse
 * Refused requests are checked first. statfs must show the new size, the
 * superblock the new block count, and files written into the new space
 * must read back after a fresh mount. Each failed check prints a FAIL
 * line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define EPERM 1
#define EINVAL 22
#define ENOSPC 28
#define IOC_GROUP_EXTEND 0x80046607
#define IOC_GROUP_ADD 0x80286608
#define IOC_RESIZE_FS 0x80086610

#define BIG (3u << 20)  /* bytes of the file that needs the new space */
#define NDIRS 12
#define NFILES 8 /* per directory: with the directories, more inodes than the old groups had */

struct group_input {
  unsigned group, pad;
  unsigned long long block_bitmap, inode_bitmap, inode_table;
  unsigned blocks_count;
  unsigned short reserved_blocks, unused;
};

static unsigned char buf[16384];
static unsigned char super[1024];
static unsigned bs, bpg, itb, first_data;

static unsigned le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }

/* The superblock as the device holds it now. */
static unsigned read_super(void) {
  long fd = rt_sys3(SYS_open, (long)"/disk", O_RDONLY, 0);
  rt_expect(fd >= 0, "open /disk", fd);
  rt_sys3(SYS_lseek, fd, 1024, 0);
  rt_expect_eq("read superblock", rt_sys3(SYS_read, fd, (long)super, 1024), 1024);
  rt_sys3(SYS_close, fd, 0, 0);
  bs = 1024u << le32(super + 0x18);
  bpg = le32(super + 0x20);
  itb = le32(super + 0x28) * (super[0x58] | super[0x59] << 8) / bs;
  first_data = le32(super + 0x14);
  return le32(super + 0x04);
}

/* Blocks and free blocks as statfs64 reports them. */
static void fs_blocks(unsigned long long* blocks, unsigned long long* bfree) {
  unsigned st[24];
  rt_expect_eq("statfs64", rt_sys3(SYS_statfs64, (long)"/mnt", 96, (long)st), 0);
  *blocks = st[4] | (unsigned long long)st[5] << 32;
  *bfree = st[6] | (unsigned long long)st[7] << 32;
}

static long ioctl_(unsigned cmd, void* arg) {
  long fd = rt_sys3(SYS_open, (long)"/mnt", O_RDONLY, 0);
  long r = rt_sys3(SYS_ioctl, fd, cmd, (long)arg);
  rt_sys3(SYS_close, fd, 0, 0);
  return r;
}

static long resize_to(unsigned long long blocks) { return ioctl_(IOC_RESIZE_FS, &blocks); }

static unsigned char gen(unsigned n, unsigned i) { return (unsigned char)(i * 13 + n * 7 + (i >> 10) + 1); }

static void write_file(const char* path, unsigned n, unsigned size) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect(fd >= 0, path, fd);
  for (unsigned done = 0; done < size;) {
    unsigned chunk = size - done < sizeof buf ? size - done : sizeof buf;
    for (unsigned i = 0; i < chunk; ++i) buf[i] = gen(n, done + i);
    if (rt_sys3(SYS_write, fd, (long)buf, chunk) != chunk) {
      rt_expect(0, path, done);
      break;
    }
    done += chunk;
  }
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_sys3(SYS_close, fd, 0, 0);
}

static void verify_file(const char* path, unsigned n, unsigned size) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  rt_expect(fd >= 0, path, fd);
  unsigned bad = 0;
  for (unsigned done = 0; done < size && !bad;) {
    unsigned chunk = size - done < sizeof buf ? size - done : sizeof buf;
    if (rt_sys3(SYS_read, fd, (long)buf, chunk) != chunk) {
      bad = 1;
      break;
    }
    for (unsigned i = 0; i < chunk; ++i) bad += buf[i] != gen(n, done + i);
    done += chunk;
  }
  rt_expect(!bad, path, bad);
  rt_sys3(SYS_close, fd, 0, 0);
}

/* /mnt/dNN, or its file number file - 1. */
static void dir_path(char* out, unsigned n, unsigned file) {
  memcpy(out, "/mnt/d00", 9);
  out[6] = (char)('0' + n / 10);
  out[7] = (char)('0' + n % 10);
  if (file) {
    memcpy(out + 8, "/f0", 4);
    out[10] = (char)('0' + file - 1);
  }
}

/* Files in the new space: one too big for the old volume, and small ones
 * whose inodes the old groups could not hold. */
static void write_files(void) {
  char path[16];
  write_file("/mnt/big", 99, BIG);
  for (unsigned n = 0; n < NDIRS; ++n) {
    dir_path(path, n, 0);
    rt_expect_eq("mkdir", rt_sys3(SYS_mkdir, (long)path, 0755, 0), 0);
    for (unsigned f = 1; f <= NFILES; ++f) {
      dir_path(path, n, f);
      write_file(path, n * NFILES + f, 700 + f);
    }
  }
}

static void verify_files(void) {
  char path[16];
  verify_file("/mnt/big", 99, BIG);
  for (unsigned n = 0; n < NDIRS; ++n) {
    for (unsigned f = 1; f <= NFILES; ++f) {
      dir_path(path, n, f);
      verify_file(path, n * NFILES + f, 700 + f);
    }
  }
}

/* Group records the add-one-group request must refuse, then one it takes:
 * the group after the last, its bitmaps and inode table at its start. */
static void add_group(unsigned blocks) {
  unsigned group = (blocks - first_data) / bpg;
  unsigned long long start = blocks;
  struct group_input good = {group, 0, start, start + 1, start + 2, bpg, (unsigned short)(bpg / 20), 0};
  struct group_input in = good;
  in.group = group + 1;
  rt_expect_eq("add at a later group", ioctl_(IOC_GROUP_ADD, &in), -EINVAL);
  in = good;
  in.reserved_blocks = (unsigned short)(bpg / 5 + 1);
  rt_expect_eq("add with too many reserved blocks", ioctl_(IOC_GROUP_ADD, &in), -EINVAL);
  in = good;
  in.block_bitmap = start + 3;
  rt_expect_eq("add with the block bitmap in the inode table", ioctl_(IOC_GROUP_ADD, &in), -EINVAL);
  in = good;
  in.inode_bitmap = in.block_bitmap;
  rt_expect_eq("add with one block for both bitmaps", ioctl_(IOC_GROUP_ADD, &in), -EINVAL);
  in = good;
  in.inode_table = start + bpg - itb + 1;
  rt_expect_eq("add with the inode table past the group", ioctl_(IOC_GROUP_ADD, &in), -EINVAL);
  rt_expect_eq("add", ioctl_(IOC_GROUP_ADD, &good), 0);
  rt_expect_eq("blocks after the add", read_super(), blocks + bpg);
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  unsigned minor = 0, device_blocks = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  for (const char* p = argv[3]; *p; ++p) device_blocks = device_blocks * 10 + (unsigned)(*p - '0');
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/disk", 0060000 | 0600, (long)((8u << 8) | minor)), 0);
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  if (rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)"ext4", 0, 0, 0)) return 99;
  unsigned blocks = read_super();
  unsigned long long fs0, free0, fs1, free1;
  fs_blocks(&fs0, &free0);

  rt_expect_eq("shrink", resize_to(blocks - 1), -EINVAL);
  rt_expect_eq("same size", resize_to(blocks), 0);
  rt_expect_eq("beyond the device", resize_to((unsigned long long)device_blocks + 1), -ENOSPC);
  unsigned want = blocks + 5 * bpg;
  rt_expect_eq("extend past the last group", ioctl_(IOC_GROUP_EXTEND, &want), 0);
  blocks = read_super();
  rt_expect_eq("last group full", (blocks - first_data) % bpg, 0);
  rt_expect_eq("extend a full group", ioctl_(IOC_GROUP_EXTEND, &want), -EPERM);
  if (rt_streq(argv[2], "add")) {
    add_group(blocks);
    blocks += bpg;
  }
  rt_expect_eq("resize", resize_to(device_blocks), 0);
  rt_expect_eq("blocks after resize", read_super(), device_blocks);
  fs_blocks(&fs1, &free1);
  unsigned long long added = device_blocks - blocks;
  rt_expect(fs1 > fs0 + added * 3 / 4, "statfs blocks after resize", (long long)fs1);
  rt_expect(free1 > free0 + added * 3 / 4, "statfs free blocks after resize", (long long)free1);

  write_files();
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  if (rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)"ext4", 0, 0, 0)) return rt_failures + 1;
  unsigned long long fs2, free2;
  fs_blocks(&fs2, &free2);
  rt_expect_eq("statfs blocks after mount", (long)fs2, (long)fs1);
  verify_files();
  rt_expect_eq("umount again", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
