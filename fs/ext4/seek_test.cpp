// SEEK_DATA and SEEK_HOLE through the system call: a MIPS program seeks
// through files with holes, data at both ends, nothing but hole, data far
// out and preallocated space partly written, while blocks are delayed,
// after fsync and after a fresh mount, on extent-mapped volumes (1 KiB and
// 4 KiB blocks, with and without delayed allocation) and a block-mapped
// one. The volumes are saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "../ktest_vfs.h"
#include "../sysfs/ktest_sysfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

KTEST(ext4_seek, data_and_holes_through_the_system_call) {
  static const struct {
    const char* image;
    const char* type;
    const char* mode;
    const char* options;
    const char* saved;
  } cases[] = {{"ext4_1k.img", "ext4", "extents", "", "ext4_1k-seek-rw.img"},
               {"ext4_1k.img", "ext4", "extents", "nodelalloc", "ext4_1k-seek-nodelalloc-rw.img"},
               {"ext4_4k.img", "ext4", "extents", "", "ext4_4k-seek-rw.img"},
               {"ext2_1k.img", "ext2", "blockmap", "", "ext2_1k-seek-rw.img"}};
  // sysfs and /sys/fs, as start-up makes them: the program tunes the
  // volume through /sys/fs/ext4.
  ktest::sysfs_test_mnt();
  if (!fs_kobj) fs_kobj = kobject_create_and_add("fs", nullptr);
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    ktest::program_run run(env, "ext4_seek", "240", c.type, c.mode, c.options);
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    if (run.status) KEXPECT_STREQ(run.output(), "");
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

}  // namespace
}  // namespace zelvo
