// Cutting a file inside a block: the blocks past the new end are freed,
// the one holding it stays, and its tail reaches the disk as zeros, so
// that growing the file again never shows the old bytes.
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

KTEST(ext4_truncate, partial_block_tail_is_zeroed_on_disk) {
  static const struct {
    const char* image;
    const char* type;
    const char* options;
  } cases[] = {{"ext4_1k.img", "ext4", "nodelalloc"}, {"ext3_1k.img", "ext3", nullptr}};
  constexpr u32 written = 3000, kept = 1500, bs = 1024;
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, c.type, 0, c.options);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/cut", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* inode = file_inode(f);
    char* buf = static_cast<char*>(kmalloc(written, GFP_KERNEL));
    memset(buf, 'T', written);
    KEXPECT_EQ(kernel_write(f, buf, written, 0), static_cast<ssize_t>(written));
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    KEXPECT_EQ(do_truncate(f->f_path.dentry, kept, 0, f), 0);
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    // Two data blocks left, in 512-byte units (no map block at this size).
    KEXPECT_EQ(inode->i_blocks, 4u);
    u64 pblk = 0;
    KEXPECT_EQ(ext4_map_blocks_read(inode, kept / bs, 1, &pblk, nullptr), 1);
    const u8* on_disk = m.disk.rd.data + pblk * bs;
    u32 tail = kept % bs;
    for (u32 i = 0; i < bs; ++i)
      if (on_disk[i] != (i < tail ? 'T' : 0)) {
        KEXPECT_EQ(i, bs);  // the first wrong byte
        break;
      }
    // Grown again, the file reads zeros past the cut.
    KEXPECT_EQ(do_truncate(f->f_path.dentry, written, 0, f), 0);
    memset(buf, 'x', written);
    KEXPECT_EQ(kernel_read(f, 0, buf, written), static_cast<int>(written));
    for (u32 i = 0; i < written; ++i)
      if (buf[i] != (i < kept ? 'T' : 0)) {
        KEXPECT_EQ(i, written);
        break;
      }
    kfree(buf);
    fput(f);
  }
}

}  // namespace
}  // namespace zelvo
