// Cutting a file inside a block, by truncation or by a hole punched to
// past its end: the blocks past the cut are freed, the one holding it
// stays, and its tail reaches the disk as zeros in every data mode (in
// data=journal mode through the journal), so that growing the file again
// never shows the old bytes, also after a fresh mount.
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 written = 3000, kept = 1500, bs = 1024;

// The first byte of the block holding the cut that is not what the file
// shows there (bs when all are right).
u32 first_wrong_byte(const u8* block) {
  u32 tail = kept % bs;
  for (u32 i = 0; i < bs; ++i)
    if (block[i] != (i < tail ? 'T' : 0)) return i;
  return bs;
}

// The first of the file's written bytes that does not read as expected
// (written when all are right): 'T' before the cut, zeros after.
u32 first_wrong_read(file* f, char* buf) {
  memset(buf, 'x', written);
  if (kernel_read(f, 0, buf, written) != static_cast<int>(written)) return 0;
  for (u32 i = 0; i < written; ++i)
    if (buf[i] != (i < kept ? 'T' : 0)) return i;
  return written;
}

KTEST(ext4_truncate, partial_block_tail_is_zeroed_on_disk) {
  static const struct {
    const char* image;
    const char* type;
    const char* options;
    bool punch;  // a hole from the cut to past the end, else a truncation
  } cases[] = {
      {"ext4_1k.img", "ext4", "nodelalloc", false},     {"ext4_1k.img", "ext4", "data=ordered", false},
      {"ext4_1k.img", "ext4", "data=writeback", false}, {"ext4_1k.img", "ext4", "data=journal", false},
      {"ext3_1k.img", "ext3", nullptr, false},          {"ext4_1k.img", "ext4", "nodelalloc", true},
      {"ext4_1k.img", "ext4", "data=journal", true},    {"ext3_1k.img", "ext3", nullptr, true},
  };
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, c.type, 0, c.options);
    KASSERT(m.mounted());
    char* buf = static_cast<char*>(kmalloc(written, GFP_KERNEL));
    u64 pblk = 0;
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/cut", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* inode = file_inode(f);
      memset(buf, 'T', written);
      KEXPECT_EQ(kernel_write(f, buf, written, 0), static_cast<ssize_t>(written));
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      if (c.punch)
        KEXPECT_EQ(do_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kept, 2 * written), 0);
      else
        KEXPECT_EQ(do_truncate(f->f_path.dentry, kept, 0, f), 0);
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      // Two data blocks left, in 512-byte units (no map block at this size).
      KEXPECT_EQ(inode->i_blocks, 4u);
      KEXPECT_EQ(ext4_map_blocks_read(inode, kept / bs, 1, &pblk, nullptr), 1);
      if (!c.punch) KEXPECT_EQ(do_truncate(f->f_path.dentry, written, 0, f), 0);
      KEXPECT_EQ(first_wrong_read(f, buf), written);
      fput(f);
    }
    // The unmount writes everything home, the journalled blocks too.
    m.mount_again(0, c.options, c.type);
    KASSERT(m.mounted());
    if (first_wrong_byte(m.disk.rd.data + pblk * bs) != bs) KEXPECT_STREQ(c.options, "tail zeroed on disk");
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/cut", O_RDONLY, 0);
      KASSERT(!IS_ERR(f));
      if (first_wrong_read(f, buf) != written) KEXPECT_STREQ(c.options, "file read after a fresh mount");
      fput(f);
    }
    kfree(buf);
  }
}

}  // namespace
}  // namespace zelvo
