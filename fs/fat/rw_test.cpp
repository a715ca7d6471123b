// Read-write mounts: a MIPS program's workload (long and code-page names,
// fragmented files, a directory of several clusters, renames, deletions,
// truncation and growth) on FAT12, FAT16 and FAT32 volumes, checked by the
// program after a fresh mount. The volumes and their listings are saved
// for fsck.fat and mtools (the CTest check "fat-fsck") when ZELVO_KTEST_OUT
// names a directory.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>

#include "ktest_fat.h"

namespace zelvo {
namespace {

using ktest::fat_disk;
using ktest::fat_program;

constexpr const char* options = "utf8,tz=UTC";

void run_checked(const char* mode) {
  u64 mark = ktest::log_mark();
  fat_program run("fat_rw", "240", mode, options);
  KEXPECT_EQ(run.status, 0);
  if (run.status) KEXPECT_STREQ(run.output, "");
  // Errors the volume reported, in the test report.
  const char* errors = strstr(ktest::log_since(mark), "FAT-fs (");
  if (errors) KEXPECT_STREQ(errors, "");
}

KTEST(fat_rw, workloads_read_back_after_a_fresh_mount) {
  // Volumes mtools filled, and empty ones whose names are all the kernel's
  // (the listing mtools must agree with is saved for those).
  static const char* const images[] = {"fat12_s4",    "fat12_1fat",  "fat16_s1",   "fat32_s1",
                                       "fat32_4k",    "fat12_empty", "fat16_empty", "fat32_empty"};
  for (const char* name : images) {
    char file[48];
    snprintf(file, sizeof file, "%s.zsp", name);
    fat_disk d(file);
    KASSERT(d.ok());
    d.add();
    run_checked("write");
    run_checked("verify");
    if (strstr(name, "_empty")) {
      // What the volume holds now, for mtools to agree with.
      fat_program walk("fat_walk", "240", "vfat", options);
      KEXPECT_EQ(walk.status, 0);
      snprintf(file, sizeof file, "%s-rw.walk", name);
      zs_ktest_save_file(file, reinterpret_cast<const u8*>(walk.output), static_cast<u32>(strlen(walk.output)));
    }
    snprintf(file, sizeof file, "%s-rw.zsp", name);
    d.disk->save(file);
  }
}

}  // namespace
}  // namespace zelvo
