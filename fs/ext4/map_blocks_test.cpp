// Block mapping through its one entry: requests on an extent-mapped file
// and on a block-mapped one (lookups, allocation, unwritten space, array
// boundaries of the block map), the answers of the extent status cache
// and the check of what it hands out, the path of a block through the
// block map, and freeing a block map across its indirect levels. The
// block-map volumes are saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>

#include <asm/uaccess.h>
#include <zelvo/fiemap.h>

#include "../ktest_vfs.h"
#include "indirect.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 mapped = map_mapped;
constexpr u32 fresh = map_new;
constexpr u32 unwritten = map_unwritten;
constexpr u32 boundary = map_boundary;

// One request of a table, run in order on one file: what it returns, the
// result flags, and (when base_step >= 0) its physical block as an offset
// from the physical block an earlier step returned.
struct map_step {
  u32 flags;
  u32 lblk;
  u32 len;
  int ret;
  u32 result;
  int base_step;
  u32 offset;
};

// Runs the steps inside a handle each; the physical blocks go to pblk.
void run_steps(inode* ino, const map_step* steps, u32 n, u64* pblk) {
  for (u32 s = 0; s < n; ++s) {
    const map_step& st = steps[s];
    ext4_handle_guard h(ino->i_sb, 3, ext4_chunk_trans_blocks(ino, st.len));
    KASSERT(h.err == 0);
    ext4_map_request map = {0, st.lblk, st.len, 0};
    int ret = ext4_map_blocks(h.h, ino, &map, st.flags);
    pblk[s] = map.physical_block;
    if (!KEXPECT_EQ(ret, st.ret)) KEXPECT_EQ(s, ~0u);
    if (ret <= 0) continue;
    if (!KEXPECT_EQ(map.result_flags, st.result)) KEXPECT_EQ(s, ~0u);
    KEXPECT_EQ(map.length, static_cast<u32>(ret));
    if (st.base_step >= 0 && !KEXPECT_EQ(map.physical_block, pblk[st.base_step] + st.offset)) KEXPECT_EQ(s, ~0u);
  }
}

struct mounted_file {
  ktest::ext4_image img;
  ktest::ext4_disk_mount m;
  ktest::own_files files;
  file* f = nullptr;
  mounted_file(const char* image, const char* options)
      : img(image), m(img.bytes, img.size, "ext4", 0, options) {
    KASSERT(m.mounted());
    ktest::rooted_at root(m.mnt);
    f = filp_open("/mapped", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
  }
  ~mounted_file() {
    if (!IS_ERR_OR_NULL(f)) fput(f);
  }
  inode* ino() { return file_inode(f); }
};

KTEST(ext4_map, requests_on_an_extent_mapped_file) {
  mounted_file mf("ext4_1k.img", "nodelalloc");
  inode* ino = mf.ino();
  const map_step steps[] = {
      {0, 10, 4, 0, 0, -1, 0},                                                // a hole
      {get_blocks_create, 10, 4, 4, mapped | fresh, -1, 0},                   // allocated as one run
      {0, 8, 10, 0, 0, -1, 0},                                                // the hole before it
      {0, 11, 10, 3, mapped, 1, 1},                                           // cut at the extent's end
      {get_blocks_create_uninit_ext, 20, 5, 5, mapped | fresh | unwritten, -1, 0},
      {0, 22, 1, 1, unwritten, 4, 2},                                         // reads as zeros: not mapped
      {get_blocks_io_create_ext, 22, 1, 1, mapped | unwritten | map_uninit, 4, 2},  // split off for I/O
      {get_blocks_uninit_ext | get_blocks_create, 22, 1, 1, mapped | unwritten, 4, 2},
      {get_blocks_create, 23, 1, 1, mapped | fresh, 4, 3},                    // written now, zeroed first
      {get_blocks_create | get_blocks_keep_size, 100, 2, 2, mapped | fresh, -1, 0},  // beyond the size
      {get_blocks_no_put_hole, 30, 1, 0, 0, -1, 0},
  };
  u64 pblk[sizeof steps / sizeof steps[0]];
  run_steps(ino, steps, sizeof steps / sizeof steps[0], pblk);
  // Holes between extents are cached, unless the lookup asked not to.
  ext4_extent_status es;
  KEXPECT_EQ(ext4_es_lookup_extent(ino, 9, &es), 1);
  KEXPECT(ext4_es_is_hole(&es));
  KEXPECT_EQ(ext4_es_lookup_extent(ino, 50, &es), 0);
  ext4_map_request map = {0, 30, 1, 0};
  KEXPECT_EQ(ext4_map_blocks(nullptr, ino, &map, 0), 0);
  KEXPECT_EQ(ext4_es_lookup_extent(ino, 50, &es), 1);
  KEXPECT_EQ(es.es_lblock, 30u);
  KEXPECT_EQ(es.es_len, 70u);
  // Unwritten space found by a lookup is cached as such.
  KEXPECT_EQ(ext4_es_lookup_extent(ino, 22, &es), 1);
  KEXPECT(ext4_es_is_unwritten(&es));
  // The cache answers without the tree: i_data_sem held for writing by
  // someone else does not stop a cached lookup.
  down_write(&EXT4_I(ino)->i_data_sem);
  map = {0, 12, 10, 0};
  KEXPECT_EQ(ext4_map_blocks(nullptr, ino, &map, 0), 2);
  KEXPECT_EQ(map.physical_block, pblk[1] + 2);
  up_write(&EXT4_I(ino)->i_data_sem);
}

// What a cached entry answers, and the check of written mappings against
// the volume, also when they come from the cache.
KTEST(ext4_map, cached_entries_answer_and_are_checked) {
  mounted_file mf("ext4_1k_nj.img", "nodelalloc");
  inode* ino = mf.ino();
  u64 volume_blocks = ext4_blocks_count(EXT4_SB(ino->i_sb));
  KEXPECT_EQ(ext4_es_insert_extent(ino, 100, 10, 1500, es_status_written), 0);
  KEXPECT_EQ(ext4_es_insert_extent(ino, 200, 1, ~0ull, es_status_delayed), 0);
  KEXPECT_EQ(ext4_es_insert_extent(ino, 300, 4, volume_blocks + 10, es_status_written), 0);
  struct {
    u32 lblk, len;
    int ret;
    u64 pblk;
    u32 result;
  } cases[] = {
      {105, 20, 5, 1505, mapped},
      {200, 1, 0, 0, 0},
      {301, 1, -EIO, 0, 0},
  };
  u64 mark = ktest::log_mark();
  for (const auto& c : cases) {
    ext4_map_request map = {0, c.lblk, c.len, 0};
    KEXPECT_EQ(ext4_map_blocks(nullptr, ino, &map, 0), c.ret);
    if (c.ret <= 0) continue;
    KEXPECT_EQ(map.physical_block, c.pblk);
    KEXPECT_EQ(map.length, static_cast<u32>(c.ret));
    KEXPECT_EQ(map.result_flags, c.result);
  }
  EXPECT_LOGGED(ktest::log_since(mark), "lblock 301 mapped to illegal pblock (length 1)");
  // A delayed block gets its block when the request allocates.
  {
    ext4_handle_guard h(ino->i_sb, 3, 20);
    ext4_map_request map = {0, 200, 1, 0};
    KEXPECT_EQ(ext4_map_blocks(h.h, ino, &map, get_blocks_create), 1);
    KEXPECT_EQ(map.result_flags, mapped | fresh);
  }
  // An inline file's map holds data, not blocks.
  buffer_head bh{};
  bh.b_size = ino->i_sb->s_blocksize;
  EXT4_I(ino)->i_inode_flags |= inode_flag_inline_data;
  KEXPECT_EQ(ext4_get_block(ino, 0, &bh, 0), -ERANGE);
  EXT4_I(ino)->i_inode_flags &= ~inode_flag_inline_data;
}

KTEST(ext4_map, requests_on_a_block_mapped_file) {
  mounted_file mf("ext3_1k.img", "nodelalloc");
  inode* ino = mf.ino();
  KASSERT(!(EXT4_I(ino)->i_inode_flags & inode_flag_extents));
  // 1 KiB blocks: 256 pointers to an indirect block; the double-indirect
  // range starts at block 268, the triple-indirect one at 65804.
  const map_step steps[] = {
      {0, 0, 20, 0, 0, -1, 0},
      {get_blocks_create, 0, 20, 12, mapped | fresh | boundary, -1, 0},  // the direct slots, no further
      {0, 0, 20, 12, mapped, 1, 0},                           // from the cache
      {get_blocks_create, 12, 8, 8, mapped | fresh, -1, 0},   // with its indirect block
      {0, 12, 300, 8, mapped, 3, 0},
      {get_blocks_create, 529, 3, 3, mapped | fresh, -1, 0},  // two indirect blocks on the way
      {get_blocks_create, 532, 2, 2, mapped | fresh, 5, 3},   // next to the block before it
      {0, 65804, 1, 0, 0, -1, 0},
      {get_blocks_create, 65804, 1, 1, mapped | fresh, -1, 0},  // three indirect blocks
      {0, 65804, 1, 1, mapped, 8, 0},
      {get_blocks_create, 12 + 256 + 65536 + 16777216, 1, -EIO, 0, -1, 0},  // beyond the map
  };
  u64 pblk[sizeof steps / sizeof steps[0]];
  run_steps(ino, steps, sizeof steps / sizeof steps[0], pblk);
  // From the map, a run stops at the end of its pointer array: the next
  // array is another lookup.
  ext4_es_remove_extent(ino, 0, 0xFFFFFFFFu);
  ext4_map_request last = {0, 10, 5, 0};
  KEXPECT_EQ(ext4_map_blocks(nullptr, ino, &last, 0), 2);
  KEXPECT_EQ(last.result_flags, mapped | boundary);
  KEXPECT_EQ(last.physical_block, pblk[1] + 10);
  // 26 data blocks and 6 indirect blocks.
  KEXPECT_EQ(ino->i_blocks, 32u * 2);
  // The splice went to the map: the blocks are found again from disk.
  ext4_es_remove_extent(ino, 0, 0xFFFFFFFFu);
  ext4_map_request map = {0, 529, 5, 0};
  KEXPECT_EQ(ext4_map_blocks(nullptr, ino, &map, 0), 5);
  KEXPECT_EQ(map.physical_block, pblk[5]);
}

KTEST(ext4_map, path_of_a_block_through_the_block_map) {
  struct {
    const char* image;
    u64 lblk;
    int depth;
    u32 offsets[4];
    u32 boundary;
  } cases[] = {
      {"ext4_4k.img", 11, 1, {11}, 0},
      {"ext4_4k.img", 12, 2, {12, 0}, 1023},
      {"ext4_4k.img", 12 + 1024, 3, {13, 0, 0}, 1023},
      {"ext4_4k.img", 12 + 1024 + 1024 * 1024 + 5, 4, {14, 0, 0, 5}, 1018},
      {"ext4_4k.img", 12 + 1024 + 1024 * 1024 + 1024ull * 1024 * 1024, 0, {}, 0},
      {"ext3_1k.img", 0, 1, {0}, 11},
      {"ext3_1k.img", 12 + 255, 2, {12, 255}, 0},
      {"ext3_1k.img", 268 + 256 * 3 + 7, 3, {13, 3, 7}, 248},
  };
  for (const auto& c : cases) {
    mounted_file mf(c.image, nullptr);
    u32 offsets[4] = {}, left = 0;
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(ext4_block_to_path(mf.ino(), c.lblk, offsets, &left), c.depth);
    if (!c.depth) EXPECT_LOGGED(ktest::log_since(mark), "> max in inode");
    for (int d = 0; d < c.depth; ++d) KEXPECT_EQ(offsets[d], c.offsets[d]);
    if (c.depth) KEXPECT_EQ(left, c.boundary);
  }
}

// With 4 KiB blocks: the first block of each pointer array may need the
// arrays above it; the blocks after it in the same array need nothing.
KTEST(ext4_map, metadata_estimate_of_a_block_map) {
  mounted_file mf("ext4_4k.img", nullptr);
  inode* ino = mf.ino();
  struct {
    u64 lblk;
    u32 blocks;
  } cases[] = {{5, 0}, {12, 1}, {13, 0}, {14, 0}, {1036, 2}, {1037, 0}, {12 + 1024 + 1024 * 1024, 3}};
  for (const auto& c : cases) KEXPECT_EQ(ext4_ind_calc_metadata_amount(ino, c.lblk), c.blocks);
}

// Writes one block of 'b' at each logical block of [first, first + n).
void write_blocks(file* f, u32 first, u32 n) {
  char buf[1024];
  memset(buf, 'b', sizeof buf);
  for (u32 b = first; b < first + n; ++b)
    KEXPECT_EQ(kernel_write(f, buf, sizeof buf, static_cast<s64>(b) * 1024), static_cast<ssize_t>(sizeof buf));
}

// Punched holes and truncation free data blocks and the indirect blocks
// left without pointers, at every level; e2fsck checks the volume after.
KTEST(ext4_map, block_map_freed_across_indirect_levels) {
  ktest::ext4_image img("ext3_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "nodelalloc");
  KASSERT(m.mounted());
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/levels", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    write_blocks(f, 0, 4);
    write_blocks(f, 10, 4);        // across the direct and single-indirect ranges
    write_blocks(f, 200, 11);      // single indirect
    write_blocks(f, 600, 21);      // double indirect, in its second array
    write_blocks(f, 65804, 3);     // triple indirect
    // 43 data blocks; indirect: 1 single, 2 double, 3 triple.
    KEXPECT_EQ(ino->i_blocks, (43u + 6) * 2);
    struct {
      s64 from, len;  // blocks
      u64 blocks_after;
    } holes[] = {
        {10, 4, 39 + 6},     // across the boundary: the single array keeps 200..210
        {12, 256, 28 + 5},   // the whole single range: its indirect block goes too
        {602, 3, 25 + 5},    // inside one array of the double range
        {700, 10, 25 + 5},   // nothing there
    };
    for (const auto& h : holes) {
      KEXPECT_EQ(do_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, h.from * 1024, h.len * 1024), 0);
      KEXPECT_EQ(ino->i_blocks, h.blocks_after * 2);
    }
    KEXPECT_EQ(EXT4_I(ino)->i_block_map[12], 0u);
    // Into the middle of the double range's array: it and the arrays above
    // it stay, the rest of it and the triple tree go.
    KEXPECT_EQ(do_truncate(f->f_path.dentry, 610 * 1024, 0, f), 0);
    KEXPECT_EQ(ino->i_blocks, (4u + 7 + 2) * 2);
    KEXPECT(EXT4_I(ino)->i_block_map[13] != 0);
    KEXPECT_EQ(EXT4_I(ino)->i_block_map[14], 0u);
    fput(f);
  }
  m.unmount();
  zs_ktest_save_file("ext3_1k-map-levels-rw.img", m.disk.durable, img.size);
  m.mount_again(0, "nodelalloc");
  KASSERT(m.mounted());
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/levels", O_RDWR, 0);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    KEXPECT_EQ(ino->i_blocks, (4u + 7 + 2) * 2);
    KEXPECT_EQ(do_truncate(f->f_path.dentry, 0, 0, f), 0);
    KEXPECT_EQ(ino->i_blocks, 0u);
    for (u32 s = 0; s < EXT4_N_BLOCKS; ++s) KEXPECT_EQ(EXT4_I(ino)->i_block_map[s], 0u);
    fput(f);
  }
  m.unmount();
  zs_ktest_save_file("ext3_1k-map-empty-rw.img", m.disk.durable, img.size);
}

// Space preallocated past the size keeps the inode marked until a write
// maps into the file's last extent up to its end, or beyond every extent.
KTEST(ext4_map, preallocation_past_the_size_stays_marked_until_reached) {
  const struct {
    const char* what;
    u32 lblk;
    bool marked_after;
  } cases[] = {
      {"first block of the preallocated extent", 0, true},
      {"its last block", 15, false},
      {"beyond every extent", 40, false},
  };
  for (const auto& c : cases) {
    mounted_file mf("ext4_4k.img", "");
    inode* ino = mf.ino();
    KASSERT(ext4_fallocate(mf.f, 0x1, 0, 16 * 4096) == 0);
    KASSERT(EXT4_I(ino)->i_inode_flags & inode_flag_eofblocks);
    {
      ext4_handle_guard h(ino->i_sb, 3, ext4_chunk_trans_blocks(ino, 1));
      KASSERT(h.err == 0);
      ext4_map_request map = {0, c.lblk, 1, 0};
      KEXPECT_EQ(ext4_map_blocks(h.h, ino, &map, get_blocks_create), 1);
    }
    bool marked = EXT4_I(ino)->i_inode_flags & inode_flag_eofblocks;
    if (marked != c.marked_after) KEXPECT_STREQ(c.what, "");
  }
}

// The extent map of a file, up to four extents, through ext4_fiemap.
struct extent_map {
  fiemap_extent extents[4] = {};
  fiemap_info info = {0, 0, 4, 0};
  int err;
  extent_map(inode* ino, u64 start, u64 len) {
    info.fi_extents_start = __user_copy_kaddr(extents);
    err = ext4_fiemap(ino, &info, start, len);
  }
};

// A block-mapped file reports its runs of blocks, each run of logically
// and physically consecutive blocks one extent, within the range asked
// for; only the run that reaches the end of the file is the last.
KTEST(ext4_map, extent_map_of_a_block_mapped_file) {
  mounted_file mf("ext3_1k.img", "nodelalloc");
  inode* ino = mf.ino();
  char data[3072];
  memset(data, 'b', sizeof data);
  KASSERT(kernel_write(mf.f, data, 3072, 0) == 3072);
  KASSERT(kernel_write(mf.f, data, 2048, 5120) == 2048);
  u64 first = 0, second = 0;
  KASSERT(ext4_map_blocks_read(ino, 0, 3, &first, nullptr) == 3);
  KASSERT(ext4_map_blocks_read(ino, 5, 2, &second, nullptr) == 2);
  const struct {
    u64 start, len;
    u32 count;
    u64 logical, physical, length;  // of the last extent reported
    u32 flags;
  } cases[] = {
      {0, 1ull << 30, 2, 5120, second << 10, 2048, FIEMAP_EXTENT_LAST},
      {1024, 1024, 1, 1024, (first + 1) << 10, 1024, 0},  // from the start asked for
      {3072, 2048, 0, 0, 0, 0, 0},              // the hole alone
      {8192, 4096, 0, 0, 0, 0, 0},              // beyond the end
  };
  for (const auto& c : cases) {
    extent_map map(ino, c.start, c.len);
    KEXPECT_EQ(map.err, 0);
    if (!KEXPECT_EQ(map.info.fi_extents_mapped, c.count) || !c.count) continue;
    const fiemap_extent& e = map.extents[c.count - 1];
    KEXPECT_EQ(e.fe_logical, c.logical);
    KEXPECT_EQ(e.fe_physical, c.physical);
    KEXPECT_EQ(e.fe_length, c.length);
    KEXPECT_EQ(e.fe_flags, c.flags);
  }
}

// An inline file's data are one extent inside its inode record: at the
// record's block map, as long as the file, flagged inline and last.
KTEST(ext4_map, extent_map_of_an_inline_file) {
  mounted_file mf("ext4_inline.img", "");
  inode* ino = mf.ino();
  char data[] = "inline bytes";
  KASSERT(kernel_write(mf.f, data, 12, 0) == 12);
  KASSERT(EXT4_I(ino)->i_inode_flags & inode_flag_inline_data);
  ext4_inode_loc loc;
  KASSERT(ext4_get_inode_loc(ino, &loc) == 0);
  u64 record = static_cast<u64>(loc.bh->b_blocknr) * ino->i_sb->s_blocksize + loc.offset;
  brelse(loc.bh);
  extent_map map(ino, 0, 1ull << 30);
  KEXPECT_EQ(map.err, 0);
  KEXPECT_EQ(map.info.fi_extents_mapped, 1u);
  KEXPECT_EQ(map.extents[0].fe_logical, 0u);
  KEXPECT_EQ(map.extents[0].fe_physical, record + 40);
  KEXPECT_EQ(map.extents[0].fe_length, 12u);
  KEXPECT_EQ(map.extents[0].fe_flags, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST);
}

}  // namespace
}  // namespace zelvo
