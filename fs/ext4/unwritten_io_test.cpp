// Buffered writes into unwritten extents with "dioread_nolock": preallocated
// space, and every new block, stays unwritten until the write of the data
// completed, and the io_end of the writeback then converts the whole range
// it wrote at once. A write the disk refuses leaves its range
// unwritten: after a remount it reads as zeros, never as what the blocks
// held before. Partial-block writes never show old bytes, and direct
// writes beside a completed write whose conversion is still queued leave
// its data alone, with delayed allocation and without it; the volumes are
// saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/aio.h>
#include <zelvo/binfmts.h>
#include <zelvo/completion.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>
#include <zelvo/workqueue.h>

#include "../../mm/ktest_mmap.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 prealloc_blocks = 256;  // 1 MiB of 4 KiB blocks
constexpr u32 written_first = 32, written_count = 16;

struct mode_case {
  const char* options;
  const char* saved;
};

const mode_case modes[] = {
    {"dioread_nolock", "ext4_4k-unwritten-dioread-rw.img"},
    {"nodelalloc,dioread_nolock", "ext4_4k-unwritten-nodelalloc-dioread-rw.img"},
};

// Writes count blocks of fill from block first, a block per call.
bool write_blocks(file* f, u32 first, u32 count, u8 fill) {
  u8* block = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!block) return false;
  memset(block, fill, PAGE_SIZE);
  bool ok = true;
  for (u32 i = 0; i < count && ok; ++i)
    ok = kernel_write(f, reinterpret_cast<const char*>(block), PAGE_SIZE, static_cast<s64>(first + i) * PAGE_SIZE) ==
         static_cast<ssize_t>(PAGE_SIZE);
  kfree(block);
  return ok;
}

// Whether every block of the file reads fill inside [first, first +
// count) and zeros elsewhere, through a fresh page cache.
bool reads_back(vfsmount* mnt, const char* path, u32 blocks, u32 first, u32 count, u8 fill) {
  ktest::own_files files;
  ktest::rooted_at root(mnt);
  file* f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return false;
  u8* block = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  bool ok = block != nullptr;
  for (u32 b = 0; b < blocks && ok; ++b) {
    ok = kernel_read(f, static_cast<s64>(b) * PAGE_SIZE, reinterpret_cast<char*>(block), PAGE_SIZE) ==
         static_cast<int>(PAGE_SIZE);
    u8 want = b >= first && b < first + count ? fill : 0;
    for (u32 i = 0; i < PAGE_SIZE && ok; ++i) ok = block[i] == want;
  }
  kfree(block);
  filp_close(f, nullptr);
  task_work_run();
  return ok;
}

KTEST(ext4_unwritten, buffered_writes_into_preallocated_space_convert_once_written) {
  // Conversions run on the volume\'s work queue.
  blk_test::workers_up();
  for (const mode_case& c : modes) {
    ktest::ext4_image img("ext4_4k.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
    KASSERT(m.mounted());
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/prealloc", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      KEXPECT_EQ(do_fallocate(f, 0, 0, prealloc_blocks * PAGE_SIZE), 0);
      KEXPECT(write_blocks(f, written_first, written_count, 0x6C));
      // Prepared, not converted: the blocks read as zeros on the disk
      // until their data are there.
      KEXPECT(ktest::extent_at(ino, written_first).unwritten);
      KEXPECT(ktest::extent_at(ino, written_first + written_count - 1).unwritten);
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 0);
      // The range written turned written as one extent; the space around
      // it is still unwritten.
      ext4_ext_found done = ktest::extent_at(ino, written_first);
      KEXPECT(!done.unwritten);
      KEXPECT_EQ(done.first, written_first);
      KEXPECT_EQ(done.len, written_count);
      KEXPECT(ktest::extent_at(ino, written_first - 1).unwritten);
      KEXPECT(ktest::extent_at(ino, written_first + written_count).unwritten);
      const u8* on_disk = m.disk.rd.data + done.pblk * PAGE_SIZE;
      KEXPECT(on_disk[0] == 0x6C && on_disk[written_count * PAGE_SIZE - 1] == 0x6C);
      filp_close(f, nullptr);
      task_work_run();
    }
    m.mount_again(0, c.options);
    KASSERT(m.mounted());
    KEXPECT(reads_back(m.mnt, "/prealloc", prealloc_blocks, written_first, written_count, 0x6C));
    m.unmount();
    zs_ktest_save_file(c.saved, m.disk.rd.data, img.size);
  }
}

// With "dioread_nolock" a new file's blocks are allocated unwritten at
// writeback: the extent the write of 32 blocks got turns written once the
// data are on the disk, and a fresh mount reads them back.
KTEST(ext4_unwritten, dioread_nolock_allocates_unwritten_then_converts) {
  // Conversions run on the volume\'s work queue.
  blk_test::workers_up();
  static const mode_case cases[] = {
      {"dioread_nolock", "ext4_4k-dioread-new-rw.img"},
      {"nodelalloc,dioread_nolock", "ext4_4k-dioread-new-nodelalloc-rw.img"},
  };
  for (const mode_case& c : cases) {
    ktest::ext4_image img("ext4_4k.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
    KASSERT(m.mounted());
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/fresh", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      KEXPECT(write_blocks(f, 0, 32, 0x3D));
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 0);
      // Written all through (in one extent or in pieces the allocator
      // found apart).
      for (u32 lblk = 0; lblk < 32;) {
        ext4_ext_found done = ktest::extent_at(ino, lblk);
        KEXPECT(!done.unwritten);
        if (!done.len) break;
        lblk = done.first + done.len;
      }
      filp_close(f, nullptr);
      task_work_run();
    }
    m.mount_again(0, c.options);
    KASSERT(m.mounted());
    KEXPECT(reads_back(m.mnt, "/fresh", 32, 0, 32, 0x3D));
    m.unmount();
    zs_ktest_save_file(c.saved, m.disk.rd.data, img.size);
  }
}

KTEST(ext4_unwritten, refused_write_into_preallocated_space_reads_as_zeros) {
  // Conversions run on the volume\'s work queue.
  blk_test::workers_up();
  for (const mode_case& c : modes) {
    ktest::ext4_image img("ext4_4k.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
    KASSERT(m.mounted());
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/refused", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      KEXPECT_EQ(do_fallocate(f, 0, 0, prealloc_blocks * PAGE_SIZE), 0);
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      ext4_ext_found space = ktest::extent_at(ino, 0);
      KEXPECT(space.unwritten);
      // The blocks hold what an earlier file left there, and the disk
      // refuses to write over them.
      u64 first = space.pblk * (PAGE_SIZE / SECTOR_SIZE);
      u64 end = (space.pblk + prealloc_blocks) * (PAGE_SIZE / SECTOR_SIZE);
      memset(m.disk.rd.data + first * SECTOR_SIZE, 0x5A, (end - first) * SECTOR_SIZE);
      if (m.disk.durable) memset(m.disk.durable + first * SECTOR_SIZE, 0x5A, (end - first) * SECTOR_SIZE);
      m.disk.fail_write_first = first;
      m.disk.fail_write_end = end;
      KEXPECT(write_blocks(f, written_first, written_count, 0x6C));
      KEXPECT_EQ(vfs_fsync(f, 0), -EIO);
      // The failed runs are taken off the queue without converting.
      KEXPECT_EQ(ext4_flush_unwritten_io(ino), 0);
      KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 0);
      KEXPECT(ktest::extent_at(ino, written_first).unwritten);
      m.disk.fail_write_first = m.disk.fail_write_end = 0;
      filp_close(f, nullptr);
      task_work_run();
    }
    m.mount_again(0, c.options);
    KASSERT(m.mounted());
    KEXPECT(reads_back(m.mnt, "/refused", prealloc_blocks, 0, 0, 0));
    m.unmount();
  }
}

// Writes len bytes of fill at pos and writes the page back on its own (an
// io_end of its own), waiting for the data to reach the disk.
bool write_back_alone(file* f, s64 pos, u32 len, u8 fill) {
  u8* bytes = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
  if (!bytes) return false;
  memset(bytes, fill, len);
  bool ok = kernel_write(f, reinterpret_cast<const char*>(bytes), len, pos) == static_cast<ssize_t>(len);
  kfree(bytes);
  s64 page = pos & ~static_cast<s64>(PAGE_SIZE - 1);
  return ok && filemap_write_and_wait_range(f->f_mapping, page, page + PAGE_SIZE - 1) == 0;
}

// Small writes into adjacent blocks of one short preallocated extent
// (short enough to be zeroed whole rather than split), each written back
// in an io_end of its own while the conversions wait, so that both data
// are on the disk before either converts. A conversion must not zero the
// other write's block: after an fsync and a remount both read back, and
// the rest of the extent reads as zeros, never as the old bytes.
//
// Then the same writes with the power cut once their data are on the
// media but before any conversion: the next mount finds the extent
// unwritten and the whole range reads as zeros.
KTEST(ext4_unwritten, completed_writes_wait_for_their_own_conversion) {
  blk_test::workers_up();
  constexpr u32 blocks = 8;  // within the 32 KiB zeroed whole
  static const struct {
    u32 at;
    u32 len;
  } writes[] = {{5 * PAGE_SIZE + 100, 200}, {6 * PAGE_SIZE, 50}, {4 * PAGE_SIZE + PAGE_SIZE - 30, 30}};
  static const struct {
    bool cut;  // the power fails before the conversions run
  } ends[] = {{false}, {true}};
  u8* want = static_cast<u8*>(kzalloc(blocks * PAGE_SIZE, GFP_KERNEL));
  u8* got = static_cast<u8*>(kzalloc(blocks * PAGE_SIZE, GFP_KERNEL));
  KASSERT(want && got);
  for (const mode_case& c : modes) {
    for (const auto& end : ends) {
      ktest::ext4_image img("ext4_4k.img");
      KASSERT(img.bytes != nullptr);
      ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
      KASSERT(m.mounted());
      memset(want, 0, blocks * PAGE_SIZE);
      u64 pblk = 0;
      {
        ktest::own_files files;
        ktest::rooted_at root(m.mnt);
        file* f = filp_open("/adjacent", O_RDWR | O_CREAT, 0644);
        KASSERT(!IS_ERR(f));
        inode* ino = file_inode(f);
        KEXPECT_EQ(do_fallocate(f, 0, 0, blocks * PAGE_SIZE), 0);
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        ext4_ext_found space = ktest::extent_at(ino, 0);
        KEXPECT(space.unwritten);
        KEXPECT_EQ(space.len, blocks);
        pblk = space.pblk;
        // What an earlier file left in the blocks, on the media too.
        memset(m.disk.rd.data + pblk * PAGE_SIZE, 0x5A, blocks * PAGE_SIZE);
        memset(m.disk.durable + pblk * PAGE_SIZE, 0x5A, blocks * PAGE_SIZE);
        ktest::held_conversions held(ino->i_sb);
        u8 fill = 0x21;
        for (const auto& w : writes) {
          KEXPECT(write_back_alone(f, w.at, w.len, fill));
          memset(want + w.at, fill++, w.len);
        }
        // Every write is on the disk, each in a record of its own, and
        // none is converted yet: each block written is an unwritten
        // extent of its own.
        KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), static_cast<int>(sizeof writes / sizeof writes[0]));
        for (const auto& w : writes) {
          ext4_ext_found own = ktest::extent_at(ino, w.at / PAGE_SIZE);
          KEXPECT(own.unwritten && own.first == w.at / PAGE_SIZE && own.len == 1);
        }
        for (const auto& w : writes) KEXPECT_EQ(m.disk.rd.data[pblk * PAGE_SIZE + w.at], want[w.at]);
        if (end.cut) {
          // The data reach the media; from the next write on, nothing does.
          KEXPECT_EQ(blkdev_issue_flush(ino->i_sb->s_bdev), 0);
          m.disk.cut_at = m.disk.writes + 1;
          memset(want, 0, blocks * PAGE_SIZE);
        }
        held.release();
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 0);
        filp_close(f, nullptr);
        task_work_run();
      }
      if (end.cut) {
        m.unmount();
        m.disk.crash();
        m.disk.cut_at = 0;
        // The data written are on the media: only the extent, still
        // unwritten there, hides them.
        for (const auto& w : writes) KEXPECT(m.disk.rd.data[pblk * PAGE_SIZE + w.at] != 0x5A);
      }
      m.mount_again(0, c.options);
      KASSERT(m.mounted());
      {
        ktest::own_files files;
        ktest::rooted_at root(m.mnt);
        file* f = filp_open("/adjacent", O_RDONLY, 0);
        KASSERT(!IS_ERR(f));
        KEXPECT_EQ(kernel_read(f, 0, reinterpret_cast<char*>(got), blocks * PAGE_SIZE),
                   static_cast<int>(blocks * PAGE_SIZE));
        u32 first_bad = 0;
        while (first_bad < blocks * PAGE_SIZE && got[first_bad] == want[first_bad]) ++first_bad;
        KEXPECT_EQ(first_bad, blocks * PAGE_SIZE);
        filp_close(f, nullptr);
        task_work_run();
      }
      m.unmount();
    }
  }
  kfree(want);
  kfree(got);
}

// How a page of the file is dirtied without a buffered write: through the
// write fault of a shared mapping, or by a store through a mapping into a
// page whose clean buffers were dropped meanwhile, which leaves writeback
// to map its block.
enum class mapped_store { fault, no_buffers };

// Dirties bytes [from, from + len) of page index with fill the way a store
// through a shared writable mapping does.
bool store_through_mapping(file* f, mapped_store how, u32 index, u32 from, u32 len, u8 fill) {
  page* pg = read_mapping_page(f->f_mapping, index, f);
  if (IS_ERR(pg)) return false;
  bool ok = true;
  if (how == mapped_store::fault) {
    vm_area_struct vma = {};
    vma.vm_file = f;
    vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE;
    ok = f->f_op->mmap(f, &vma) == 0 && vma.vm_ops && vma.vm_ops->page_mkwrite;
    vm_fault vmf = {FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE, index, 0, pg};
    // The fault returns the page locked.
    ok = ok && vma.vm_ops->page_mkwrite(&vma, &vmf) == static_cast<int>(VM_FAULT_LOCKED);
    if (ok) {
      memset(static_cast<u8*>(page_address(pg)) + from, fill, len);
      unlock_page(pg);
    }
  } else {
    lock_page(pg);
    if (page_has_buffers(pg)) ok = try_to_release_page(pg, 0) != 0;
    ok = ok && !page_has_buffers(pg);
    memset(static_cast<u8*>(page_address(pg)) + from, fill, len);
    // The dirty bit the mapping passes on at writeback.
    set_page_dirty(pg);
    unlock_page(pg);
  }
  page_cache_release(pg);
  return ok;
}

// A small write into one block of a short preallocated extent completes,
// its conversion held back; then the next block is dirtied through a
// mapping and written back, by the fault's mapping or by writeback's.
// Mapping that block must not convert the extent whole: zeroing the
// written block's neighbour would overwrite the completed write's data.
// After the conversions, an fsync and a remount both stores read back and
// the rest of the extent reads as zeros, never as the old bytes.
KTEST(ext4_unwritten, mapped_stores_leave_completed_neighbours_alone) {
  blk_test::workers_up();
  constexpr u32 blocks = 8;  // within the 32 KiB zeroed whole
  constexpr s64 written_at = 5 * PAGE_SIZE + 100;
  constexpr u32 written_len = 200, stored_at = 10, stored_len = 50;
  static const mapped_store stores[] = {mapped_store::fault, mapped_store::no_buffers};
  u8* want = static_cast<u8*>(kzalloc(blocks * PAGE_SIZE, GFP_KERNEL));
  u8* got = static_cast<u8*>(kzalloc(blocks * PAGE_SIZE, GFP_KERNEL));
  KASSERT(want && got);
  memset(want + written_at, 0x31, written_len);
  memset(want + 6 * PAGE_SIZE + stored_at, 0x32, stored_len);
  for (const mode_case& c : modes) {
    for (mapped_store how : stores) {
      ktest::ext4_image img("ext4_4k.img");
      KASSERT(img.bytes != nullptr);
      ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
      KASSERT(m.mounted());
      {
        ktest::own_files files;
        ktest::rooted_at root(m.mnt);
        file* f = filp_open("/mapped", O_RDWR | O_CREAT, 0644);
        KASSERT(!IS_ERR(f));
        inode* ino = file_inode(f);
        KEXPECT_EQ(do_fallocate(f, 0, 0, blocks * PAGE_SIZE), 0);
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        ext4_ext_found space = ktest::extent_at(ino, 0);
        KEXPECT(space.unwritten);
        KEXPECT_EQ(space.len, blocks);
        // What an earlier file left in the blocks, on the media too.
        memset(m.disk.rd.data + space.pblk * PAGE_SIZE, 0x5A, blocks * PAGE_SIZE);
        memset(m.disk.durable + space.pblk * PAGE_SIZE, 0x5A, blocks * PAGE_SIZE);
        ktest::held_conversions held(ino->i_sb);
        KEXPECT(write_back_alone(f, written_at, written_len, 0x31));
        KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 1);
        KEXPECT(store_through_mapping(f, how, 6, stored_at, stored_len, 0x32));
        KEXPECT_EQ(filemap_write_and_wait_range(f->f_mapping, 6 * PAGE_SIZE, 7 * PAGE_SIZE - 1), 0);
        // The completed write's data are still on the disk.
        const u8* on_disk = m.disk.rd.data + space.pblk * PAGE_SIZE;
        KEXPECT(on_disk[written_at] == 0x31 && on_disk[written_at + written_len - 1] == 0x31);
        held.release();
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 0);
        filp_close(f, nullptr);
        task_work_run();
      }
      m.mount_again(0, c.options);
      KASSERT(m.mounted());
      {
        ktest::own_files files;
        ktest::rooted_at root(m.mnt);
        file* f = filp_open("/mapped", O_RDONLY, 0);
        KASSERT(!IS_ERR(f));
        memset(got, 0, blocks * PAGE_SIZE);
        KEXPECT_EQ(kernel_read(f, 0, reinterpret_cast<char*>(got), blocks * PAGE_SIZE),
                   static_cast<int>(blocks * PAGE_SIZE));
        u32 first_bad = 0;
        while (first_bad < blocks * PAGE_SIZE && got[first_bad] == want[first_bad]) ++first_bad;
        KEXPECT_EQ(first_bad, blocks * PAGE_SIZE);
        filp_close(f, nullptr);
        task_work_run();
      }
      m.unmount();
    }
  }
  kfree(want);
  kfree(got);
}

// Writes of a few bytes inside preallocated blocks whose disk space holds
// an earlier file's bytes: the rest of each block reads as zeros, before
// and after a fresh mount, never as the old bytes.
KTEST(ext4_unwritten, partial_block_writes_never_show_old_bytes) {
  blk_test::workers_up();
  static const mode_case partial_modes[] = {{"dioread_nolock", nullptr}, {"nodelalloc,dioread_nolock", nullptr}};
  static const struct {
    u32 at;
    u32 len;
  } writes[] = {{3 * PAGE_SIZE + 10, 5}, {7 * PAGE_SIZE + PAGE_SIZE - 10, 10}, {9 * PAGE_SIZE, PAGE_SIZE + 7}};
  constexpr u32 blocks = 16;
  for (const mode_case& c : partial_modes) {
    ktest::ext4_image img("ext4_4k.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
    KASSERT(m.mounted());
    u8* want = static_cast<u8*>(kzalloc(blocks * PAGE_SIZE, GFP_KERNEL));
    u8* got = static_cast<u8*>(kzalloc(blocks * PAGE_SIZE, GFP_KERNEL));
    KASSERT(want && got);
    for (const auto& w : writes) memset(want + w.at, 0x47, w.len);
    // The preallocation sets the size.
    const u32 size = blocks * PAGE_SIZE;
    for (int round = 0; round < 2; ++round) {
      if (round) m.mount_again(0, c.options);
      KASSERT(m.mounted());
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/partial", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      if (!round) {
        KEXPECT_EQ(do_fallocate(f, 0, 0, blocks * PAGE_SIZE), 0);
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        ext4_ext_found space = ktest::extent_at(file_inode(f), 0);
        KEXPECT(space.unwritten);
        memset(m.disk.rd.data + space.pblk * PAGE_SIZE, 0x5A, blocks * PAGE_SIZE);
        if (m.disk.durable) memset(m.disk.durable + space.pblk * PAGE_SIZE, 0x5A, blocks * PAGE_SIZE);
        for (const auto& w : writes)
          KEXPECT_EQ(kernel_write(f, reinterpret_cast<const char*>(want + w.at), w.len, w.at),
                     static_cast<ssize_t>(w.len));
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
      }
      KEXPECT_EQ(kernel_read(f, 0, reinterpret_cast<char*>(got), blocks * PAGE_SIZE), static_cast<int>(size));
      u32 first_bad = 0;
      while (first_bad < size && got[first_bad] == want[first_bad]) ++first_bad;
      KEXPECT_EQ(first_bad, size);
      filp_close(f, nullptr);
      task_work_run();
    }
    m.unmount();
    kfree(want);
    kfree(got);
  }
}

// Writes len bytes from the user buffer at pos through the file's
// direct_IO, as a synchronous direct write does (under the inode's mutex),
// and sets the size a write extending the file reached.
ssize_t direct_write(file* f, u32 user_buf, s64 pos, u32 len) {
  inode* ino = file_inode(f);
  kiocb iocb;
  init_sync_kiocb(&iocb, f);
  iovec iov = {user_buf, len};
  mutex_lock(&ino->i_mutex);
  ssize_t done = ino->i_mapping->a_ops->direct_IO(WRITE, &iocb, &iov, pos, 1);
  if (done > 0 && pos + done > i_size_read(ino)) {
    i_size_write(ino, pos + done);
    mark_inode_dirty(ino);
  }
  mutex_unlock(&ino->i_mutex);
  return done;
}

// A small buffered write into a short preallocated extent completes, its
// conversion held back, and then a direct write lands beside it: inside
// the same block (part of a block, whose rest a direct write into
// unwritten space writes as zeros), or in a whole block of space
// preallocated beyond the size, extending the file (mapped through block
// allocation, which may zero the unwritten blocks around it). Neither may
// zero the completed write's data: after an fsync and a remount both
// writes read back and the rest reads as zeros, never as the old bytes.
KTEST(ext4_unwritten, direct_writes_leave_completed_buffered_data_alone) {
  blk_test::workers_up();
  constexpr u32 blocks = 8;  // within the 32 KiB zeroed whole
  constexpr s64 buffered_at = 5 * PAGE_SIZE + 100;
  constexpr u32 buffered_len = 200, user_buf = 0x400000;
  static const struct {
    s64 at;
    u32 len;
    u32 fallocate_mode;
  } directs[] = {{5 * PAGE_SIZE + 2048, 512, 0}, {7 * PAGE_SIZE, PAGE_SIZE, FALLOC_FL_KEEP_SIZE}};
  constexpr u32 file_bytes = blocks * PAGE_SIZE;
  u8* want = static_cast<u8*>(kzalloc(file_bytes, GFP_KERNEL));
  u8* got = static_cast<u8*>(kzalloc(file_bytes, GFP_KERNEL));
  KASSERT(want && got);
  for (const mode_case& c : modes) {
    for (const auto& d : directs) {
      ktest::ext4_image img("ext4_4k.img");
      KASSERT(img.bytes != nullptr);
      ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
      KASSERT(m.mounted());
      memset(want, 0, file_bytes);
      memset(want + buffered_at, 0x31, buffered_len);
      memset(want + d.at, 0x41, d.len);
      s64 size = d.fallocate_mode ? d.at + d.len : blocks * PAGE_SIZE;
      {
        ktest::own_files files;
        ktest::rooted_at root(m.mnt);
        ktest::mm_fixture mm;
        KASSERT(mm.map(user_buf, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == user_buf);
        KASSERT(access_remote_vm(mm.mm, user_buf, want + d.at, static_cast<int>(d.len), 1) == static_cast<int>(d.len));
        file* f = filp_open("/beside", O_RDWR | O_CREAT, 0644);
        KASSERT(!IS_ERR(f));
        inode* ino = file_inode(f);
        KEXPECT_EQ(do_fallocate(f, d.fallocate_mode, 0, blocks * PAGE_SIZE), 0);
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        ext4_ext_found space = ktest::extent_at(ino, 0);
        KEXPECT(space.unwritten);
        KEXPECT_EQ(space.len, blocks);
        // What an earlier file left in the blocks, on the media too.
        memset(m.disk.rd.data + space.pblk * PAGE_SIZE, 0x5A, blocks * PAGE_SIZE);
        memset(m.disk.durable + space.pblk * PAGE_SIZE, 0x5A, blocks * PAGE_SIZE);
        ktest::held_conversions held(ino->i_sb);
        KEXPECT(write_back_alone(f, buffered_at, buffered_len, 0x31));
        ext4_ext_found own = ktest::extent_at(ino, buffered_at / PAGE_SIZE);
        KEXPECT(own.unwritten && own.first == buffered_at / PAGE_SIZE && own.len == 1);
        KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 1);
        KEXPECT_EQ(direct_write(f, user_buf, d.at, d.len), static_cast<ssize_t>(d.len));
        held.release();
        KEXPECT_EQ(vfs_fsync(f, 0), 0);
        KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 0);
        KEXPECT_EQ(i_size_read(ino), size);
        filp_close(f, nullptr);
        task_work_run();
      }
      m.mount_again(0, c.options);
      KASSERT(m.mounted());
      {
        ktest::own_files files;
        ktest::rooted_at root(m.mnt);
        file* f = filp_open("/beside", O_RDONLY, 0);
        KASSERT(!IS_ERR(f));
        memset(got, 0xEE, file_bytes);
        KEXPECT_EQ(kernel_read(f, 0, reinterpret_cast<char*>(got), file_bytes), static_cast<int>(size));
        u32 first_bad = 0;
        while (first_bad < size && got[first_bad] == want[first_bad]) ++first_bad;
        KEXPECT_EQ(first_bad, static_cast<u32>(size));
        filp_close(f, nullptr);
        task_work_run();
      }
      m.unmount();
    }
  }
  kfree(want);
  kfree(got);
}


// A buffered write into preallocated space completes, its conversion held
// back; a direct read of its block then returns the data, not the zeros
// the still unwritten extent stands for.
KTEST(ext4_unwritten, direct_read_sees_completed_write_before_its_conversion) {
  blk_test::workers_up();
  constexpr u32 blocks = 8, user_buf = 0x400000;
  constexpr s64 written_at = 5 * PAGE_SIZE + 100;
  constexpr u32 written_len = 200;
  u8* got = static_cast<u8*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  KASSERT(got);
  for (const mode_case& c : modes) {
    ktest::ext4_image img("ext4_4k.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    ktest::mm_fixture mm;
    KASSERT(mm.map(user_buf, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == user_buf);
    file* f = filp_open("/read", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    KEXPECT_EQ(do_fallocate(f, 0, 0, blocks * PAGE_SIZE), 0);
    ktest::held_conversions held(ino->i_sb);
    KEXPECT(write_back_alone(f, written_at, written_len, 0x61));
    KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 1);
    kiocb iocb;
    init_sync_kiocb(&iocb, f);
    iovec iov = {user_buf, PAGE_SIZE};
    KEXPECT_EQ(ino->i_mapping->a_ops->direct_IO(READ, &iocb, &iov, 5 * PAGE_SIZE, 1), static_cast<ssize_t>(PAGE_SIZE));
    KEXPECT_EQ(access_remote_vm(mm.mm, user_buf, got, PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
    u32 at = written_at - 5 * PAGE_SIZE;
    KEXPECT(got[at] == 0x61 && got[at + written_len - 1] == 0x61 && got[at - 1] == 0 && got[at + written_len] == 0);
    held.release();
    filp_close(f, nullptr);
    task_work_run();
  }
  kfree(got);
}

// A direct write into the middle of preallocated space splits its block
// off first. With the extent tree in the inode full (four extents) and no
// block left on the volume for a new tree node, the preallocated extent,
// inside the file, turns written whole instead, zeroed on the disk: the
// write's block reads back and the rest of the extent as zeros, never as
// the old bytes, also after a fresh mount.
KTEST(ext4_unwritten, direct_write_on_full_volume_zeroes_extent_it_cannot_split) {
  blk_test::workers_up();
  constexpr u32 space_blocks = 8, written_block = 3, user_buf = 0x400000;
  static const u32 single_blocks[] = {20, 40, 60};
  ktest::ext4_image img("ext4_4k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    ktest::mm_fixture mm;
    KASSERT(mm.map(user_buf, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == user_buf);
    u8* fill = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    KASSERT(fill);
    memset(fill, 0x41, PAGE_SIZE);
    KASSERT(access_remote_vm(mm.mm, user_buf, fill, PAGE_SIZE, 1) == static_cast<int>(PAGE_SIZE));
    kfree(fill);
    file* f = filp_open("/full", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    KEXPECT_EQ(do_fallocate(f, 0, 0, space_blocks * PAGE_SIZE), 0);
    for (u32 b : single_blocks) KEXPECT_EQ(do_fallocate(f, 0, static_cast<s64>(b) * PAGE_SIZE, PAGE_SIZE), 0);
    const u8* root_node = reinterpret_cast<const u8*>(EXT4_I(ino)->i_block_map);
    KEXPECT_EQ(ext4_le16(root_node + 2), 4);  // entries: the root is full
    KEXPECT_EQ(ext4_le16(root_node + 6), 0);  // depth
    ext4_ext_found space = ktest::extent_at(ino, 0);
    KEXPECT(space.unwritten && space.len == space_blocks);
    memset(m.disk.rd.data + space.pblk * PAGE_SIZE, 0x5A, space_blocks * PAGE_SIZE);
    memset(m.disk.durable + space.pblk * PAGE_SIZE, 0x5A, space_blocks * PAGE_SIZE);
    file* filler = filp_open("/filler", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(filler));
    KEXPECT_EQ(do_fallocate(filler, 0, 0, static_cast<s64>(img.size) * 2), -ENOSPC);
    KEXPECT_EQ(direct_write(f, user_buf, written_block * PAGE_SIZE, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
    space = ktest::extent_at(ino, 0);
    KEXPECT(!space.unwritten && space.first == 0 && space.len == space_blocks);
    KEXPECT_EQ(ext4_le16(root_node + 6), 0);
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    KEXPECT(reads_back(m.mnt, "/full", space_blocks, written_block, 1, 0x41));
    filp_close(filler, nullptr);
    filp_close(f, nullptr);
    task_work_run();
  }
  m.mount_again(0);
  KASSERT(m.mounted());
  KEXPECT(reads_back(m.mnt, "/full", space_blocks, written_block, 1, 0x41));
  m.unmount();
  zs_ktest_save_file("ext4_4k-unwritten-full-zeroout-rw.img", m.disk.durable, img.size);
}

}  // namespace
}  // namespace zelvo
