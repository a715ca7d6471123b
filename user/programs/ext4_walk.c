/* Mounts the disk of major 8 and the given minor and prints
 * the mounted tree, in the form tools/ext4/list_tree.sh prints the tree
 * the image was made from:
 *   path type mode links uid gid mtime [size cksum | target | -]
 * depth first, the names of each directory in byte order; the volume's own
 * /lost+found is left out.
 *   ext4_walk MINOR FSTYPE [OPTIONS]
 * A refused mount prints "mount: ERRNO" and ends with status 2; failed
 * steps print a FAIL line each and are counted in the exit status. */
#include "mount_walk.h"

static void put_octal(unsigned v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = (char)('0' + (v & 7));
    v >>= 3;
  } while (v);
  while (n) rt_write(&buf[--n], 1);
}

static int walk_skips(unsigned rel_len, const char* name) { return rel_len == 0 && rt_streq(name, "lost+found"); }

static void walk_put_attrs(unsigned type, const struct stat64* st) {
  put(type == S_IFDIR ? " d " : type == S_IFLNK ? " l " : type == S_IFIFO ? " p " : " f ");
  put_octal(st->st_mode & 07777);
  put(" ");
  rt_putu(st->st_nlink);
  put(" ");
  rt_putu(st->st_uid);
  put(" ");
  rt_putu(st->st_gid);
  put(" ");
  rt_puti(st->st_mtime);
  put(" ");
}

int main(int argc, char** argv) { return mount_walk_main(argc, argv); }
