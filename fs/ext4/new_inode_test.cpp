// Creating inodes from kernel code: the handle the creation starts when
// given none, the goal and owner a caller imposes, the flags a new inode
// takes from its directory, and the refusals.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_disk_mount;
using ktest::ext4_image;

// Drops a created inode again; its number goes back with it.
void drop_new(inode* inode) {
  clear_nlink(inode);
  unlock_new_inode(inode);
  iput(inode);
}

KTEST(ext4_new_inode, without_a_handle_one_is_started_for_the_caller) {
  ext4_image img("ext4_1k.img");
  ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  inode* root = sb->s_root->d_inode;
  ext4_incore_inode* ri = EXT4_I(root);
  u32 saved_flags = ri->i_inode_flags;
  ri->i_inode_flags |= inode_flag_sync | inode_flag_noatime | inode_flag_dirsync | inode_flag_topdir | 0x1;
  static const struct {
    u16 mode;
    u32 flags;  // taken from the directory
  } cases[] = {{S_IFREG | 0600, inode_flag_sync | inode_flag_noatime | 0x1},
               {S_IFDIR | 0700, inode_flag_sync | inode_flag_noatime | inode_flag_dirsync | 0x1},
               {S_IFIFO | 0600, inode_flag_noatime}};
  u32 goal = 400;  // free, as are those after it
  for (const auto& c : cases) {
    KEXPECT(ext4_current_handle(root) == nullptr);
    ext4_owner owner{kuid_t{1234}, kgid_t{5678}};
    inode* made = __ext4_new_inode(nullptr, root, c.mode, nullptr, goal, &owner, 4, __LINE__, 20);
    KASSERT(!IS_ERR(made));
    jbd2_journal_handle* h = ext4_current_handle(root);
    KASSERT(h != nullptr);
    KEXPECT_EQ(made->i_ino, goal);
    KEXPECT(made->i_state & I_NEW);
    KEXPECT_EQ(made->i_uid.val, 1234u);
    KEXPECT_EQ(made->i_gid.val, 5678u);
    KEXPECT_EQ(EXT4_I(made)->i_inode_flags & ~inode_flag_extents, c.flags);
    // A synchronous new inode makes its creation synchronous.
    KEXPECT_EQ(h->h_sync, (c.flags & inode_flag_sync) != 0);
    KEXPECT_EQ(EXT4_I(made)->i_sync_transaction, h->h_transaction->t_id);
    drop_new(made);
    KEXPECT_EQ(ext4_journal_stop(h), 0);
    ++goal;
  }
  ri->i_inode_flags = saved_flags;
}

KTEST(ext4_new_inode, refusals) {
  ext4_image img("ext4_1k.img");
  ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "errors=continue");
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  inode* root = sb->s_root->d_inode;
  // No directory, or one already deleted.
  inode* made = __ext4_new_inode(nullptr, nullptr, S_IFREG, nullptr, 0, nullptr, 4, __LINE__, 20);
  KEXPECT_EQ(PTR_ERR(made), -EPERM);
  inode* dir = ext4_iget(sb, 17);  // "empty"
  KASSERT(!IS_ERR(dir));
  u32 links = dir->i_nlink;
  clear_nlink(dir);
  made = __ext4_new_inode(nullptr, dir, S_IFREG, nullptr, 0, nullptr, 4, __LINE__, 20);
  KEXPECT_EQ(PTR_ERR(made), -EPERM);
  KEXPECT(ext4_current_handle(root) == nullptr);
  set_nlink(dir, links);
  iput(dir);
  // A bitmap that calls a live inode's number free: the number is not
  // given to a second inode.
  inode* hello = ext4_iget(sb, 16);
  KASSERT(!IS_ERR(hello));
  buffer_head* bitmap = ext4_read_inode_bitmap(sb, 0);
  KASSERT(bitmap != nullptr);
  bitmap->b_data[15 >> 3] = static_cast<u8>(bitmap->b_data[15 >> 3] & ~(1u << (15 & 7)));
  brelse(bitmap);
  u64 mark = ktest::log_mark();
  made = __ext4_new_inode(nullptr, root, S_IFREG, nullptr, 16, nullptr, 4, __LINE__, 20);
  KEXPECT_EQ(PTR_ERR(made), -EIO);
  EXPECT_LOGGED(ktest::log_since(mark), "__ext4_new_inode");
  jbd2_journal_handle* h = ext4_current_handle(root);
  if (h) ext4_journal_stop(h);
  KEXPECT_EQ(hello->i_nlink, 1u);
  KEXPECT_EQ(hello->i_size, 10);
  iput(hello);
}

// An inode bitmap that fails its checksum is not used: creation fails
// with EIO and the report names the group and the bitmap's block.
KTEST(ext4_new_inode, a_corrupt_inode_bitmap_is_refused) {
  ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  u32 bitmap_block = img.le32(2048 + bg_inode_bitmap_lo);
  img.bytes[bitmap_block * 1024 + 60] ^= 0x10;  // an unused inode's bit
  ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "errors=continue");
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  inode* root = sb->s_root->d_inode;
  u64 mark = ktest::log_mark();
  inode* made = __ext4_new_inode(nullptr, root, S_IFREG, nullptr, 0, nullptr, 4, __LINE__, 20);
  KEXPECT_EQ(PTR_ERR(made), -EIO);
  char want[80];
  snprintf(want, sizeof want, "Corrupt inode bitmap - block_group = 0, inode_bitmap = %u", bitmap_block);
  EXPECT_LOGGED(ktest::log_since(mark), want);
  KEXPECT(ext4_current_handle(root) == nullptr);
}

}  // namespace
}  // namespace zelvo
