// Super blocks: anonymous device numbers, one instance per type for
// mount_single, and the freeze protocol seen by writers.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

KTEST(super, anonymous_numbers_are_reused_lowest_first) {
  ktest::ramfs_type();
  u32 dev[3];
  // Long-lived super blocks of earlier tests (proc's, once mounted) may hold
  // numbers between free ones: each number taken is the lowest free, so they
  // rise, and a freed one is taken again before any above it.
  for (u32& d : dev) KASSERT_EQ(get_anon_bdev(&d), 0);
  KEXPECT_EQ(MAJOR(dev[0]), 0u);
  KEXPECT(dev[0] < dev[1] && dev[1] < dev[2]);
  free_anon_bdev(dev[1]);
  u32 again;
  KEXPECT_EQ(get_anon_bdev(&again), 0);
  KEXPECT_EQ(again, dev[1]);
  free_anon_bdev(again);
  free_anon_bdev(dev[0]);
  KEXPECT_EQ(get_anon_bdev(&again), 0);
  KEXPECT_EQ(again, dev[0]);
  free_anon_bdev(again);
  free_anon_bdev(dev[2]);
}

KTEST(super, a_single_instance_type_shares_its_root_and_dies_with_its_last_mount) {
  ktest::ramfs_type();
  u32 dev;
  {
    ktest::test_mount a(&ktest::plain_fs_type);
    ktest::test_mount b(&ktest::plain_fs_type);
    KASSERT(!IS_ERR(a.mnt) && !IS_ERR(b.mnt));
    KEXPECT(a.sb() == b.sb());
    KEXPECT(a.mnt->mnt_root == b.mnt->mnt_root);
    KEXPECT_EQ(atomic_read(&a.sb()->s_active), 2);
    KEXPECT(a.sb()->s_flags & MS_BORN);
    KEXPECT(a.sb()->s_flags & MS_ACTIVE);
    KEXPECT_STREQ(a.sb()->s_id, "zt_plain");
    dev = a.sb()->s_dev;
  }
  KEXPECT(hlist_empty(&ktest::plain_fs_type.fs_supers));
  u32 next;
  KEXPECT_EQ(get_anon_bdev(&next), 0);
  KEXPECT_EQ(next, dev);  // the dead instance gave its number back
  free_anon_bdev(next);
}

KTEST(super, freezing_blocks_new_writers) {
  ktest::test_mount m(&ktest::plain_fs_type);
  super_block* sb = m.sb();
  KEXPECT_EQ(thaw_super(sb), -EINVAL);
  KEXPECT_EQ(__sb_start_write(sb, SB_FREEZE_WRITE, false), 1);
  __sb_end_write(sb, SB_FREEZE_WRITE);
  KEXPECT_EQ(freeze_super(sb), 0);
  KEXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  KEXPECT_EQ(__sb_start_write(sb, SB_FREEZE_WRITE, false), 0);
  KEXPECT_EQ(freeze_super(sb), -EBUSY);
  KEXPECT_EQ(thaw_super(sb), 0);
  KEXPECT_EQ(__sb_start_write(sb, SB_FREEZE_FS, false), 1);
  __sb_end_write(sb, SB_FREEZE_FS);
  KEXPECT_EQ(atomic_read(&sb->s_active), 1);
}

KTEST(super, shrinker_shares_the_scan_by_unused_counts) {
  ktest::test_mount m(&ktest::plain_fs_type);
  super_block* sb = m.sb();
  shrink_control sc = {GFP_KERNEL, 0};
  // Only counting: (0 + 0 + 0 + 1) / 100 * pressure.
  KEXPECT_EQ(prune_super(&sb->s_shrink, &sc), 0);
  sc.gfp_mask = 0;
  sc.nr_to_scan = 128;
  KEXPECT_EQ(prune_super(&sb->s_shrink, &sc), -1);  // may not recurse into file systems
}

KTEST(super, a_second_single_instance_mount_remounts_and_instances_are_found_by_number) {
  ktest::test_mount rw(&ktest::plain_fs_type);
  KEXPECT(!(rw.sb()->s_flags & MS_RDONLY));
  ktest::test_mount ro(&ktest::plain_fs_type, MS_RDONLY);
  KEXPECT(ro.sb() == rw.sb());
  KEXPECT(rw.sb()->s_flags & MS_RDONLY);
  super_block* found = user_get_super(rw.sb()->s_dev);
  KEXPECT(found == rw.sb());
  if (found) drop_super(found);
  KEXPECT(user_get_super(MKDEV(0, MINORMASK)) == nullptr);
}

}  // namespace
}  // namespace zelvo
