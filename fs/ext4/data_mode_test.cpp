// Each data mode gets its own page operations: a file on a volume mounted
// with data=journal writes through the journal, one with ordered or
// writeback data (and immediate allocation) through the plain block
// write, and delayed allocation through its own table. An ordered file's
// journal record goes with the transactions its writes join and leaves
// with the inode.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>

#include "../jbd2/jbd2.h"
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

jbd2_transaction* running_transaction(super_block* sb) {
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  read_lock(&j->j_state_rwlock);
  jbd2_transaction* t = j->j_running_transaction;
  read_unlock(&j->j_state_rwlock);
  return t;
}

// A write files the record on the running transaction and its commit
// lets go of it; a file deleted while filed leaves the transaction
// before its record is freed, and the commit then has nothing of it.
KTEST(ext4_data_mode, an_ordered_file_record_follows_its_writes_and_goes_with_the_inode) {
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  static const char* const modes[] = {"data=ordered,nodelalloc", "data=ordered"};
  for (const char* options : modes) {
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, options);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    super_block* sb = m.mnt->mnt_sb;
    char buf[3000];
    memset(buf, 'O', sizeof buf);
    file* f = filp_open("/ordered", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    jbd2_inode* record = EXT4_I(file_inode(f))->i_journal_inode;
    KASSERT(record != nullptr);
    KEXPECT_EQ(kernel_write(f, buf, sizeof buf, 0), static_cast<ssize_t>(sizeof buf));
    // Delayed blocks join a transaction only when writeback gives them space.
    KEXPECT_EQ(filemap_fdatawrite(f->f_mapping), 0);
    KEXPECT(record->i_transaction != nullptr);
    KEXPECT(record->i_transaction == running_transaction(sb));
    KEXPECT_EQ(ext4_force_commit(sb), 0);
    KEXPECT(record->i_transaction == nullptr);
    KEXPECT_EQ(kernel_write(f, buf, sizeof buf, 8192), static_cast<ssize_t>(sizeof buf));
    KEXPECT_EQ(filemap_fdatawrite(f->f_mapping), 0);
    KEXPECT(record->i_transaction == running_transaction(sb));
    {
      ktest::kernel_args args;
      KEXPECT_EQ(sys_unlink(args("/ordered")), 0);
    }
    fput(f);
    task_work_run();
    KEXPECT_EQ(ext4_force_commit(sb), 0);
  }
}

}  // namespace
}  // namespace zelvo
