// fallocate through the system call: a MIPS program preallocates, writes
// into preallocated space (small unwritten extents turn written whole,
// zeroed) and punches holes on extent-mapped volumes (with
// and without a journal, file data ordered, written back or journalled,
// 1 KiB and 4 KiB blocks) and on block-mapped ones,
// checking every file against a model, also after a fresh mount. The
// volumes are saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

KTEST(ext4_range, fallocate_and_punch_hole_through_the_system_call) {
  static const struct {
    const char* image;
    const char* type;
    const char* mode;
    const char* options;
    const char* saved;
  } cases[] = {{"ext4_1k.img", "ext4", "extents", "", "ext4_1k-falloc-rw.img"},
               {"ext4_1k.img", "ext4", "extents", "data=writeback", "ext4_1k-falloc-writeback-rw.img"},
               {"ext4_1k.img", "ext4", "extents", "data=journal", "ext4_1k-falloc-journal-rw.img"},
               {"ext4_4k.img", "ext4", "extents", "", "ext4_4k-falloc-rw.img"},
               {"ext4_1k_nj.img", "ext4", "extents", "", "ext4_1k_nj-falloc-rw.img"},
               {"ext2_1k.img", "ext2", "blockmap", "", "ext2_1k-falloc-rw.img"},
               {"ext3_1k.img", "ext3", "blockmap", "", "ext3_1k-falloc-rw.img"}};
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    ktest::program_run run(env, "ext4_falloc", "240", c.type, c.mode, c.options);
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    if (run.status) KEXPECT_STREQ(run.output(), "");
    // What an unmount left on the media, not in the disk's cache.
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

}  // namespace
}  // namespace zelvo
