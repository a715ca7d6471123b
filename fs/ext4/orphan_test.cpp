// The orphan chain a crash leaves in the superblock, taken apart by the
// next read-write mount: a usable entry is cleaned up, one that names no
// orphan drops the rest of the chain with its report, and the mount goes
// on with the volume intact.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_disk_mount;
using ktest::ext4_image;

KTEST(ext4_orphan, the_chain_at_mount) {
  // Inodes of ext4_1k.img: 512 in all, 11 the first one not reserved; 16
  // is a file of 10 bytes and one link, 18 a FIFO, 400 free.
  static const struct {
    u32 head;
    const char* message;
  } cases[] = {
      {16, "1 truncate cleaned up"},
      {600, "bad orphan ino 600!  e2fsck was run?"},
      {7, "bad orphan ino 7!  e2fsck was run?"},
      {400, "ext4_test_bit(bit=399, block="},
      {18, "bad orphan inode 18!  e2fsck was run?"},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    img.put_le32(1024 + s_orphan_head, c.head);
    img.fix_super_csum();
    u64 mark = ktest::log_mark();
    ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    const char* log = ktest::log_since(mark);
    EXPECT_LOGGED(log, c.message);
    super_block* sb = m.mnt->mnt_sb;
    KEXPECT_EQ(ext4_le32(EXT4_SB(sb)->s_disk_super + s_orphan_head), 0u);
    // A linked inode on the chain is not deleted, whatever else holds.
    inode* hello = ext4_iget(sb, 16);
    KASSERT(!IS_ERR(hello));
    KEXPECT_EQ(hello->i_nlink, 1u);
    KEXPECT_EQ(hello->i_size, 10);
    iput(hello);
  }
}

}  // namespace
}  // namespace zelvo
