/* Page faults: N pages of fresh anonymous memory touched once each, and a
 * file of N pages mapped shared and read a byte a page (its pages are in
 * the page cache, so each fault maps a cached page). Figures are per page.
 *   ubench_mem quick|full DIR */
#include "ubench_sys.h"

enum { PAGE = 4096, PAGES = 256, LEN = PAGES * PAGE };

static char page[PAGE];

static void anonymous(ub_u64 reps) {
  ub_u64 t = ub_begin("fault_anon");
  for (ub_u64 r = 0; r < reps; ++r) {
    char* p = (char*)ub_mmap(LEN, UB_MAP_PRIVATE_ANON, -1);
    if (ub_mmap_failed(p)) ub_fail("mmap anonymous", (long)p);
    for (int i = 0; i < PAGES; ++i) p[i * PAGE] = 1;
    ub_munmap(p, LEN);
  }
  ub_end("fault_anon", t, reps * PAGES, 0);
}

static void file_mapped(const char* path, ub_u64 reps) {
  long fd = ub_check(path, ub_open(path, UB_O_RDWR | UB_O_CREAT_TRUNC));
  for (int i = 0; i < PAGES; ++i) {
    page[0] = (char)i;
    if (ub_write((int)fd, page, PAGE) != PAGE) ub_fail("write the mapped file", -1);
  }
  volatile unsigned sum = 0;
  ub_u64 t = ub_begin("fault_file");
  for (ub_u64 r = 0; r < reps; ++r) {
    char* p = (char*)ub_mmap(LEN, UB_MAP_SHARED, (int)fd);
    if (ub_mmap_failed(p)) ub_fail("mmap file", (long)p);
    for (int i = 0; i < PAGES; ++i) sum += (unsigned char)p[i * PAGE];
    ub_munmap(p, LEN);
  }
  ub_end("fault_file", t, reps * PAGES, 0);
  ub_close((int)fd);
  ub_unlink(path);
  if (sum != (unsigned)(reps * (PAGES * (PAGES - 1) / 2))) ub_fail("mapped file read back wrong", (long)sum);
}

int main(int argc, char** argv) {
  if (argc < 3) ub_fail("usage: ubench_mem quick|full DIR", 2);
  char path[128];
  unsigned long at = 0;
  ub_append(path, sizeof path, &at, argv[2]);
  ub_append(path, sizeof path, &at, "/ubench_mapped");
  anonymous(ub_reps(argc, argv, 400));
  file_mapped(path, ub_reps(argc, argv, 400));
  return 0;
}
