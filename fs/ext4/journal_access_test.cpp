// ext4's journal access wrappers: when a handle may start, placeholder
// handles on a volume without a journal, which buffers may be dirtied,
// and which freed blocks are revoked rather than only forgotten.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mount.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

// Whether bh is filed as changed metadata of transaction t.
bool filed_in(jbd2_transaction* t, buffer_head* bh) {
  jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
  bool filed = jh && jh->b_transaction == t && jh->b_jlist == list_metadata;
  if (jh) jbd2_journal_put_journal_head(jh);
  return filed;
}

using ktest::ext4_disk_mount;
using ktest::ext4_image;

super_block* volume(ext4_disk_mount& m) { return m.mnt->mnt_sb; }

KTEST(ext4_journal_access, when_a_handle_starts) {
  {
    // Read-only: refused before the journal is looked at.
    ext4_image img("ext4_1k.img");
    ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY);
    KASSERT(m.mounted());
    jbd2_journal_handle* h = ext4_journal_start_sb(volume(m), 1, 1);
    KEXPECT_EQ(PTR_ERR(h), -EROFS);
  }
  {
    // No journal: placeholders, and stopping one reports nothing.
    ext4_image img("ext4_1k_nj.img");
    ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    jbd2_journal_handle* h = ext4_journal_start_sb(volume(m), 1, 1);
    KASSERT(!IS_ERR(h));
    KEXPECT(!ext4_handle_valid(h));
    KEXPECT_EQ(ext4_journal_stop(h), 0);
  }
  {
    // A journal found aborted turns the volume read-only.
    ext4_image img("ext4_1k.img");
    ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "errors=continue");
    KASSERT(m.mounted());
    super_block* sb = volume(m);
    jbd2_journal_abort(EXT4_SB(sb)->s_journal, -EIO);
    u64 mark = ktest::log_mark();
    jbd2_journal_handle* h = ext4_journal_start_sb(sb, 1, 1);
    KEXPECT_EQ(PTR_ERR(h), -EROFS);
    KEXPECT(sb->s_flags & MS_RDONLY);
    EXPECT_LOGGED(ktest::log_since(mark), "Detected aborted journal");
  }
}

// An error that a mount recorded in the journal (by aborting it) marks
// the volume as needing a check at the next mount, which clears the
// record: the mount after reports it no more.
KTEST(ext4_journal_access, an_error_recorded_in_the_journal_is_reported_once) {
  ext4_image img("ext4_1k.img");
  ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "errors=continue");
  KASSERT(m.mounted());
  jbd2_journal_abort(EXT4_SB(volume(m))->s_journal, -EIO);
  for (int round = 0; round < 2; ++round) {
    u64 mark = ktest::log_mark();
    m.mount_again(0, "errors=continue");
    KASSERT(m.mounted());
    const char* log = ktest::log_since(mark);
    KEXPECT_EQ(strstr(log, "Filesystem error recorded from previous mount: IO failure") != nullptr, round == 0);
    KEXPECT(EXT4_SB(volume(m))->s_mount_state & fs_state_error);
  }
}

// Work queued on a transaction runs once it has committed, in the order
// it was queued; an entry queued by another entry's callback runs in the
// same pass.
struct commit_work {
  ext4_journal_cb_entry jce;
  int id;
};
struct commit_log {
  int order[4];
  int count;
  int errors;
  jbd2_transaction* t;
  commit_work late;
};
commit_log* the_log;

void note_commit(super_block* sb, ext4_journal_cb_entry* jce, int error) {
  auto* w = reinterpret_cast<commit_work*>(jce);
  commit_log* log = the_log;
  log->order[log->count++] = w->id;
  log->errors += error;
  if (w->id != 1) return;
  log->late.id = 3;
  log->late.jce.jce_func = note_commit;
  spin_lock(&EXT4_SB(sb)->sb_misc_lock);
  list_add_tail(&log->late.jce.jce_list, &log->t->t_fs_private_list);
  spin_unlock(&EXT4_SB(sb)->sb_misc_lock);
}

KTEST(ext4_journal_access, commit_callbacks_run_after_the_commit) {
  ext4_image img("ext4_1k.img");
  ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = volume(m);
  commit_log log{};
  the_log = &log;
  commit_work first{{}, 1};
  commit_work second{{}, 2};
  jbd2_journal_handle* h = ext4_journal_start_sb(sb, 1, 1);
  KASSERT(!IS_ERR(h) && ext4_handle_valid(h));
  log.t = h->h_transaction;
  ext4_journal_callback_add(h, note_commit, &first.jce);
  ext4_journal_callback_add(h, note_commit, &second.jce);
  KEXPECT_EQ(ext4_journal_stop(h), 0);
  KEXPECT_EQ(log.count, 0);
  KEXPECT_EQ(ext4_force_commit(sb), 0);
  KEXPECT_EQ(log.count, 3);
  KEXPECT_EQ(log.order[0], 1);
  KEXPECT_EQ(log.order[1], 2);
  KEXPECT_EQ(log.order[2], 3);
  KEXPECT_EQ(log.errors, 0);
  KEXPECT(list_empty(&first.jce.jce_list));
  the_log = nullptr;
}

// A block filed in the running transaction and then freed, as data of an
// ordered-mode file (only forgotten) or as metadata (revoked): either way
// it leaves the transaction, and nothing of it is logged.
KTEST(ext4_journal_access, freed_data_is_forgotten_and_metadata_revoked) {
  ext4_image img("ext4_1k.img");
  ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = volume(m);
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  KASSERT(j != nullptr);
  inode* root = sb->s_root->d_inode;
  // A regular file's stand-in: the journal inode of the volume.
  inode* file = EXT4_SB(sb)->s_journal_inode;
  KASSERT(file != nullptr && S_ISREG(file->i_mode));
  static const struct {
    bool is_metadata;
  } cases[] = {{false}, {true}};
  // Blocks near the end of the volume, unused in the image.
  u64 block = ext4_blocks_count(EXT4_SB(sb)) - 8;
  for (const auto& c : cases) {
    jbd2_journal_handle* h = ext4_journal_start_sb(sb, 1, 4);
    KASSERT(!IS_ERR(h) && ext4_handle_valid(h));
    // Read, so that logging it unchanged writes back what it holds.
    buffer_head* bh = sb_bread(sb, ++block);
    KASSERT(bh != nullptr);
    KEXPECT_EQ(ext4_journal_get_write_access(sb, bh), 0);
    KEXPECT_EQ(ext4_handle_dirty_metadata(h, nullptr, bh), 0);
    get_bh(bh);
    KEXPECT_EQ(ext4_forget(h, c.is_metadata, c.is_metadata ? root : file, bh, block), 0);
    KEXPECT(!filed_in(h->h_transaction, bh));
    KEXPECT(!buffer_jbddirty(bh) && !buffer_dirty(bh));
    KEXPECT_EQ(ext4_journal_stop(h), 0);
    brelse(bh);
  }
}

// A buffer is filed only after write or create access in the handle's
// transaction: access given in an earlier transaction does not count, as
// that transaction's commit may have been copying the buffer meanwhile.
KTEST(ext4_journal_access, dirtying_needs_access_in_the_running_transaction) {
  ext4_image img("ext4_1k.img");
  ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "errors=continue");
  KASSERT(m.mounted());
  super_block* sb = volume(m);
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  KASSERT(j != nullptr);
  enum access_kind { write_access, create_access, no_access, access_before_commit };
  static const struct {
    access_kind access;
    int dirtied;
  } cases[] = {{write_access, 0}, {create_access, 0}, {no_access, -EUCLEAN}, {access_before_commit, -EUCLEAN}};
  u64 block = ext4_blocks_count(EXT4_SB(sb)) - 8;
  for (const auto& c : cases) {
    jbd2_journal_handle* h = ext4_journal_start_sb(sb, 1, 4);
    KASSERT(!IS_ERR(h) && ext4_handle_valid(h));
    buffer_head* bh = sb_bread(sb, ++block);
    KASSERT(bh != nullptr);
    if (c.access == write_access || c.access == access_before_commit)
      KEXPECT_EQ(ext4_journal_get_write_access(sb, bh), 0);
    if (c.access == create_access) {
      lock_buffer(bh);
      KEXPECT_EQ(ext4_journal_get_create_access(sb, bh), 0);
      unlock_buffer(bh);
    }
    if (c.access == access_before_commit) {
      // The handle goes on in the next transaction.
      KEXPECT_EQ(ext4_journal_stop(h), 0);
      KEXPECT_EQ(ext4_force_commit(sb), 0);
      h = ext4_journal_start_sb(sb, 1, 4);
      KASSERT(!IS_ERR(h) && ext4_handle_valid(h));
    }
    KEXPECT_EQ(ext4_handle_dirty_metadata(h, nullptr, bh), c.dirtied);
    KEXPECT_EQ(filed_in(h->h_transaction, bh), c.dirtied == 0);
    // A refused buffer leaves the handle aborted: its stop reports it.
    KEXPECT_EQ(ext4_journal_stop(h), c.dirtied);
    brelse(bh);
  }
}

namespace {

u32 revoke_records(jbd2_journal* j) {
  spin_lock(&j->j_revoke_spinlock);
  u32 n = j->j_revoke_current->hash_records;
  spin_unlock(&j->j_revoke_spinlock);
  return n;
}

// Whether a committed transaction still has to write the block home.
bool logged_by_committed(jbd2_journal* j, u64 block) {
  buffer_head* bh = __find_get_block(j->j_fs_bdev, block, j->j_block_size);
  if (!bh) return false;
  jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
  bool found = jh && jh->b_cp_transaction;
  if (jh) jbd2_journal_put_journal_head(jh);
  brelse(bh);
  return found;
}

// Allocates count blocks for ino and logs them as metadata in a
// transaction that is then committed: the log holds copies of them. The
// first block, or 0.
u64 log_new_blocks(super_block* sb, inode* ino, u32 count) {
  u64 first;
  {
    ext4_handle_guard g(sb, 1, static_cast<int>(count) + 8);
    if (!g.h) return 0;
    u32 got = count;
    int err = 0;
    first = ext4_new_meta_blocks(ino, 0, &got, &err);
    if (!first || got != count) return 0;
    for (u32 i = 0; i < count; ++i) {
      buffer_head* bh = sb_getblk(sb, first + i);
      lock_buffer(bh);
      KEXPECT_EQ(ext4_journal_get_create_access(sb, bh), 0);
      memset(bh->b_data, 0x5A, sb->s_blocksize);
      set_buffer_uptodate(bh);
      unlock_buffer(bh);
      KEXPECT_EQ(ext4_handle_dirty_metadata(g.h, nullptr, bh), 0);
      brelse(bh);
    }
  }
  KEXPECT_EQ(ext4_force_commit(sb), 0);
  return first;
}

}  // namespace

// Blocks with copies in the log, freed: data of an ordered-mode file gets
// no revoke record (it is never replayed, and a large extent would need
// more revoke blocks than a transaction may hold); metadata and
// journalled data get one record per block.
KTEST(ext4_journal_access, only_metadata_and_journalled_data_are_revoked) {
  constexpr u32 count = 4;
  static const struct {
    const char* options;
    u32 flags;
    u32 records;
  } cases[] = {
      {"data=ordered", free_blocks_forget, 0},
      {"data=ordered", free_blocks_metadata | free_blocks_forget, count},
      {"data=journal", free_blocks_forget, count},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
    KASSERT(m.mounted());
    super_block* sb = volume(m);
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/freed", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    u64 first = log_new_blocks(sb, ino, count);
    KASSERT(first != 0 && logged_by_committed(j, first));
    {
      ext4_handle_guard g(sb, 5, 8);
      KASSERT(g.h != nullptr);
      u32 before = revoke_records(j);
      ext4_free_blocks(ino, first, count, c.flags);
      KEXPECT_EQ(revoke_records(j) - before, c.records);
    }
    filp_close(f, nullptr);
  }
}

}  // namespace
}  // namespace zelvo
