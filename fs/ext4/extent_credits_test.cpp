// Journal credits of extent changes in a deep tree: a file fragmented
// into some 800 extents (a tree two index levels deep on 1 KiB blocks)
// is written back, has its gaps filled, is preallocated over its holes
// and written over into that space, and no handle files more buffers
// than it reserved: one that has made an extent change takes the
// credits of the next (a tree grow and a split at every level) before
// making it, or goes on under a new handle. On the journal's smallest log
// (1 MiB: 256 blocks a transaction), with delayed allocation and without.
// The volumes are saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/aio.h>
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/mman.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>
#include <zelvo/uio.h>
#include <zelvo/xattr.h>

#include "../../mm/ktest_mmap.h"
#include "../jbd2/jbd2.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 volume_size = 12u << 20;
constexpr u32 block = 1024;
constexpr u32 pieces = 800;  // every other block of 1600

u16 root_depth(inode* ino) { return ext4_le16(reinterpret_cast<const u8*>(EXT4_I(ino)->i_block_map) + 6); }

// Writes one block of fill at every other block, a call each.
bool write_every_other(file* f, u8 fill) {
  u8 buf[block];
  memset(buf, fill, sizeof buf);
  for (u32 k = 0; k < pieces; ++k)
    if (kernel_write(f, reinterpret_cast<const char*>(buf), block, static_cast<s64>(2 * k) * block) !=
        static_cast<ssize_t>(block))
      return false;
  return true;
}

constexpr u32 chunk = 32 * block;  // bytes per call of the whole-file passes

// Writes the whole 2 x pieces blocks with fill, a chunk per call.
bool write_all(file* f, u8* buf, u8 fill) {
  memset(buf, fill, chunk);
  for (u32 at = 0; at < 2 * pieces * block; at += chunk)
    if (kernel_write(f, reinterpret_cast<const char*>(buf), chunk, at) != static_cast<ssize_t>(chunk)) return false;
  return true;
}

// Whether every byte of the file reads fill.
bool reads_all(file* f, u8* buf, u8 fill) {
  for (u32 at = 0; at < 2 * pieces * block; at += chunk) {
    if (kernel_read(f, at, reinterpret_cast<char*>(buf), chunk) != static_cast<int>(chunk)) return false;
    for (u32 i = 0; i < chunk; ++i)
      if (buf[i] != fill) return false;
  }
  return true;
}

KTEST(ext4_credits, extent_changes_in_a_deep_tree_stay_within_their_handles) {
  // Conversions run on the volume\'s work queue.
  blk_test::workers_up();
  static const struct {
    const char* options;
    const char* saved;
  } cases[] = {{"", "ext4_xtree-credits-rw.img"}, {"nodelalloc", "ext4_xtree-credits-nodelalloc-rw.img"}};
  u8* buf = static_cast<u8*>(kmalloc(chunk, GFP_KERNEL));
  KASSERT(buf != nullptr);
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_xtree.img");
    KASSERT(img.bytes != nullptr);
    u8* full = blk_test::disk_zalloc(volume_size);
    memcpy(full, img.bytes, img.size);
    {
      ktest::ext4_disk_mount m(full, volume_size, "ext4", 0, c.options);
      // The disk holds both of its copies now; the staging one goes, as a third
      // copy of the volume would leave too little memory for the writes' dirty
      // pages.
      blk_test::disk_free(full, volume_size);
      KASSERT(m.mounted());
      jbd2_journal* j = EXT4_SB(m.mnt->mnt_sb)->s_journal;
      KASSERT(j != nullptr);
      u32 overdrawn_before = j->j_overdrawn_buffers;
      {
        ktest::own_files files;
        ktest::rooted_at root(m.mnt);
        // Fragments written back, then the gaps between them filled.
        file* f = filp_open("/frag", O_RDWR | O_CREAT, 0644);
        KASSERT(!IS_ERR(f));
        KEXPECT(write_every_other(f, 0x21));
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        KEXPECT(root_depth(file_inode(f)) >= 2);
        KEXPECT(write_all(f, buf, 0x22));
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        KEXPECT(reads_all(f, buf, 0x22));
        filp_close(f, nullptr);
        // Fragments, space preallocated in every hole between them, and
        // a write over all of it converting what it wrote there.
        f = filp_open("/sparse", O_RDWR | O_CREAT, 0644);
        KASSERT(!IS_ERR(f));
        KEXPECT(write_every_other(f, 0x31));
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        KEXPECT_EQ(do_fallocate(f, 0, 0, 2 * pieces * block), 0);
        KEXPECT(root_depth(file_inode(f)) >= 2);
        KEXPECT(write_all(f, buf, 0x32));
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        KEXPECT_EQ(atomic_read(&EXT4_I(file_inode(f))->i_unwritten_pending), 0);
        KEXPECT(reads_all(f, buf, 0x32));
        filp_close(f, nullptr);
        task_work_run();
      }
      // No handle filed a buffer beyond its credits.
      KEXPECT_EQ(j->j_overdrawn_buffers, overdrawn_before);
      m.unmount();
      zs_ktest_save_file(c.saved, m.disk.rd.data, volume_size);
    }
  }
  kfree(buf);
}

// Delayed-allocation writes landing one block at a time inside space
// preallocated as one extent: each splits it, so the tree grows a level and
// splits leaves under the small handle of write preparation. Then the file,
// one with blocks and an attribute block and an empty one are unlinked,
// their eviction freeing blocks and releasing the inodes. No handle files more buffers
// than it reserved.
KTEST(ext4_credits, delalloc_into_preallocated_space_and_unlink_stay_within_their_handles) {
  blk_test::workers_up();
  u8* buf = static_cast<u8*>(kmalloc(chunk, GFP_KERNEL));
  KASSERT(buf != nullptr);
  memset(buf, 0x41, chunk);
  ktest::ext4_image img("ext4_xtree.img");
  KASSERT(img.bytes != nullptr);
  u8* full = blk_test::disk_zalloc(volume_size);
  memcpy(full, img.bytes, img.size);
  {
    ktest::ext4_disk_mount m(full, volume_size, "ext4", 0, "");
    // The disk holds both of its copies now; the staging one goes, as a third
    // copy of the volume would leave too little memory for the writes' dirty
    // pages.
    blk_test::disk_free(full, volume_size);
    KASSERT(m.mounted());
    jbd2_journal* j = EXT4_SB(m.mnt->mnt_sb)->s_journal;
    KASSERT(j != nullptr);
    // Every write splits the extent rather than zeroing its neighbours.
    EXT4_SB(m.mnt->mnt_sb)->s_extent_max_zeroout_kb = 0;
    u32 overdrawn_before = j->j_overdrawn_buffers;
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/prealloc", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      KEXPECT_EQ(do_fallocate(f, 0, 0, 2 * pieces * block), 0);
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      for (u32 k = 0; k < pieces; ++k)
        KEXPECT_EQ(kernel_write(f, reinterpret_cast<const char*>(buf), block, static_cast<s64>(2 * k) * block),
                   static_cast<ssize_t>(block));
      KEXPECT(root_depth(file_inode(f)) >= 2);
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      filp_close(f, nullptr);
      // A written file with an attribute block.
      f = filp_open("/written", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      KEXPECT(write_all(f, buf, 0x42));
      memset(buf, 0x43, 600);
      KEXPECT_EQ(vfs_setxattr(f->f_path.dentry, "user.big", buf, 600, 0), 0);
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      KEXPECT(EXT4_I(file_inode(f))->i_xattr_block != 0);
      filp_close(f, nullptr);
      // And an empty one: its eviction has no blocks to free.
      f = filp_open("/empty", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      filp_close(f, nullptr);
      task_work_run();
      // Each eviction starts a transaction of its own, so the bitmaps and
      // descriptors it changes are filed anew.
      static const char* const names[] = {"/prealloc", "/written", "/empty"};
      for (const char* name : names) {
        KEXPECT_EQ(ext4_force_commit(m.mnt->mnt_sb), 0);
        ktest::kernel_args args;
        KEXPECT_EQ(sys_unlink(args(name)), 0);
        task_work_run();
      }
    }
    KEXPECT_EQ(j->j_overdrawn_buffers, overdrawn_before);
    m.unmount();
    zs_ktest_save_file("ext4_xtree-credits-unlink-rw.img", m.disk.rd.data, volume_size);
  }
  kfree(buf);
}

// The same on 4 KiB blocks with "dioread_nolock", where writes map holes
// as unwritten extents under a handle of their own (nested in that of a
// buffered write) and convert what they wrote once the I/O completed. Two
// files of 400 extents (the tree grows a level and its leaf splits): one
// written a block per call and then over its gaps, buffered; one the same
// through direct writes, the second pass mapping several holes per call.
// Then space preallocated as a few large extents is written a block here
// and there, each conversion splitting an extent in three. No handle
// files more buffers than it reserved.
namespace unwritten4k {

constexpr u32 volume_4k = 12u << 20;
constexpr u32 block_4k = 4096;
constexpr u32 pieces_4k = 400;      // every other block of 800
constexpr u32 chunk_blocks = 16;    // blocks per call of the whole-file passes
constexpr u32 user_buf = 0x400000;  // the direct writes' buffer

// Writes fill over blocks [first, first + count) of f, buffered or
// direct (from the user buffer), a call of blocks_per_call at a time.
bool write_blocks(mm_struct* mm, file* f, u32 first, u32 count, u32 step, u32 blocks_per_call, u8 fill,
                  bool direct) {
  int len = static_cast<int>(blocks_per_call * block_4k);
  u8* buf = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
  if (!buf) return false;
  memset(buf, fill, len);
  bool ok = !direct || access_remote_vm(mm, user_buf, buf, len, 1) == len;
  inode* ino = file_inode(f);
  for (u32 b = first; b < first + count && ok; b += step) {
    s64 pos = static_cast<s64>(b) * block_4k;
    ssize_t done;
    if (direct) {
      // The file's direct_IO, under the inode's mutex as writers hold it.
      kiocb iocb;
      init_sync_kiocb(&iocb, f);
      iovec iov = {user_buf, static_cast<u32>(len)};
      mutex_lock(&ino->i_mutex);
      done = ino->i_mapping->a_ops->direct_IO(WRITE, &iocb, &iov, pos, 1);
      // Pages cached by earlier reads no longer show the file.
      invalidate_inode_pages2_range(ino->i_mapping, static_cast<u32>(pos >> PAGE_SHIFT),
                                    static_cast<u32>((pos + len - 1) >> PAGE_SHIFT));
      mutex_unlock(&ino->i_mutex);
    } else {
      done = kernel_write(f, reinterpret_cast<const char*>(buf), len, pos);
      // Written back call by call: a dirty-page limit reached would wait
      // for a flusher the test disk does not have.
      if (done == len && filemap_write_and_wait_range(f->f_mapping, pos, pos + len - 1)) done = -EIO;
    }
    ok = done == len;
  }
  kfree(buf);
  return ok;
}

// Whether blocks [0, blocks) read fill where want(b) and zeros elsewhere.
template <typename Want>
bool reads_back(file* f, u32 blocks, u8 fill, Want want) {
  u8* buf = static_cast<u8*>(kmalloc(block_4k, GFP_KERNEL));
  bool ok = buf != nullptr;
  for (u32 b = 0; b < blocks && ok; ++b) {
    ok = kernel_read(f, static_cast<s64>(b) * block_4k, reinterpret_cast<char*>(buf), block_4k) ==
         static_cast<int>(block_4k);
    u8 expect = want(b) ? fill : 0;
    for (u32 i = 0; i < block_4k && ok; ++i) ok = buf[i] == expect;
  }
  kfree(buf);
  return ok;
}

void unlink_file(const char* name) {
  ktest::kernel_args args;
  KEXPECT_EQ(sys_unlink(args(name)), 0);
  task_work_run();
}

}  // namespace unwritten4k

KTEST(ext4_credits, unwritten_writes_growing_the_tree_stay_within_their_handles) {
  using namespace unwritten4k;
  blk_test::workers_up();
  static const struct {
    const char* options;
    const char* saved;
  } cases[] = {{"dioread_nolock,nodelalloc", "ext4_xtree_4k-credits-nodelalloc-rw.img"},
               {"dioread_nolock", "ext4_xtree_4k-credits-rw.img"}};
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_xtree_4k.img");
    KASSERT(img.bytes != nullptr);
    u8* full = blk_test::disk_zalloc(volume_4k);
    memcpy(full, img.bytes, img.size);
    {
      ktest::ext4_disk_mount m(full, volume_4k, "ext4", 0, c.options);
      // The disk holds both of its copies now; the staging one goes, as a third
      // copy of the volume would leave too little memory for the writes' dirty
      // pages.
      blk_test::disk_free(full, volume_4k);
      KASSERT(m.mounted());
      jbd2_journal* j = EXT4_SB(m.mnt->mnt_sb)->s_journal;
      KASSERT(j != nullptr);
      // Writes split preallocated extents rather than zero around them.
      EXT4_SB(m.mnt->mnt_sb)->s_extent_max_zeroout_kb = 0;
      u32 overdrawn_before = j->j_overdrawn_buffers;
      {
        ktest::own_files files;
        ktest::rooted_at root(m.mnt);
        ktest::mm_fixture mm;
        KASSERT(mm.map(user_buf, chunk_blocks * block_4k, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == user_buf);
        auto even = [](u32 b) { return b % 2 == 0; };
        auto all = [](u32) { return true; };
        static const struct {
          const char* name;
          bool direct;
        } passes[] = {{"/buffered", false}, {"/direct", true}};
        for (const auto& p : passes) {
          file* f = filp_open(p.name, O_RDWR | O_CREAT, 0644);
          KASSERT(!IS_ERR(f));
          // Within the file first: direct writes extending it go another way.
          KEXPECT_EQ(do_truncate(f->f_path.dentry, 2 * pieces_4k * block_4k, 0, f), 0);
          KEXPECT(write_blocks(mm.mm, f, 0, 2 * pieces_4k, 2, 1, 0x51, p.direct));
          KEXPECT_EQ(vfs_fsync(f, 0), 0);
          KEXPECT_EQ(root_depth(file_inode(f)), 1);
          KEXPECT(reads_back(f, 2 * pieces_4k, 0x51, even));
          KEXPECT(write_blocks(mm.mm, f, 0, 2 * pieces_4k, chunk_blocks, chunk_blocks, 0x52, p.direct));
          KEXPECT_EQ(vfs_fsync(f, 0), 0);
          KEXPECT_EQ(atomic_read(&EXT4_I(file_inode(f))->i_unwritten_pending), 0);
          KEXPECT(reads_back(f, 2 * pieces_4k, 0x52, all));
          filp_close(f, nullptr);
          task_work_run();
          unlink_file(p.name);
        }
        // Preallocated space, a block written in every other one.
        file* f = filp_open("/prealloc", O_RDWR | O_CREAT, 0644);
        KASSERT(!IS_ERR(f));
        KEXPECT_EQ(do_fallocate(f, 0, 0, 2 * pieces_4k * block_4k), 0);
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        KEXPECT(write_blocks(mm.mm, f, 0, 2 * pieces_4k, 2, 1, 0x53, false));
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        KEXPECT_EQ(root_depth(file_inode(f)), 1);
        KEXPECT_EQ(atomic_read(&EXT4_I(file_inode(f))->i_unwritten_pending), 0);
        KEXPECT(reads_back(f, 2 * pieces_4k, 0x53, even));
        filp_close(f, nullptr);
        task_work_run();
      }
      // No handle filed a buffer beyond its credits.
      KEXPECT_EQ(j->j_overdrawn_buffers, overdrawn_before);
      m.unmount();
      zs_ktest_save_file(c.saved, m.disk.rd.data, volume_4k);
    }
  }
}

}  // namespace
}  // namespace zelvo
