// Converting a fragmented block-mapped file to extents in one transaction:
// the conversion reserves the credits of the whole tree it builds and of
// the indirect blocks it frees, so no buffer is filed beyond them; a file
// whose conversion one transaction of the journal cannot hold is refused
// and stays as it was. The file is written on an ext3 volume, which then
// gets the extents feature. The volumes are saved for e2fsck (the CTest
// check "ext4-fsck").
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 block = 1024;
constexpr u32 pieces = 600;  // every other block of 1200: as many extents
constexpr u32 ioc_migrate = 0x20006609;

// The byte block k of the file holds.
u8 fill_of(u32 k) { return static_cast<u8>(0x40 + k % 61); }

bool reads_back(file* f) {
  u8 buf[block];
  for (u32 k = 0; k < pieces; ++k) {
    if (kernel_read(f, static_cast<s64>(2 * k) * block, reinterpret_cast<char*>(buf), block) !=
        static_cast<int>(block))
      return false;
    for (u8 b : buf)
      if (b != fill_of(k)) return false;
  }
  return true;
}

KTEST(ext4_migrate, fragmented_file_converts_within_its_credits_or_is_refused) {
  static const struct {
    u32 max_credits;  // 0: the journal's own limit
    int result;
    const char* saved;
  } cases[] = {
      {0, 0, "ext3_1k-migrate-credits-rw.img"},
      // Nine buffers a transaction: far less than the tree of the file.
      {9, -ENOSPC, "ext3_1k-migrate-refused-rw.img"},
  };
  for (const auto& c : cases) {
    ktest::ext4_image img("ext3_1k.img");
    KASSERT(img.bytes != nullptr);
    u64 mark = ktest::log_mark();
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "nodelalloc");
    KASSERT(m.mounted());
    {
      // Without the extents feature the file is block-mapped; one block
      // at every other block makes an extent each.
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/frag", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      u8 buf[block];
      for (u32 k = 0; k < pieces; ++k) {
        memset(buf, fill_of(k), sizeof buf);
        KEXPECT_EQ(kernel_write(f, reinterpret_cast<const char*>(buf), block, static_cast<s64>(2 * k) * block),
                   static_cast<ssize_t>(block));
      }
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      KEXPECT(!(EXT4_I(file_inode(f))->i_inode_flags & inode_flag_extents));
      fput(f);
    }
    m.unmount();
    u32 incompat = ext4_le32(m.disk.durable + 1024 + s_incompat_features);
    ktest::put_super_word(m.disk, s_incompat_features, incompat | incompat_extents);
    m.mount_again(0, "nodelalloc");
    KASSERT(m.mounted());
    jbd2_journal* j = EXT4_SB(m.mnt->mnt_sb)->s_journal;
    KASSERT(j != nullptr);
    if (c.max_credits) {
      write_lock(&j->j_state_rwlock);
      j->j_max_credits = c.max_credits;
      write_unlock(&j->j_state_rwlock);
    }
    u32 overdrawn_before = j->j_overdrawn_buffers;
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/frag", O_RDWR, 0);
      KASSERT(!IS_ERR(f));
      KEXPECT_EQ(f->f_op->unlocked_ioctl(f, ioc_migrate, 0), c.result);
      bool extents = EXT4_I(file_inode(f))->i_inode_flags & inode_flag_extents;
      KEXPECT_EQ(extents, c.result == 0);
      KEXPECT(reads_back(f));
      fput(f);
    }
    KEXPECT_EQ(j->j_overdrawn_buffers, overdrawn_before);
    KEXPECT(strstr(ktest::log_since(mark), "no credits left") == nullptr);
    KEXPECT(strstr(ktest::log_since(mark), "EXT4-fs error") == nullptr);
    // The converted file, or the refused one, after a remount.
    m.mount_again(0, "nodelalloc");
    KASSERT(m.mounted());
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/frag", O_RDONLY, 0);
      KASSERT(!IS_ERR(f));
      KEXPECT(reads_back(f));
      fput(f);
    }
    m.unmount();
    zs_ktest_save_file(c.saved, m.disk.durable, img.size);
  }
}

}  // namespace
}  // namespace zelvo
