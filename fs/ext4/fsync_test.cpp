// fsync and fdatasync wait for the commit of the last transaction that
// changed what they make durable, and for nothing else: a change of times
// alone is no reason for fdatasync to commit, new blocks and a new size
// are, and a file whose changes are committed already costs no commit.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

// Kernel buffers come from simulated RAM.
void write_at(file* f, s64 at, u32 len) {
  char* buf = static_cast<char*>(kmalloc(len, GFP_KERNEL));
  memset(buf, 'S', len);
  KEXPECT_EQ(kernel_write(f, buf, len, at), static_cast<ssize_t>(len));
  kfree(buf);
}

void set_mtime(file* f) {
  inode* inode = file_inode(f);
  iattr attr = {};
  attr.ia_valid = ATTR_MTIME | ATTR_MTIME_SET;
  attr.ia_mtime = inode->i_mtime;
  attr.ia_mtime.tv_sec += 1000;
  mutex_lock(&inode->i_mutex);
  KEXPECT_EQ(notify_change(f->f_path.dentry, &attr), 0);
  mutex_unlock(&inode->i_mutex);
}

KTEST(ext4_fsync, waits_only_for_the_transaction_that_changed_what_it_syncs) {
  static const struct {
    const char* change;
    void (*apply)(file* f);
    int datasync;
    bool commits;
  } cases[] = {
      {"times only, fdatasync", set_mtime, 1, false},
      {"times only, fsync", set_mtime, 0, true},
      {"overwrite of written blocks, fdatasync", [](file* f) { write_at(f, 0, 4096); }, 1, false},
      {"hole filled inside the size, fdatasync", [](file* f) { write_at(f, 16 * 1024, 1024); }, 1, true},
      {"size raised, fdatasync", [](file* f) { write_at(f, 80 * 1024, 100); }, 1, true},
      {"nothing since the last sync, fsync", [](file*) {}, 0, false},
  };
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "nodelalloc");
  KASSERT(m.mounted());
  jbd2_journal* j = EXT4_SB(m.mnt->mnt_sb)->s_journal;
  KASSERT(j != nullptr);
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  file* f = filp_open("/synced", O_RDWR | O_CREAT, 0644);
  KASSERT(!IS_ERR(f));
  write_at(f, 0, 4096);
  write_at(f, 64 * 1024, 1024);
  for (const auto& c : cases) {
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    u32 before = j->j_committed_tid;
    c.apply(f);
    KEXPECT_EQ(vfs_fsync(f, c.datasync), 0);
    if (tid_gt(j->j_committed_tid, before) != c.commits) KEXPECT_STREQ(c.change, "");
  }
  fput(f);
}

// A directory's fsync makes the entries added since durable, whether or
// not its own record changed with them.
KTEST(ext4_fsync, directory_fsync_commits_new_entries) {
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "nodelalloc");
  KASSERT(m.mounted());
  jbd2_journal* j = EXT4_SB(m.mnt->mnt_sb)->s_journal;
  KASSERT(j != nullptr);
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  file* dir = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
  KASSERT(!IS_ERR(dir));
  static const char* const names[] = {"/first", "/second"};
  for (const char* name : names) {
    KEXPECT_EQ(vfs_fsync(dir, 0), 0);
    u32 before = j->j_committed_tid;
    file* f = filp_open(name, O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    fput(f);
    KEXPECT_EQ(vfs_fsync(dir, 0), 0);
    if (!tid_gt(j->j_committed_tid, before)) KEXPECT_STREQ(name, "");
  }
  fput(dir);
}

// Without a journal nothing orders a name before its inode: the file whose
// name went into a block appended for it is marked, and its fsync writes
// the directory that grew, then drops the mark.
KTEST(ext4_fsync, name_in_a_new_directory_block_is_synced_with_the_file) {
  ktest::ext4_image img("ext4_1k_nj.img");
  KASSERT(img.bytes != nullptr);
  // Without hashed indexes a directory grows by appending blocks.
  img.put_le32(1024 + s_compat_features, img.le32(1024 + s_compat_features) & ~compat_dir_index);
  img.fix_super_csum();
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  inode* dir = m.mnt->mnt_root->d_inode;
  s64 initial = dir->i_size;
  file* f = nullptr;
  char name[40];
  for (u32 i = 0; i < 200 && dir->i_size == initial; ++i) {
    if (f) {
      // Names that fit into existing blocks are not marked.
      KEXPECT(!ext4_test_inode_state(file_inode(f), inode_state_newentry));
      fput(f);
    }
    snprintf(name, sizeof name, "/a-rather-long-file-name-%03u", i);
    f = filp_open(name, O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
  }
  KASSERT(dir->i_size > initial);
  KEXPECT(ext4_test_inode_state(file_inode(f), inode_state_newentry));
  KEXPECT_EQ(vfs_fsync(f, 0), 0);
  KEXPECT(!ext4_test_inode_state(file_inode(f), inode_state_newentry));
  fput(f);
}

}  // namespace
}  // namespace zelvo
