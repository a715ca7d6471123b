/* Binds a disk image of the program's root to a loop device read-only and
 * switches partition scanning on, so that the kernel reads the image's
 * partition table; the device stays bound when the program ends.
 *   blk_scan IMAGE MINOR
 *   blk_scan -clear MINOR    unbinds the device again
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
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
  long img = rt_sys3(SYS_open, (long)image, O_RDONLY, 0);
  long dev = rt_sys3(SYS_open, (long)node, O_RDONLY, 0);
  rt_expect(img >= 0 && dev >= 0, "open", img < 0 ? img : dev);
  rt_expect_eq("bind", rt_sys3(SYS_ioctl, dev, LOOP_SET_FD, img), 0);
  struct loop_info64 info;
  rt_expect_eq("status", rt_sys3(SYS_ioctl, dev, LOOP_GET_STATUS64, (long)&info), 0);
  info.flags |= LO_FLAGS_PARTSCAN;
  rt_expect_eq("partition scanning on", rt_sys3(SYS_ioctl, dev, LOOP_SET_STATUS64, (long)&info), 0);
  return rt_failures;
}
