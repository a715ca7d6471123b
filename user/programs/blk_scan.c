/* Binds a disk image of the program's root to a loop device read-only (or
 * writable, with "rw": then a copy of it, since the image files serve only
 * reads) and switches partition scanning on, so that the kernel reads the
 * image's partition table; the device stays bound when the program ends.
 *   blk_scan IMAGE MINOR [rw]
 *   blk_scan -clear MINOR    unbinds the device again
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define S_IFBLK 0060000
#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01
#define LOOP_SET_STATUS64 0x4C04
#define LOOP_GET_STATUS64 0x4C05
#define LO_FLAGS_PARTSCAN 8

struct loop_info64 {
  unsigned long long device, inode, rdevice, offset, sizelimit;
  unsigned number, encrypt_type, encrypt_key_size, flags;
  unsigned char file_name[64], crypt_name[64], encrypt_key[32];
  unsigned long long init[2];
};

static char chunk[4096];

/* A writable copy of an image at NAME with ".rw" appended; its descriptor. */
static long writable_copy(long from, const char* name) {
  char copy[72];
  unsigned len = strlen(name);
  memcpy(copy, name, len);
  memcpy(copy + len, ".rw", 4);
  long to = rt_sys3(SYS_open, (long)copy, O_RDWR | O_CREAT, 0600);
  long n;
  while (to >= 0 && (n = rt_sys3(SYS_read, from, (long)chunk, sizeof chunk)) > 0)
    rt_expect_eq("copy", rt_sys3(SYS_write, to, (long)chunk, n), n);
  rt_sys3(SYS_close, from, 0, 0);
  return to;
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned minor = 0;
  for (const char* p = argv[2]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  char image[64] = "/";
  memcpy(image + 1, argv[1], strlen(argv[1]) + 1);
  char node[] = "/loopNN";
  node[5] = (char)('0' + minor / 10);
  node[6] = (char)('0' + minor % 10);
  rt_sys3(SYS_mknod, (long)node, S_IFBLK | 0600, (long)((7u << 8) | minor));
  if (rt_streq(argv[1], "-clear")) {
    long dev = rt_sys3(SYS_open, (long)node, O_RDONLY, 0);
    rt_expect_eq("clear", rt_sys3(SYS_ioctl, dev, LOOP_CLR_FD, 0), 0);
    return rt_failures;
  }
  int writable = argc > 3 && rt_streq(argv[3], "rw");
  long img = rt_sys3(SYS_open, (long)image, O_RDONLY, 0);
  if (writable && img >= 0) img = writable_copy(img, image);
  long dev = rt_sys3(SYS_open, (long)node, writable ? O_RDWR : O_RDONLY, 0);
  rt_expect(img >= 0 && dev >= 0, "open", img < 0 ? img : dev);
  rt_expect_eq("bind", rt_sys3(SYS_ioctl, dev, LOOP_SET_FD, img), 0);
  struct loop_info64 info;
  rt_expect_eq("status", rt_sys3(SYS_ioctl, dev, LOOP_GET_STATUS64, (long)&info), 0);
  info.flags |= LO_FLAGS_PARTSCAN;
  rt_expect_eq("partition scanning on", rt_sys3(SYS_ioctl, dev, LOOP_SET_STATUS64, (long)&info), 0);
  return rt_failures;
}
