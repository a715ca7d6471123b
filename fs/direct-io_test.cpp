// Direct I/O of a block-mapped file on the test disk, from the pages of a
// test address space: alignment, holes, the end of the file, requests finer
// than the file's blocks, writes that stop at a hole or allocate, a user
// buffer that faults halfway, I/O errors, and requests of many bios.
#include <zelvo/direct_io.h>

#include <asm/mm_init.h>
#include <zelvo/aio.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mman.h>
#include <zelvo/pagemap.h>
#include <zelvo/uio.h>

#include "../mm/ktest_mmap.h"
#include "ktest_mapped_file.h"

namespace zelvo {
namespace {

using ktest::mapped_file;
constexpr u32 BLOCK = mapped_file::BLOCK;
constexpr u32 USER_BUF = 0x400000;

// A file and a user buffer of pages pages at USER_BUF in the current task.
struct dio_env {
  mapped_file f;
  ktest::mm_fixture mm;
  u32 pages;
  explicit dio_env(u32 nr_pages, u64 last_allocated = 200) : f(512, last_allocated), pages(nr_pages) {
    KASSERT(mm.map(USER_BUF, nr_pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == USER_BUF);
  }
  // The kernel's view of the user buffer's byte at offset.
  u8* user(u32 offset) {
    page* pg = nullptr;
    BUG_ON(get_user_pages_fast(USER_BUF + offset, 1, 1, &pg) != 1);
    u8* mem = static_cast<u8*>(page_address(pg)) + (offset & ~PAGE_MASK);
    put_page(pg);  // the mapping keeps it
    return mem;
  }
  void fill(u32 offset, u8 value, u32 len) {
    for (u32 i = 0; i < len; ++i) *user(offset + i) = value;
  }
  bool user_holds_pattern(u32 offset, u64 disk_byte, u32 len) {
    for (u32 i = 0; i < len; ++i)
      if (*user(offset + i) != mapped_file::pattern(disk_byte + i)) return false;
    return true;
  }
  bool user_all(u32 offset, u8 value, u32 len) {
    for (u32 i = 0; i < len; ++i)
      if (*user(offset + i) != value) return false;
    return true;
  }
  ssize_t io(int rw, s64 offset, u32 addr, u32 len, int flags = 0) {
    kiocb iocb;
    init_sync_kiocb(&iocb, nullptr);
    iovec iov = {addr, len};
    return __blockdev_direct_IO(rw, &iocb, f.ino, f.bdev, &iov, offset, 1, mapped_file::get_block, nullptr, nullptr,
                                flags);
  }
};

KTEST(direct_io, misaligned_requests_are_refused_and_empty_ones_do_nothing) {
  dio_env e(2);
  e.f.set_size(8 * BLOCK);
  e.f.map_run(0, 8, 30);
  static const struct {
    int rw;
    s64 offset;
    u32 addr;
    u32 len;
    ssize_t result;
  } cases[] = {
      {READ, 1, USER_BUF, 512, -EINVAL},         // below the device's sector
      {READ, 0, USER_BUF + 10, 512, -EINVAL},    // user address
      {READ, 0, USER_BUF, 511, -EINVAL},         // length
      {WRITE, 100, USER_BUF, 512, -EINVAL},
      {READ, 0, USER_BUF, 0, 0},
      {WRITE, 0, USER_BUF, 0, 0},
      {READ, 512, USER_BUF + 512, 1024, 1024},   // finer than the file's blocks: in sectors
  };
  for (const auto& c : cases) {
    e.f.forget_served();
    KEXPECT_EQ(e.io(c.rw, c.offset, c.addr, c.len), c.result);
    if (c.result <= 0) KEXPECT_EQ(e.f.d.rd.nr_served, 0u);
  }
  KEXPECT(e.user_holds_pattern(512, 30 * BLOCK + 512, 1024));
}

// Blocks 0-1 and 3-5 mapped, block 2 a hole, the file ending 100 bytes
// into block 5: the hole reads as zeros, the read stops at the end of the
// file, and each run on disk is one bio.
KTEST(direct_io, reads_zero_holes_and_stop_at_the_end_of_the_file) {
  dio_env e(2);
  e.f.set_size(5 * BLOCK + 100);
  e.f.map_run(0, 2, 30);
  e.f.map_run(3, 3, 40);
  e.fill(0, 0xEE, 2 * PAGE_SIZE);
  e.f.forget_served();
  KEXPECT_EQ(e.io(READ, 0, USER_BUF, 2 * PAGE_SIZE), static_cast<ssize_t>(5 * BLOCK + 100));
  KEXPECT(e.user_holds_pattern(0, 30 * BLOCK, 2 * BLOCK));
  KEXPECT(e.user_all(2 * BLOCK, 0, BLOCK));
  KEXPECT(e.user_holds_pattern(3 * BLOCK, 40 * BLOCK, 3 * BLOCK));
  KEXPECT(e.user_all(6 * BLOCK, 0xEE, 2 * BLOCK));  // beyond the end: untouched
  KEXPECT_EQ(e.f.d.bios, 2u);

  e.f.d.rd.fail_with = -EIO;
  KEXPECT_EQ(e.io(READ, 0, USER_BUF, PAGE_SIZE), -EIO);
  e.f.d.rd.fail_with = 0;
}

// Every block of the file on its own, so that each is a bio: more than
// the 64 after which completed bios are reaped during the request.
KTEST(direct_io, a_request_of_many_bios_reaps_and_completes) {
  dio_env e(25);
  e.f.set_size(100 * BLOCK);
  for (u32 i = 0; i < 100; ++i) e.f.map[i] = 2 * i + 1 + 1;
  e.f.forget_served();
  KEXPECT_EQ(e.io(READ, 0, USER_BUF, 100 * BLOCK), static_cast<ssize_t>(100 * BLOCK));
  KEXPECT_EQ(e.f.d.bios, 100u);
  bool all = true;
  for (u32 i = 0; i < 100; ++i) all = all && e.user_holds_pattern(i * BLOCK, (2 * i + 1) * BLOCK, BLOCK);
  KEXPECT(all);
}

// A write that meets a hole inside the file: with DIOF_SKIP_HOLES it stops
// there and reports the bytes before it (the caller writes the rest through
// the cache); otherwise the block is allocated and written.
KTEST(direct_io, writes_stop_at_holes_or_allocate_them) {
  static const struct {
    int flags;
    ssize_t result;
    u64 allocated;  // the disk block that file block 2 got, 0 for none
  } cases[] = {{DIOF_SKIP_HOLES, 2 * BLOCK, 0}, {0, PAGE_SIZE, 101}};
  for (const auto& c : cases) {
    dio_env e(1, 100);
    e.f.set_size(PAGE_SIZE);
    e.f.map_run(0, 2, 50);
    e.f.map_run(3, 1, 53);
    e.fill(0, 0x3C, PAGE_SIZE);
    KEXPECT_EQ(e.io(WRITE, 0, USER_BUF, PAGE_SIZE, c.flags), c.result);
    KEXPECT(mapped_file::all_bytes(e.f.disk_block(50), 0x3C, 2 * BLOCK));
    KEXPECT_EQ(e.f.map[2], c.allocated ? c.allocated + 1 : 0);
    if (c.allocated) KEXPECT(mapped_file::all_bytes(e.f.disk_block(c.allocated), 0x3C, BLOCK));
    KEXPECT_EQ(mapped_file::all_bytes(e.f.disk_block(53), 0x3C, BLOCK), c.allocated != 0);
  }
}

// Requests finer than the file's blocks that land in newly allocated
// blocks: the rest of each such block is written with zeros, never left
// with what the disk held before.
KTEST(direct_io, partial_writes_of_new_blocks_zero_the_rest_of_the_block) {
  dio_env e(1, 90);
  KASSERT(empty_zero_page != 0);
  e.fill(0, 0x4D, PAGE_SIZE);
  KEXPECT_EQ(e.io(WRITE, 512, USER_BUF, 512), 512);      // the second half of file block 0
  KEXPECT_EQ(e.io(WRITE, 2048, USER_BUF, 512), 512);     // the first half of file block 2
  KEXPECT_EQ(e.f.map[0], 92u);
  KEXPECT_EQ(e.f.map[2], 93u);
  KEXPECT(mapped_file::all_bytes(e.f.disk_block(91), 0, 512));
  KEXPECT(mapped_file::all_bytes(e.f.disk_block(91) + 512, 0x4D, 512));
  KEXPECT(mapped_file::all_bytes(e.f.disk_block(92), 0x4D, 512));
  KEXPECT(mapped_file::all_bytes(e.f.disk_block(92) + 512, 0, 512));
}

// A read with DIOF_LOCKING writes the cached range back before it reads.
KTEST(direct_io, locking_reads_write_back_cached_data_first) {
  static const struct {
    int flags;
    bool sees_cache;
  } cases[] = {{DIOF_LOCKING, true}, {0, false}};
  for (const auto& c : cases) {
    dio_env e(1);
    e.f.set_size(PAGE_SIZE);
    e.f.map_run(0, 4, 70);
    page* pg = grab_cache_page_write_begin(e.f.mapping, 0, 0);
    KASSERT(pg != nullptr);
    memset(page_address(pg), 0x42, PAGE_SIZE);
    SetPageUptodate(pg);
    set_page_dirty(pg);
    unlock_page(pg);
    page_cache_release(pg);
    KEXPECT_EQ(e.io(READ, 0, USER_BUF, PAGE_SIZE, c.flags), static_cast<ssize_t>(PAGE_SIZE));
    if (c.sees_cache) KEXPECT(e.user_all(0, 0x42, PAGE_SIZE));
    else KEXPECT(e.user_holds_pattern(0, 70 * BLOCK, PAGE_SIZE));
  }
}

// A file system's own submission and ending: the submit hook sees each
// bio with its file offset and ends it through dio_end_io; the end-io hook
// gets the request's outcome and ends the inode's direct I/O itself.
struct hook_log {
  s64 bio_offsets[4];
  int nr_bios;
  int completions;
  s64 end_offset;
  ssize_t end_bytes;
  int end_ret;
  int end_calls;
};
hook_log hooks;

void hooked_bio_end(bio* b, int error) {
  hooks.completions++;
  dio_end_io(b, error);
}

void hooked_submit(int rw, bio* b, inode*, s64 file_offset) {
  if (hooks.nr_bios < 4) hooks.bio_offsets[hooks.nr_bios] = file_offset;
  hooks.nr_bios++;
  b->bi_end_io = hooked_bio_end;
  submit_bio(static_cast<u32>(rw), b);
}

void hooked_end_io(kiocb*, s64 offset, ssize_t bytes, void*, int ret, bool) {
  hooks.end_offset = offset;
  hooks.end_bytes = bytes;
  hooks.end_ret = ret;
  hooks.end_calls++;
  inode_dio_done(mapped_file::current_file->ino);
}

KTEST(direct_io, file_system_hooks_submit_the_bios_and_end_the_request) {
  dio_env e(2);
  hooks = {};
  e.f.set_size(8 * BLOCK);
  e.f.map_run(0, 2, 30);
  e.f.map_run(2, 6, 40);
  kiocb iocb;
  init_sync_kiocb(&iocb, nullptr);
  iovec iov = {USER_BUF, 6 * BLOCK};
  KEXPECT_EQ(__blockdev_direct_IO(READ, &iocb, e.f.ino, e.f.bdev, &iov, BLOCK, 1, mapped_file::get_block,
                                  hooked_end_io, hooked_submit, 0),
             static_cast<ssize_t>(6 * BLOCK));
  KEXPECT_EQ(hooks.nr_bios, 2);
  KEXPECT_EQ(hooks.bio_offsets[0], static_cast<s64>(BLOCK));
  KEXPECT_EQ(hooks.bio_offsets[1], static_cast<s64>(2 * BLOCK));
  KEXPECT_EQ(hooks.completions, 2);
  KEXPECT_EQ(hooks.end_calls, 1);
  KEXPECT_EQ(hooks.end_offset, static_cast<s64>(BLOCK));
  KEXPECT_EQ(hooks.end_bytes, static_cast<ssize_t>(6 * BLOCK));
  KEXPECT_EQ(hooks.end_ret, static_cast<int>(6 * BLOCK));
  KEXPECT_EQ(atomic_read(&e.f.ino->i_dio_count), 0);
  KEXPECT(e.user_holds_pattern(0, 31 * BLOCK, BLOCK));
  KEXPECT(e.user_holds_pattern(BLOCK, 40 * BLOCK, 5 * BLOCK));
}

// The user buffer ends after its first page while the request goes on:
// the blocks mapped for the rest get zeros, not stale data, and the fault
// is the result.
KTEST(direct_io, a_user_buffer_that_faults_halfway_leaves_zeros_not_stale_data) {
  dio_env e(1);
  KASSERT(empty_zero_page != 0);
  e.f.set_size(2 * PAGE_SIZE);
  e.f.map_run(0, 8, 60);
  e.fill(0, 0x6B, PAGE_SIZE);
  KEXPECT_EQ(e.io(WRITE, 0, USER_BUF, 2 * PAGE_SIZE), -EFAULT);
  KEXPECT(mapped_file::all_bytes(e.f.disk_block(60), 0x6B, PAGE_SIZE));
  KEXPECT(mapped_file::all_bytes(e.f.disk_block(64), 0, PAGE_SIZE));
}

}  // namespace
}  // namespace zelvo
