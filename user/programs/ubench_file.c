/* Files in DIR (a tmpfs or the root file system), named NAME in the keys:
 * a 1 KB file created, written, closed and removed; then a 16 MB file
 * written sequentially in 64 KB writes and synced, and read back in 64 KB
 * reads (from the page cache, as the write left it).
 *   ubench_file quick|full DIR NAME */
#include "ubench_sys.h"

enum { SMALL = 1024, CHUNK = 64 * 1024, CHUNKS = 256 /* 16 MB */ };

static char buffer[CHUNK];

static void key_of(char* key, unsigned long cap, const char* what, const char* name) {
  unsigned long at = 0;
  ub_append(key, cap, &at, what);
  ub_append(key, cap, &at, "_");
  ub_append(key, cap, &at, name);
}

static void create_remove(const char* path, const char* key, ub_u64 reps) {
  ub_u64 t = ub_begin(key);
  for (ub_u64 i = 0; i < reps; ++i) {
    long fd = ub_check("create", ub_open(path, UB_O_WRONLY | UB_O_CREAT_TRUNC));
    if (ub_write((int)fd, buffer, SMALL) != SMALL) ub_fail("write 1 KB", -1);
    ub_check("close", ub_close((int)fd));
    ub_check("unlink", ub_unlink(path));
  }
  ub_end(key, t, reps, 0);
}

static void sequential_write(const char* path, const char* key, ub_u64 chunks) {
  ub_u64 t = ub_begin(key);
  long fd = ub_check("create", ub_open(path, UB_O_WRONLY | UB_O_CREAT_TRUNC));
  for (ub_u64 i = 0; i < chunks; ++i) {
    buffer[0] = (char)i;
    long n = ub_write((int)fd, buffer, CHUNK);
    if (n != CHUNK) ub_fail("sequential write", n);
  }
  ub_check("fsync", ub_fsync((int)fd));
  ub_check("close", ub_close((int)fd));
  ub_end(key, t, chunks, chunks * CHUNK);
}

static void sequential_read(const char* path, const char* key, ub_u64 chunks) {
  long fd = ub_check("open", ub_open(path, UB_O_RDONLY));
  ub_u64 t = ub_begin(key);
  for (ub_u64 i = 0; i < chunks; ++i) {
    long n = ub_read((int)fd, buffer, CHUNK);
    if (n != CHUNK || buffer[0] != (char)i) ub_fail("sequential read", n);
  }
  ub_end(key, t, chunks, chunks * CHUNK);
  ub_close((int)fd);
}

int main(int argc, char** argv) {
  if (argc < 4) ub_fail("usage: ubench_file quick|full DIR NAME", 2);
  char path[128], key[64];
  unsigned long at = 0;
  ub_append(path, sizeof path, &at, argv[2]);
  ub_append(path, sizeof path, &at, "/ubench_file");
  key_of(key, sizeof key, "create", argv[3]);
  create_remove(path, key, ub_reps(argc, argv, 2000));
  ub_u64 chunks = ub_reps(argc, argv, CHUNKS);
  key_of(key, sizeof key, "seqwrite", argv[3]);
  sequential_write(path, key, chunks);
  key_of(key, sizeof key, "seqread", argv[3]);
  sequential_read(path, key, chunks);
  ub_unlink(path);
  return 0;
}
