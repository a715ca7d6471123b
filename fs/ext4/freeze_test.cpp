// Freezing a mounted volume from a MIPS program: FIFREEZE writes what is
// dirty (delayed blocks included), commits and checkpoints the journal and
// leaves the superblock saying no replay is needed, so the media's bytes
// taken while frozen form a clean volume that holds everything written
// before the freeze (e2fsck checks them, as the CTest check "ext4-fsck").
// A writer blocks while the volume is frozen and goes on after FITHAW.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/slab.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

KTEST(ext4_freeze, frozen_volume_is_clean_and_blocks_writers) {
  static const struct {
    const char* image;
    const char* options;
    const char* saved;
  } cases[] = {{"ext4_1k.img", "", "ext4_1k-frozen.img"}, {"ext3_1k.img", "", "ext3_1k-frozen.img"}};
  blk_test::workers_up();
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    {
      ktest::program_run run(env, "ext4_commit", "240", c.options, "freeze", "0");
      KEXPECT_EQ(run.status, 0);
      if (run.status) KEXPECT_STREQ(run.output(), "");
    }
    // A snapshot of the frozen device: only what reached the media.
    u8* frozen = blk_test::disk_zalloc(img.size);
    KASSERT(frozen != nullptr);
    memcpy(frozen, disk.durable, img.size);
    KEXPECT_EQ(ext4_le32(frozen + 1024 + s_incompat_features) & incompat_recover, 0u);
    zs_ktest_save_file(c.saved, frozen, img.size);
    {
      ktest::program_run run(env, "ext4_commit", "240", c.options, "thaw", "0");
      KEXPECT_EQ(run.status, 0);
      if (run.status) KEXPECT_STREQ(run.output(), "");
    }
    // The snapshot, which needs no replay, holds the file and directory.
    ktest::cached_disk after((ktest::ext4_up(), img.size / SECTOR_SIZE), 241, "e4f");
    after.load(frozen, img.size);
    after.add();
    blk_test::disk_free(frozen, img.size);
    ktest::program_run run(env, "ext4_commit", "241", "", "check", "1");
    KEXPECT_EQ(run.status, 0);
    if (run.status) KEXPECT_STREQ(run.output(), "");
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
  }
}

}  // namespace
}  // namespace zelvo
