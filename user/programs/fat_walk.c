/* Mounts the disk of major 8 and the given minor and prints the mounted
 * FAT tree, in the form tools/fat/list_tree.sh prints the tree the image
 * was made from:
 *   path type mtime [size cksum | -]
 * depth first, the names of each directory in byte order.
 *   fat_walk MINOR FSTYPE [OPTIONS]
 * A refused mount prints "mount: ERRNO" and ends with status 2; failed
 * steps print a FAIL line each and are counted in the exit status. */
#include "mount_walk.h"

static int walk_skips(unsigned rel_len, const char* name) {
  (void)rel_len, (void)name;
  return 0;
}

static void walk_put_attrs(unsigned type, const struct stat64* st) {
  put(type == S_IFDIR ? " d " : " f ");
  rt_puti(st->st_mtime);
  put(" ");
}

int main(int argc, char** argv) { return mount_walk_main(argc, argv); }
