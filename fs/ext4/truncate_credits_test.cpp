// A long truncation on a journal whose transactions are too small to take
// it in one:
// the truncation extends its handle while the transaction has room and
// restarts it when not, so that what it removed so far commits on its own;
// every committed state is consistent, and a power cut part way is
// finished by the next mount (the file is on the orphan list meanwhile).
// The volumes are saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/kernel.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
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

constexpr u32 small_credits = 9;  // a transaction's limit, cut down
constexpr u32 file_kib = 1400;
constexpr u32 kept_kib = 10;

void expect_file(vfsmount* mnt, u32 kib) {
  ktest::own_files files;
  ktest::rooted_at root(mnt);
  file* f = filp_open("/long", O_RDONLY, 0);
  KASSERT(!IS_ERR(f));
  KEXPECT_EQ(file_inode(f)->i_size, static_cast<s64>(kib) * 1024);
  // The data, and maybe the one extent leaf left.
  u64 blocks = file_inode(f)->i_blocks;
  KEXPECT(blocks == kib * 2u || blocks == kib * 2u + 2);
  fput(f);
}

// Writes a file over most groups of the image, truncates it with the
// journal's transactions cut down to nine credits, and checks the file after an unmount and after a
// power cut right after the truncation; both volumes saved as NAME-truncate.
void truncate_on_small_journal(const char* name) {
  // Writes of this size throttle through the flusher's work queue.
  blk_test::workers_up();
  char path[64];
  snprintf(path, sizeof path, "%s.img", name);
  ktest::ext4_image img(path);
  KASSERT(img.bytes != nullptr);
  u64 mark = ktest::log_mark();
  u8* cut = blk_test::disk_zalloc(img.size);
  KASSERT(cut != nullptr);
  {
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "nodelalloc");
    KASSERT(m.mounted());
    jbd2_journal* j = EXT4_SB(m.mnt->mnt_sb)->s_journal;
    KASSERT(j != nullptr);
    write_lock(&j->j_state_rwlock);
    j->j_max_credits = small_credits;
    write_unlock(&j->j_state_rwlock);
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      char* buf = static_cast<char*>(kmalloc(64 * 1024, GFP_KERNEL));
      memset(buf, 'L', 64 * 1024);
      file* f = filp_open("/long", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      // Over most of the volume's groups, broken into extents by each
      // group's own bitmaps and inode table.
      for (u32 at = 0; at < file_kib * 1024; at += 64 * 1024) {
        u32 n = file_kib * 1024 - at < 64 * 1024 ? file_kib * 1024 - at : 64 * 1024;
        KEXPECT_EQ(kernel_write(f, buf, n, at), static_cast<ssize_t>(n));
      }
      kfree(buf);
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      u32 before = j->j_committed_tid;
      KEXPECT_EQ(do_truncate(f->f_path.dentry, kept_kib * 1024, 0, f), 0);
      // Several transactions committed inside the one truncation.
      KEXPECT(tid_gt(j->j_committed_tid, before + 1));
      fput(f);
    }
    // The power fails here, maybe before the last transaction commits.
    memcpy(cut, m.disk.durable, img.size);
    m.unmount();
    m.mount_again(0, "nodelalloc");
    KASSERT(m.mounted());
    expect_file(m.mnt, kept_kib);
    m.unmount();
    snprintf(path, sizeof path, "%s-truncate-rw.img", name);
    zs_ktest_save_file(path, m.disk.durable, img.size);
  }
  {
    // The next mount replays what committed and finishes the truncation.
    ktest::ext4_disk_mount after(cut, img.size, "ext4", 0, "nodelalloc", 241);
    KASSERT(after.mounted());
    expect_file(after.mnt, kept_kib);
    after.unmount();
    snprintf(path, sizeof path, "%s-truncate-cut-rw.img", name);
    zs_ktest_save_file(path, after.disk.durable, img.size);
  }
  blk_test::disk_free(cut, img.size);
  const char* log = ktest::log_since(mark);
  static const char* const bad_lines[] = {"EXT4-fs error", "JBD2", "aborted"};
  for (const char* bad : bad_lines)
    if (const char* at = strstr(log, bad)) KEXPECT_STREQ(at, "");
}

KTEST(ext4_credits, long_truncate_restarts_its_handle_on_a_small_journal) {
  // Extents, each freed whole; and a block map, freed block by block with
  // its indirect blocks.
  truncate_on_small_journal("ext4_grow_noflex");
  truncate_on_small_journal("ext3_groups");
}

}  // namespace
}  // namespace zelvo
