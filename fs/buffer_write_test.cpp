// Buffered writes of a block-mapped file on the test disk: extending a
// file without holes zero-fills the gap page by page through the file
// system's own write steps, and a write fault through a shared mapping
// maps and dirties the page's buffers, refusing a page truncated meanwhile.
#include <zelvo/buffer_head.h>

#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mm_types.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>

#include "ktest_mapped_file.h"

namespace zelvo {
namespace {

using ktest::mapped_file;
constexpr u32 BLOCK = mapped_file::BLOCK;

// Checks the file's bytes [from, to) on disk, block by block, against
// expect(file byte).
template <typename Expect> void expect_on_disk(const mapped_file& f, u32 from, u32 to, Expect expect) {
  for (u32 i = from; i < to; ++i) {
    u32 iblock = i / BLOCK;
    KASSERT(f.map[iblock] != 0);
    if (f.disk_of(iblock)[i % BLOCK] != expect(i)) {
      KEXPECT_EQ(f.disk_of(iblock)[i % BLOCK], expect(i));
      return;
    }
  }
}

void expect_writes(const mapped_file& f, const mapped_file::write_call* calls, u32 nr) {
  KASSERT(f.nr_writes == nr);
  for (u32 i = 0; i < nr; ++i) {
    KEXPECT_EQ(f.writes[i].pos, calls[i].pos);
    KEXPECT_EQ(f.writes[i].len, calls[i].len);
  }
}

// Written up to byte 1500 (blocks 0 and 1 allocated): a write at 10000
// first writes zeros from 1500 to the end of page 0, then page 1 whole,
// then page 2 up to the write, each through write_begin and write_end.
// What was written before keeps its bytes; the rest of block 1 and every
// block after it hold zeros on disk, not their old contents.
KTEST(buffer_write, cont_write_begin_zero_fills_the_gap_up_to_the_write) {
  mapped_file f;
  f.set_size(1500);
  f.map_run(0, 2, 20);
  f.use_cont_writes();
  KEXPECT_EQ(f.write(10000, 100, 0x5A), 100);
  static const mapped_file::write_call calls[] = {{10000, 100}, {1500, 2596}, {4096, 4096}, {8192, 1808}};
  expect_writes(f, calls, 4);
  KEXPECT_EQ(f.initialised, 10240);
  KEXPECT_EQ(i_size_read(f.ino), 10100);
  KEXPECT_EQ(filemap_write_and_wait(f.mapping), 0);
  expect_on_disk(f, 0, 10240, [&](u32 i) -> u8 {
    if (i < 1500) return mapped_file::pattern(20 * BLOCK + i);
    return i >= 10000 && i < 10100 ? 0x5A : 0;
  });
}

// A write maps the page's unmapped buffers in its range by runs: one
// get_block call per run of blocks contiguous on disk (this file system
// allocates one fresh block per call), each buffer on its own disk block,
// fresh ones marked new, and the bytes land on those blocks.
KTEST(buffer_write, write_begin_runs_maps_each_contiguous_run_with_one_call) {
  static const struct {
    u32 split;   // page 0's blocks [0, split) and [split, 4) lie on two separate runs
    u32 mapped;  // page 0's blocks allocated before the write
    s64 pos;
    u32 len;
    u32 calls;
  } cases[] = {
      {4, 4, 0, 4096, 1},     // one run
      {2, 4, 0, 4096, 2},     // two runs
      {4, 4, 2500, 1000, 1},  // the last two blocks, partly
      {4, 0, 0, 4096, 4},     // all fresh
      {4, 2, 1024, 3072, 3},  // a mapped block, then fresh ones
  };
  for (const auto& c : cases) {
    mapped_file f;
    f.set_size(c.mapped * BLOCK);
    for (u32 i = 0; i < c.mapped; ++i) f.map[i] = (i < c.split ? 20 + i : 40 + i) + 1;
    page* pg = nullptr;
    KASSERT(block_write_begin_runs(f.mapping, c.pos, c.len, 0, &pg, mapped_file::get_block) == 0);
    KEXPECT_EQ(f.get_block_calls, c.calls);
    u32 i = 0;
    buffer_head* bh = page_buffers(pg);
    do {
      bool in_write = (i + 1) * BLOCK > c.pos && i * BLOCK < c.pos + c.len;
      KEXPECT_EQ(buffer_mapped(bh), in_write);
      KEXPECT_EQ(bh->b_size, BLOCK);
      if (in_write) {
        KEXPECT_EQ(bh->b_blocknr, f.map[i] - 1);
        KEXPECT_EQ(buffer_new(bh), i >= c.mapped);
      }
      bh = bh->b_next_in_page;
      ++i;
    } while (bh != page_buffers(pg));
    memset(static_cast<u8*>(page_address(pg)) + c.pos, 0x5A, c.len);
    KEXPECT_EQ(generic_write_end(nullptr, f.mapping, c.pos, c.len, c.len, pg, nullptr), static_cast<int>(c.len));
    KEXPECT_EQ(filemap_write_and_wait(f.mapping), 0);
    expect_on_disk(f, static_cast<u32>(c.pos), static_cast<u32>(c.pos) + c.len, [](u32) -> u8 { return 0x5A; });
  }
}

// Growing to 6000 zero-fills from 1500 to the end of page 0 and page 1 up
// to the new size; the size grows with no data written. A size beyond the
// file system's limit is refused before anything is written.
KTEST(buffer_write, generic_cont_expand_simple_grows_a_file_with_zeros) {
  mapped_file f;
  f.set_size(1500);
  f.map_run(0, 2, 20);
  f.use_cont_writes();
  KEXPECT_EQ(generic_cont_expand_simple(f.ino, 6000), 0);
  static const mapped_file::write_call calls[] = {{6000, 0}, {1500, 2596}, {4096, 1904}};
  expect_writes(f, calls, 3);
  KEXPECT_EQ(i_size_read(f.ino), 6000);
  KEXPECT_EQ(filemap_write_and_wait(f.mapping), 0);
  expect_on_disk(f, 1500, 6000, [](u32) -> u8 { return 0; });

  s64 saved_max = f.ino->i_sb->s_maxbytes;
  f.ino->i_sb->s_maxbytes = 1 << 20;
  f.nr_writes = 0;
  KEXPECT_EQ(generic_cont_expand_simple(f.ino, 2 << 20), -EFBIG);
  f.ino->i_sb->s_maxbytes = saved_max;
  KEXPECT_EQ(f.nr_writes, 0u);
  KEXPECT_EQ(i_size_read(f.ino), 6000);
}

// A shared writable mapping of the test file, as mmap sets it up.
struct shared_mapping {
  file fl = {};
  vm_area_struct vma = {};
  explicit shared_mapping(mapped_file& f) {
    fl.f_inode = f.ino;
    fl.f_mapping = f.mapping;
    fl.f_path.mnt = f.m.mnt;
    vma.vm_file = &fl;
    vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE;
  }
  int mkwrite(page* pg) {
    vm_fault vmf = {FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE, pg->index, 0, pg};
    return block_page_mkwrite(&vma, &vmf, mapped_file::get_block);
  }
};

// The last page of a 5000-byte file, a hole: only its first block lies
// before the end, so only that block is allocated; the page comes back
// locked and dirty, and a store through the mapping reaches the disk.
KTEST(buffer_write, page_mkwrite_maps_and_dirties_the_blocks_before_the_end) {
  mapped_file f;
  f.set_size(5000);
  shared_mapping area(f);
  page* pg = read_mapping_page(f.mapping, 1, nullptr);
  KASSERT(!IS_ERR(pg));
  f.get_block_calls = 0;
  KEXPECT_EQ(area.mkwrite(pg), static_cast<int>(VM_FAULT_LOCKED));
  KEXPECT(PageLocked(pg));
  KEXPECT(PageDirty(pg));
  KEXPECT_EQ(f.get_block_calls, 1u);
  KASSERT(page_has_buffers(pg));
  buffer_head* bh = page_buffers(pg);
  KEXPECT(buffer_mapped(bh) && buffer_dirty(bh) && buffer_uptodate(bh) && !buffer_new(bh));
  for (bh = bh->b_next_in_page; bh != page_buffers(pg); bh = bh->b_next_in_page) KEXPECT(!buffer_mapped(bh));
  memset(page_address(pg), 0x33, 904);
  unlock_page(pg);
  page_cache_release(pg);
  KEXPECT_EQ(filemap_write_and_wait(f.mapping), 0);
  expect_on_disk(f, 4096, 5120, [](u32 i) -> u8 { return i < 5000 ? 0x33 : 0; });
}

// A page that left the file, by truncation or by a size that now ends
// before it, is refused so that the fault is retried; errors of get_block
// become the fault results a process sees. The page is unlocked each time.
KTEST(buffer_write, page_mkwrite_refuses_truncated_pages_and_maps_errors) {
  static const struct {
    int get_block_error;
    s64 shrink_to;        // the size set before the fault, or -1
    bool drop_from_cache;  // the page is truncated away first
    u32 result;
  } cases[] = {
      {0, 3000, false, VM_FAULT_NOPAGE},
      {0, 3000, true, VM_FAULT_NOPAGE},
      {-ENOSPC, -1, false, VM_FAULT_SIGBUS},
      {-EIO, -1, false, VM_FAULT_SIGBUS},
      {-ENOMEM, -1, false, VM_FAULT_OOM},
      {-EAGAIN, -1, false, VM_FAULT_RETRY},
  };
  for (const auto& c : cases) {
    mapped_file f;
    f.set_size(2 * PAGE_SIZE);
    shared_mapping area(f);
    page* pg = read_mapping_page(f.mapping, 1, nullptr);
    KASSERT(!IS_ERR(pg));
    if (c.shrink_to >= 0) f.set_size(c.shrink_to);
    if (c.drop_from_cache) truncate_inode_pages(f.mapping, PAGE_SIZE);
    f.get_block_error = c.get_block_error;
    KEXPECT_EQ(area.mkwrite(pg), static_cast<int>(c.result));
    KEXPECT(!PageLocked(pg));
    KEXPECT(!PageDirty(pg));
    f.get_block_error = 0;
    page_cache_release(pg);
  }
}

}  // namespace
}  // namespace zelvo
