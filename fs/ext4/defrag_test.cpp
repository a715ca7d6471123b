// Conversion to extents and extent moves seen from a MIPS program
// (ext4_defrag): block-mapped files made on an ext3 volume that then got
// the extents feature, converted in place; a fragmented file's blocks
// exchanged with a preallocated donor's. The volumes are saved for e2fsck
// (the CTest check "ext4-fsck").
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

// The extents feature added to an unmounted volume, as an administrator
// does before converting its files.
void add_extents_feature(ktest::loaded_disk& disk) {
  u8* copies[] = {disk.rd.data, disk.durable};
  for (u8* bytes : copies) {
    u8* field = bytes + 1024 + s_incompat_features;
    ext4_put_le32(field, ext4_le32(field) | incompat_extents);
  }
}

KTEST(ext4_defrag, programs_migrate_and_move_extents) {
  static const struct {
    const char* image;
    const char* mode;  // migrate: files written as ext3 first
    const char* options;
    const char* saved;
  } cases[] = {
      {"ext3_1k.img", "migrate", "", "ext3_1k-migrate-rw.img"},
      {"ext3_1k.img", "migrate", "nodelalloc", "ext3_1k-migrate-nodelalloc-rw.img"},
      {"ext3_1k.img", "refuse", "", "ext3_1k-nomigrate-rw.img"},
      {"ext4_1k.img", "move", "", "ext4_1k-move-rw.img"},
      {"ext4_4k.img", "move", "nodelalloc", "ext4_4k-move-rw.img"},
      {"ext4_1k_nj.img", "move", "", "ext4_1k_nj-move-rw.img"},
  };
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    if (!strcmp(c.mode, "migrate")) {
      run_defrag("ext3", "prepare", "");
      add_extents_feature(disk);
    }
    run_defrag("ext4", c.mode, c.options);
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

}  // namespace
}  // namespace zelvo
