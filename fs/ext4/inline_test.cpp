// Inline files and deep extent trees through the system call: a MIPS
// program reads the files mke2fs kept inside their inodes, writes, grows,
// truncates, preallocates, maps and removes them (in the three data modes
// and without delayed allocation), changes the names of directories kept
// inside their inodes until one turns into a block (also without
// metadata checksums), and truncates files whose extent trees
// are two levels deep, checking every file against a model, also after a
// fresh mount. The volumes are saved for e2fsck (the CTest check
// "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/slab.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

KTEST(ext4_inline, inline_files_and_deep_trees_through_the_system_call) {
  static const struct {
    const char* image;
    const char* mode;
    const char* options;
    const char* saved;
  } cases[] = {{"ext4_inline.img", "inline", "", "ext4_inline-rw.img"},
               {"ext4_inline.img", "inline", "nodelalloc", "ext4_inline-nodelalloc-rw.img"},
               {"ext4_inline.img", "inline", "data=journal", "ext4_inline-journal-rw.img"},
               {"ext4_inline.img", "inline", "data=writeback", "ext4_inline-writeback-rw.img"},
               {"ext4_inline_nocsum.img", "inline", "", "ext4_inline_nocsum-rw.img"},
               {"ext4_deep.img", "deep", "", "ext4_deep-rw.img"},
               {"ext4_deep.img", "deep", "data=journal", "ext4_deep-journal-rw.img"}};
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    ktest::program_run run(env, "ext4_inline", "240", "ext4", c.mode, c.options);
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
