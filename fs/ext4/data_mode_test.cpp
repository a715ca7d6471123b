// Each data mode gets its own page operations: a file on a volume mounted
// with data=journal writes through the journal, one with ordered or
// writeback data (and immediate allocation) through the plain block
// write, and delayed allocation through its own table.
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

KTEST(ext4_data_mode, each_mode_writes_through_its_own_page_operations) {
  static const struct {
    const char* options;
    const address_space_operations* ops;
    bool journalled;  // the written data went through the journal
  } cases[] = {
      {"data=journal", &ext4_journalled_aops, true},
      {"data=ordered,nodelalloc", &ext4_ordered_aops, false},
      {"data=writeback,nodelalloc", &ext4_writeback_aops, false},
      {"data=ordered", &ext4_da_aops, false},
  };
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  for (const auto& c : cases) {
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/moded", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* inode = file_inode(f);
    if (inode->i_mapping->a_ops != c.ops) KEXPECT_STREQ(c.options, "");
    constexpr u32 len = 3000;
    char* buf = static_cast<char*>(kmalloc(len, GFP_KERNEL));
    memset(buf, 'M', len);
    KEXPECT_EQ(kernel_write(f, buf, len, 0), static_cast<ssize_t>(len));
    kfree(buf);
    if (ext4_test_inode_state(inode, inode_state_journalled_data) != c.journalled) KEXPECT_STREQ(c.options, "");
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    fput(f);
  }
}

}  // namespace
}  // namespace zelvo
