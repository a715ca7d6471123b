// The journal's periodic commit, seen from a MIPS program: it writes a file
// and makes a directory and ends without syncing; the clock runs on for a
// while, then the power is cut
// (only what reached the disk's media is kept) and a fresh mount of what
// is left, after its journal replay, must hold both when the wait outlasted
// the commit interval (the default of five seconds, or commit=N) and
// neither when it did not. The ext4 volumes allocate at write time
// (nodelalloc): delayed blocks would reach the disk only with the flusher,
// which these tests do not run. The volumes are saved for e2fsck (the CTest
// check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

KTEST(ext4_commit, periodic_commit_makes_updates_durable_without_sync) {
  static const struct {
    const char* image;
    const char* options;
    s32 wait;  // jiffies
    const char* expect;
    const char* saved;
  } cases[] = {{"ext4_1k.img", "nodelalloc", 7000, "1", "ext4_1k-commit-default-rw.img"},
               {"ext4_1k.img", "commit=1,nodelalloc", 2000, "1", "ext4_1k-commit-1-rw.img"},
               {"ext3_1k.img", "commit=30", 7000, "0", "ext3_1k-commit-30-rw.img"}};
  // The journal's thread commits when its timer fires; the volume's other
  // background work runs on the work queues.
  blk_test::workers_up();
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    {
      ktest::program_run run(env, "ext4_commit", "240", c.options, "write", "0");
      KEXPECT_EQ(run.status, 0);
      if (run.status) KEXPECT_STREQ(run.output(), "");
    }
    // The clock runs on, a jiffy per round, while a thread sleeps.
    s32 wait = c.wait;
    KEXPECT(ktest::run_in_thread([wait] { schedule_timeout_uninterruptible(wait); }, 100000, ktest::tick_once));
    // The power fails here: only the media's bytes survive.
    u8* cut = blk_test::disk_zalloc(img.size);
    KASSERT(cut != nullptr);
    memcpy(cut, disk.durable, img.size);
    {
      ktest::program_run run(env, "ext4_commit", "240", c.options, "umount");
      KEXPECT_EQ(run.status, 0);
    }
    ktest::cached_disk after((ktest::ext4_up(), img.size / SECTOR_SIZE), 241, "e4c");
    after.load(cut, img.size);
    after.add();
    blk_test::disk_free(cut, img.size);
    ktest::program_run run(env, "ext4_commit", "241", "", "check", c.expect);
    KEXPECT_EQ(run.status, 0);
    if (run.status) KEXPECT_STREQ(run.output(), "");
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    zs_ktest_save_file(c.saved, after.durable, img.size);
  }
}

}  // namespace
}  // namespace zelvo
