// Read-write mounts of volumes without a journal: a MIPS program's
// workload (create, write, append, overwrite, truncate, link, symlink,
// rename, unlink, rmdir, fsync) on ext2 and ext4 variants, checked by the
// program after a fresh mount. The volumes are saved for e2fsck (the CTest
// check "ext4-fsck") when ZELVO_KTEST_OUT names a directory.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/printk.h>

#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_image;

struct rw_run {
  ktest::exec_env env;
  int status = -1;
  ktest::cached_disk& disk;
  rw_run(ktest::cached_disk& d, const char* type, const char* mode) : disk(d) {
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    ktest::program_run run(env, "ext4_rw", "240", type, mode);
    // Errors the volume reported, in the test report.
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    status = run.ended ? run.status : -1;
    // The failed checks, one line each, in the test report.
    if (status) KEXPECT_STREQ(run.output(), "");
  }
};

KTEST(ext4_rw, workloads_on_volumes_without_a_journal) {
  static const struct {
    const char* image;
    const char* type;
  } cases[] = {{"ext2_1k.img", "ext2"}, {"ext4_4k.img", "ext4"}, {"ext4_2k_meta.img", "ext4"},
               {"ext4_1k_nj.img", "ext4"}};
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::ext4_up();
    ktest::cached_disk disk(img.size / SECTOR_SIZE, 240, "e4d");
    disk.load(img.bytes, img.size);
    disk.add();
    {
      rw_run w(disk, c.type, "write");
      KEXPECT_EQ(w.status, 0);
    }
    {
      rw_run v(disk, c.type, "verify");
      KEXPECT_EQ(v.status, 0);
    }
    char saved[64];
    strlcpy(saved, c.image, sizeof saved);
    saved[strlen(saved) - 4] = 0;  // without ".img"
    strlcat(saved, "-rw.img", sizeof saved);
    zs_ktest_save_file(saved, disk.rd.data, img.size);
  }
}

KTEST(ext4_rw, volumes_with_a_journal_mount_read_only_only) {
  ext4_image img("ext4_1k.img");
  u64 mark = ktest::log_mark();
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KEXPECT(!m.mounted());
  if (!m.mounted()) KEXPECT_EQ(PTR_ERR(m.mnt), -EROFS);
  KEXPECT(strstr(ktest::log_since(mark), "read-write mounts of volumes with a journal") != nullptr);
}

}  // namespace
}  // namespace zelvo
