// The inode cache: one inode per number, the LRU with its second chance,
// eviction of unlinked inodes, numbering and invalidation.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/timekeeping.h>

#include "../block/blk_test_disk.h"
#include "ktest_vfs.h"

namespace zelvo {
namespace {

inode* cached(super_block* sb, u32 ino) {
  inode* i = iget_locked(sb, ino);
  if (i && (i->i_state & I_NEW)) unlock_new_inode(i);
  return i;
}

KTEST(inode, a_number_has_one_inode_and_unused_ones_get_a_second_chance) {
  ktest::test_mount m(&ktest::plain_fs_type);
  super_block* sb = m.sb();
  inode* a = iget_locked(sb, 42);
  KASSERT(a != nullptr);
  KEXPECT_EQ(a->i_state, I_NEW);
  unlock_new_inode(a);
  inode* again = iget_locked(sb, 42);
  KEXPECT(again == a);
  KEXPECT_EQ(atomic_read(&a->i_count), 2);
  iput(again);
  iput(a);
  KEXPECT_EQ(sb->s_nr_inodes_unused, 1);
  KEXPECT(a->i_state & I_REFERENCED);

  prune_icache_sb(sb, 0);  // looks at one inode: clears referenced only
  KEXPECT_EQ(sb->s_nr_inodes_unused, 1);
  KEXPECT(!(a->i_state & I_REFERENCED));
  prune_icache_sb(sb, 0);
  KEXPECT_EQ(sb->s_nr_inodes_unused, 0);
  KEXPECT(ilookup(sb, 42) == nullptr);

  // Without links an inode goes at its last reference.
  inode* b = cached(sb, 43);
  clear_nlink(b);
  KEXPECT_EQ(atomic_read(&sb->s_remove_count), 1);
  iput(b);
  KEXPECT(ilookup(sb, 43) == nullptr);
  KEXPECT_EQ(atomic_read(&sb->s_remove_count), 0);
}

KTEST(inode, iunique_skips_reserved_and_hashed_numbers) {
  ktest::test_mount m(&ktest::plain_fs_type);
  super_block* sb = m.sb();
  u32 first = iunique(sb, 100000);
  KEXPECT_EQ(first, 100001u);
  inode* taken = cached(sb, first + 1);
  KEXPECT_EQ(iunique(sb, 100000), first + 2);
  clear_nlink(taken);
  iput(taken);
}

KTEST(inode, insert_locked_refuses_a_live_number) {
  ktest::test_mount m(&ktest::plain_fs_type);
  super_block* sb = m.sb();
  inode* live = cached(sb, 7);
  inode* fresh = new_inode(sb);
  fresh->i_ino = 7;
  KEXPECT_EQ(insert_inode_locked(fresh), -EBUSY);
  fresh->i_ino = 8;
  KEXPECT_EQ(insert_inode_locked(fresh), 0);
  KEXPECT(fresh->i_state & I_NEW);
  unlock_new_inode(fresh);
  KEXPECT(ilookup(sb, 8) == fresh);
  iput(fresh);
  clear_nlink(fresh);
  iput(fresh);
  clear_nlink(live);
  iput(live);
}

KTEST(inode, invalidate_keeps_a_dirty_unused_inode) {
  ktest::test_mount m(&ktest::plain_fs_type);
  super_block* sb = m.sb();
  inode* i = cached(sb, 9);
  mark_inode_dirty(i);
  iput(i);
  KEXPECT_EQ(invalidate_inodes(sb, false), 1);
  inode* still = ilookup(sb, 9);
  KEXPECT(still == i);
  iput(still);
  KEXPECT_EQ(invalidate_inodes(sb, true), 1);  // the root is still referenced
  KEXPECT(ilookup(sb, 9) == nullptr);
}

KTEST(inode, link_counts_keep_the_remove_count) {
  ktest::test_mount m(&ktest::plain_fs_type);
  inode* i = new_inode(m.sb());
  set_nlink(i, 2);
  drop_nlink(i);
  KEXPECT_EQ(atomic_read(&m.sb()->s_remove_count), 0);
  drop_nlink(i);
  KEXPECT_EQ(atomic_read(&m.sb()->s_remove_count), 1);
  set_nlink(i, 1);
  KEXPECT_EQ(atomic_read(&m.sb()->s_remove_count), 0);
  clear_nlink(i);
  iput(i);
  KEXPECT_EQ(atomic_read(&m.sb()->s_remove_count), 0);
}

KTEST(inode, relative_access_times) {
  ktest::ramfs_mount m;
  m.mnt->mnt_flags |= MNTF_RELATIME;
  inode* i = m.dir();
  path p = {m.mnt, m.root()};
  s32 now = current_kernel_time().tv_sec;
  struct {
    s32 atime, mctime;
    bool updated;
  } cases[] = {
      {now - 10, now - 10, true},      // modified since the last access
      {now - 10, now - 20, false},     // accessed since, and recently
      {now - 86410, now - 86420, true},  // a day old
  };
  for (const auto& c : cases) {
    i->i_atime = {c.atime, 0};
    i->i_mtime = i->i_ctime = {c.mctime, 0};
    touch_atime(&p);
    KEXPECT_EQ(i->i_atime.tv_sec != c.atime, c.updated);
  }
  m.mnt->mnt_flags |= MNTF_NOATIME;
  i->i_atime = {now - 86410, 0};
  touch_atime(&p);
  KEXPECT_EQ(i->i_atime.tv_sec, now - 86410);
}

// File pages are accounted on the device whose flusher writes them: the
// super block's block device, or the default device without one. Pages
// counted on the default device never wake the disk's flusher, so their
// writers stayed throttled until its periodic pass.
KTEST(inode, mapping_takes_the_block_device_of_its_super_block) {
  ktest::test_mount m(&ktest::plain_fs_type);
  super_block* sb = m.sb();
  inode* plain = new_inode(sb);
  KASSERT(plain != nullptr);
  KEXPECT(plain->i_mapping->bdi == &default_backing_dev_info);
  iput(plain);

  blk_test::ram_disk rd(64, "ib0");
  sb->s_bdev = &rd.bdev;
  inode* on_disk = new_inode(sb);
  sb->s_bdev = nullptr;
  KASSERT(on_disk != nullptr);
  KEXPECT(on_disk->i_mapping->bdi == &rd.q->backing_dev_info);
  iput(on_disk);
}

}  // namespace
}  // namespace zelvo
