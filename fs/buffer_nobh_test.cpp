// Writes that keep no buffer heads on the page, on the test disk: what
// write_begin reads, zeroes and allocates, pages that end up without
// buffers, failures and short copies that leave them, and truncation that
// zeroes the rest of the last block.
#include <zelvo/buffer_head.h>

#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

#include "ktest_mapped_file.h"

namespace zelvo {
namespace {

using ktest::mapped_file;
constexpr u32 BLOCK = mapped_file::BLOCK;

// The file's bytes of block iblock as they should read: the block's disk
// bytes when it was mapped, zeros for a hole, with the write laid over.
void expected_block(u8* out, u64 disk_block, u32 iblock, u32 wfrom, u32 wto, u8 value) {
  for (u32 i = 0; i < BLOCK; ++i) {
    u32 fbyte = iblock * BLOCK + i;
    if (fbyte >= wfrom && fbyte < wto) out[i] = value;
    else out[i] = disk_block ? mapped_file::pattern(disk_block * BLOCK + i) : 0;
  }
}

// One page per case, written in part: only the blocks the write does not
// cover whole are read, holes after the write stay holes and read as
// zeros, and a hole the write touches is allocated. The page ends up
// uptodate and dirty with no buffers; write-back puts exactly the
// expected bytes on disk.
KTEST(buffer_nobh, writes_read_only_what_they_need_and_keep_no_buffers) {
  struct page_case {
    u64 disk[4];  // disk block of each block of the page, 0 for a hole
    u32 from, to;
    u32 reads;
    bool mapped_to_disk;
  };
  static const page_case cases[] = {
      {{20, 21, 22, 23}, 100, 200, 4, true},    // every block only in part
      {{30, 31, 32, 33}, 0, 1536, 3, true},     // block 0 whole: not read
      {{40, 0, 0, 0}, 100, 200, 1, false},      // holes beside a read block
      {{0, 0, 0, 0}, 100, 200, 0, false},       // the hole written is allocated
  };
  mapped_file f;
  f.set_size(4 * PAGE_SIZE);
  f.use_nobh_writes();
  for (u32 i = 0; i < 4; ++i)
    for (u32 b = 0; b < 4; ++b)
      if (cases[i].disk[b]) f.map[4 * i + b] = cases[i].disk[b] + 1;
  for (u32 i = 0; i < 4; ++i) {
    const page_case& c = cases[i];
    f.forget_served();
    f.get_block_calls = 0;
    KEXPECT_EQ(f.write(i * PAGE_SIZE + c.from, c.to - c.from, static_cast<u8>(0xA0 + i)),
               static_cast<int>(c.to - c.from));
    KEXPECT_EQ(f.d.bios, c.reads);
    KEXPECT_EQ(f.get_block_calls, 4u);
    page* pg = find_get_page(f.mapping, i);
    KASSERT(pg != nullptr);
    KEXPECT(PageUptodate(pg) && PageDirty(pg));
    KEXPECT(!page_has_buffers(pg));
    KEXPECT_EQ(test_page_flag(pg, PG_mappedtodisk), c.mapped_to_disk);
    for (u32 b = 0; b < 4; ++b) {
      u8 expect[BLOCK];
      expected_block(expect, c.disk[b], b, c.from, c.to, static_cast<u8>(0xA0 + i));
      KEXPECT_EQ(memcmp(static_cast<u8*>(page_address(pg)) + b * BLOCK, expect, BLOCK), 0);
    }
    page_cache_release(pg);
  }
  // All blocks mapped and the page uptodate: nothing to map or read.
  f.get_block_calls = 0;
  f.forget_served();
  KEXPECT_EQ(f.write(150, 10, 0xA0), 10);
  KEXPECT_EQ(f.get_block_calls, 0u);
  KEXPECT_EQ(f.d.bios, 0u);

  KEXPECT_EQ(filemap_write_and_wait(f.mapping), 0);
  for (u32 i = 0; i < 4; ++i) {
    for (u32 b = 0; b < 4; ++b) {
      u32 iblock = 4 * i + b;
      if (!f.map[iblock]) continue;
      u8 expect[BLOCK];
      expected_block(expect, cases[i].disk[b], b, cases[i].from, cases[i].to, static_cast<u8>(0xA0 + i));
      KEXPECT_EQ(memcmp(f.disk_of(iblock), expect, BLOCK), 0);
    }
  }
}

// A failed read or allocation returns its error with the page unlocked and
// the buffers left on it; a short copy into a page that was not uptodate
// commits nothing, and its buffers stay for the retried write (the blocks
// read around it make the page uptodate).
KTEST(buffer_nobh, failures_and_short_copies_leave_the_buffers_on_the_page) {
  static const struct {
    int disk_error;
    int get_block_error;
    u32 copied;
    int result;
    bool uptodate;
  } cases[] = {
      {-EIO, 0, 100, -EIO, false},
      {0, -ENOSPC, 100, -ENOSPC, false},
      {0, 0, 50, 0, true},
  };
  for (const auto& c : cases) {
    mapped_file f;
    f.set_size(PAGE_SIZE);
    f.map_run(0, 4, 20);
    f.use_nobh_writes();
    f.d.rd.fail_with = c.disk_error;
    f.get_block_error = c.get_block_error;
    KEXPECT_EQ(f.write(100, 100, 0x11, c.copied), c.result);
    f.d.rd.fail_with = 0;
    f.get_block_error = 0;
    page* pg = find_get_page(f.mapping, 0);
    KASSERT(pg != nullptr);
    KEXPECT(!PageLocked(pg));
    KEXPECT_EQ(PageUptodate(pg), c.uptodate);
    KEXPECT(page_has_buffers(pg));
    page_cache_release(pg);
    KEXPECT_EQ(i_size_read(f.ino), static_cast<s64>(PAGE_SIZE));
  }
}

// Truncating to 5000 zeroes bytes 5000 to 5119 (the rest of block 4),
// reading the page first, whether or not it carries buffers; a size on a
// block boundary or a hole there needs nothing.
KTEST(buffer_nobh, truncate_page_zeroes_the_rest_of_the_last_block) {
  static const struct {
    s64 size;
    bool hole;
    bool buffers;  // the page was read through its buffers before
    bool zeroed;
  } cases[] = {
      {5000, false, false, true},
      {5000, false, true, true},
      {5120, false, false, false},
      {5000, true, false, false},
  };
  for (const auto& c : cases) {
    mapped_file f;
    f.set_size(c.size);
    if (!c.hole) f.map_run(4, 1, 60);
    f.use_nobh_writes();
    if (c.buffers) {
      page* pg = f.new_locked_page(1);
      KASSERT(pg != nullptr);
      KEXPECT_EQ(block_read_full_page(pg, mapped_file::get_block), 0);
      mapped_file::wait_read(pg);
      KEXPECT(page_has_buffers(pg));
      page_cache_release(pg);
    }
    KEXPECT_EQ(nobh_truncate_page(f.mapping, c.size, mapped_file::get_block), 0);
    page* pg = find_get_page(f.mapping, 1);
    if (!c.zeroed) {
      KEXPECT(!pg || !PageDirty(pg));
      if (pg) page_cache_release(pg);
      continue;
    }
    KASSERT(pg != nullptr);
    const u8* mem = static_cast<const u8*>(page_address(pg));
    KEXPECT(PageDirty(pg));
    KEXPECT(mapped_file::holds_pattern(mem, 60 * BLOCK, 904));
    KEXPECT(mapped_file::all_bytes(mem + 904, 0, 120));
    page_cache_release(pg);
    KEXPECT_EQ(filemap_write_and_wait(f.mapping), 0);
    KEXPECT(mapped_file::holds_pattern(f.disk_of(4), 60 * BLOCK, 904));
    KEXPECT(mapped_file::all_bytes(f.disk_of(4) + 904, 0, 120));
  }
}

}  // namespace
}  // namespace zelvo
