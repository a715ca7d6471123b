// Conversion to extents and extent moves seen from a MIPS program
// (ext4_defrag): block-mapped files made on ext3 and ext4 volumes without
// the extents feature, converted in place once it is added; a fragmented
// file's blocks exchanged with a preallocated donor's. The volumes are
// saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

// One run of the program; its failed checks go into the report.
void run_defrag(const char* type, const char* mode, const char* options) {
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "ext4_defrag", "240", type, mode, options);
  const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
  if (errors) KEXPECT_STREQ(errors, "");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  if (run.status) KEXPECT_STREQ(run.output(), "");
}

// The extents feature taken from or added to an unmounted volume, as an
// administrator does (the first, to have block-mapped files made on an
// ext4 volume).
void set_extents_feature(ktest::loaded_disk& disk, bool on) {
  u32 features = ext4_le32(disk.rd.data + 1024 + s_incompat_features);
  ktest::put_super_word(disk, s_incompat_features, on ? features | incompat_extents : features & ~incompat_extents);
}

KTEST(ext4_defrag, programs_migrate_and_move_extents) {
  static const struct {
    const char* image;
    const char* mode;  // migrate: files written first without the extents feature
    const char* options;
    const char* saved;
  } cases[] = {
      {"ext3_1k.img", "migrate", "", "ext3_1k-migrate-rw.img"},
      {"ext3_1k.img", "migrate", "nodelalloc", "ext3_1k-migrate-nodelalloc-rw.img"},
      {"ext4_1k.img", "migrate", "", "ext4_1k-migrate-rw.img"},
      {"ext3_1k.img", "refuse", "", "ext3_1k-nomigrate-rw.img"},
      {"ext4_1k.img", "move", "", "ext4_1k-move-rw.img"},
      {"ext4_4k.img", "move", "nodelalloc", "ext4_4k-move-rw.img"},
      {"ext4_1k_nj.img", "move", "", "ext4_1k_nj-move-rw.img"},
  };
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    bool ext3 = !strncmp(c.image, "ext3", 4);
    if (!strcmp(c.mode, "migrate")) {
      if (!ext3) set_extents_feature(disk, false);
      run_defrag(ext3 ? "ext3" : "ext4", "prepare", "");
      set_extents_feature(disk, true);
    }
    run_defrag("ext4", c.mode, c.options);
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

}  // namespace
}  // namespace zelvo
