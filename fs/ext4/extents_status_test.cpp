// The extent status cache, driven directly on inodes of a bare volume
// record: insertions replace what was known and merge with compatible
// neighbours, removals split and trim, lookups and the delayed search find
// the right entry, and the shrinker frees only entries not delayed, least
// recently used inodes first.
#include <zelvo/fcntl.h>
#include <zelvo/fiemap.h>
#include <zelvo/file.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {

namespace {

constexpr u64 W = es_status_written;
constexpr u64 U = es_status_unwritten;
constexpr u64 D = es_status_delayed;
constexpr u64 H = es_status_hole;

// A volume record with only what the cache needs, and its inodes.
struct es_volume {
  super_block* sb;
  ext4_sb_info* sbi;
  es_volume() {
    ext4_init_es();
    sb = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_KERNEL));
    sbi = static_cast<ext4_sb_info*>(kzalloc(sizeof(ext4_sb_info), GFP_KERNEL));
    sb->s_fs_info = sbi;
    percpu_counter_init(&sbi->s_extent_status_count, 0);
    ext4_es_register_shrinker(sb);
  }
  ~es_volume() {
    ext4_es_unregister_shrinker(sb);
    percpu_counter_destroy(&sbi->s_extent_status_count);
    kfree(sbi);
    kfree(sb);
  }
  s64 count() { return percpu_counter_sum(&sbi->s_extent_status_count); }
};

struct es_inode {
  ext4_incore_inode* ei;
  inode* i;
  explicit es_inode(es_volume& v) {
    ei = static_cast<ext4_incore_inode*>(kzalloc(sizeof(ext4_incore_inode), GFP_KERNEL));
    ext4_es_init_tree(&ei->i_extent_status_tree);
    rwlock_init(&ei->i_extent_status_lock);
    INIT_LIST_HEAD(&ei->i_extent_status_lru_link);
    i = &ei->vfs_inode;
    i->i_sb = v.sb;
  }
  ~es_inode() {
    ext4_es_remove_extent(i, 0, 0xFFFFFFFFu);
    ext4_es_lru_del(i);
    kfree(ei);
  }
};

// The tree in order, as "first-last status@physical" items; the physical
// part only for entries with blocks.
const char* describe(inode* i, char* buf, size_t size) {
  buf[0] = 0;
  size_t at = 0;
  for (rb_node* n = rb_first(&EXT4_I(i)->i_extent_status_tree.root); n; n = rb_next(n)) {
    auto* es = rb_entry(n, ext4_extent_status, rb_node);
    char st[5];
    int k = 0;
    if (ext4_es_is_written(es)) st[k++] = 'W';
    if (ext4_es_is_unwritten(es)) st[k++] = 'U';
    if (ext4_es_is_delayed(es)) st[k++] = 'D';
    if (ext4_es_is_hole(es)) st[k++] = 'H';
    st[k] = 0;
    if (ext4_es_is_written(es) || ext4_es_is_unwritten(es))
      at += snprintf(buf + at, size - at, "%s%u-%u %s@%llu", at ? " " : "", es->es_lblock,
                     es->es_lblock + es->es_len - 1, st, static_cast<unsigned long long>(ext4_es_pblock(es)));
    else
      at += snprintf(buf + at, size - at, "%s%u-%u %s", at ? " " : "", es->es_lblock, es->es_lblock + es->es_len - 1, st);
  }
  return buf;
}

u32 non_delayed(inode* i) {
  u32 n = 0;
  for (rb_node* p = rb_first(&EXT4_I(i)->i_extent_status_tree.root); p; p = rb_next(p))
    n += !ext4_es_is_delayed(rb_entry(p, ext4_extent_status, rb_node));
  return n;
}

struct es_op {
  bool insert;  // else remove
  u32 lblk;
  u32 len;
  u64 pblk;
  u64 status;
};

KTEST(ext4_extent_status, inserts_and_removals_merge_split_and_trim) {
  const struct {
    const char* what;
    es_op ops[4];
    const char* tree;
  } cases[] = {
      {"contiguous written ranges merge", {{true, 10, 10, 100, W}, {true, 20, 10, 110, W}}, "10-29 W@100"},
      {"physically apart they stay two", {{true, 10, 10, 100, W}, {true, 20, 10, 120, W}}, "10-19 W@100 20-29 W@120"},
      {"merging on the left takes the new start",
       {{true, 20, 10, 120, W}, {true, 10, 10, 110, W}},
       "10-29 W@110"},
      {"filling a gap joins both neighbours",
       {{true, 0, 10, 100, W}, {true, 20, 10, 120, W}, {true, 10, 10, 110, W}},
       "0-29 W@100"},
      {"a hole inside a written range splits it",
       {{true, 0, 10, 50, W}, {true, 5, 1, ~0ull, H}},
       "0-4 W@50 5-5 H 6-9 W@56"},
      {"delayed over the middle of a written range",
       {{true, 0, 30, 100, W}, {true, 10, 10, 0, D}},
       "0-9 W@100 10-19 D 20-29 W@120"},
      {"plain delayed ranges merge whatever their physical part",
       {{true, 0, 5, 7, D}, {true, 5, 5, 99, D}},
       "0-9 D"},
      {"delayed and unwritten-delayed do not merge",
       {{true, 0, 5, 0, D}, {true, 5, 5, 200, U | D}},
       "0-4 D 5-9 UD@200"},
      {"written-delayed ranges apart on disk do not merge",
       {{true, 0, 5, 100, W | D}, {true, 5, 5, 300, W | D}},
       "0-4 WD@100 5-9 WD@300"},
      {"statuses differing do not merge", {{true, 0, 5, 100, W}, {true, 5, 5, 105, U}}, "0-4 W@100 5-9 U@105"},
      {"a removal across entries trims both ends and drops the middle",
       {{true, 0, 10, 0, W}, {true, 10, 10, 0, D}, {true, 20, 10, 20, W}, {false, 5, 20, 0, 0}},
       "0-4 W@0 25-29 W@25"},
      {"a removal of the head advances the physical start", {{true, 10, 10, 100, W}, {false, 5, 8, 0, 0}}, "13-19 W@103"},
      {"a removal inside an entry splits it", {{true, 10, 10, 100, U}, {false, 12, 3, 0, 0}}, "10-11 U@100 15-19 U@105"},
      {"a removal of a gap changes nothing", {{true, 0, 5, 100, W}, {false, 5, 10, 0, 0}}, "0-4 W@100"},
      {"the whole range empties the tree",
       {{true, 0, 10, 1, W}, {true, 20, 10, 0, D}, {true, 40, 10, 9, U}, {false, 0, 0xFFFFFFFFu, 0, 0}},
       ""},
      {"length 0 does nothing", {{true, 0, 5, 100, W}, {true, 2, 0, 0, H}, {false, 0, 0, 0, 0}}, "0-4 W@100"},
  };
  for (const auto& c : cases) {
    es_volume v;
    {
      es_inode f(v);
      for (const es_op& op : c.ops) {
        if (op.insert) KEXPECT_EQ(ext4_es_insert_extent(f.i, op.lblk, op.len, op.pblk, op.status), 0);
        else if (op.len) KEXPECT_EQ(ext4_es_remove_extent(f.i, op.lblk, op.len), 0);
      }
      char got[256], want[256];
      snprintf(want, sizeof want, "%s: %s", c.what, c.tree);
      char tree[200];
      snprintf(got, sizeof got, "%s: %s", c.what, describe(f.i, tree, sizeof tree));
      KEXPECT_STREQ(got, want);
      KEXPECT_EQ(f.ei->i_extent_status_count, non_delayed(f.i));
      KEXPECT_EQ(v.count(), static_cast<s64>(non_delayed(f.i)));
    }
    KEXPECT_EQ(v.count(), 0);
  }
}

KTEST(ext4_extent_status, lookups_and_the_delayed_search) {
  es_volume v;
  es_inode f(v);
  KEXPECT_EQ(ext4_es_insert_extent(f.i, 0, 10, 100, W), 0);
  KEXPECT_EQ(ext4_es_insert_extent(f.i, 10, 5, 0, D), 0);
  KEXPECT_EQ(ext4_es_insert_extent(f.i, 20, 5, ~0ull, H), 0);
  KEXPECT_EQ(ext4_es_insert_extent(f.i, 30, 5, 500, U | D), 0);
  KEXPECT_EQ(ext4_es_insert_extent(f.i, 40, 5, 600, U), 0);
  const struct {
    u32 block;
    int found;  // lookup
    u32 lblk;
    u32 len;
    u64 pblock;  // with the status
    u32 delayed_lblk;  // the delayed search; length 0 when none
    u32 delayed_len;
  } cases[] = {
      {0, 1, 0, 10, W | 100, 10, 5},  {9, 1, 0, 10, W | 100, 10, 5},        {12, 1, 10, 5, D, 10, 5},
      {17, 0, 0, 0, 0, 30, 5},        {22, 1, 20, 5, H | (~0ull >> 4), 30, 5}, {34, 1, 30, 5, U | D | 500, 30, 5},
      {35, 0, 0, 0, 0, 0, 0},         {44, 1, 40, 5, U | 600, 0, 0},        {1000, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Twice: the second time the hint left by the first answers.
    for (int pass = 0; pass < 2; ++pass) {
      ext4_extent_status es;
      memset(&es, 0xA5, sizeof es);
      KEXPECT_EQ(ext4_es_lookup_extent(f.i, c.block, &es), c.found);
      KEXPECT_EQ(es.es_lblock, c.lblk);
      KEXPECT_EQ(es.es_len, c.len);
      KEXPECT_EQ(es.es_pblock, c.pblock);
      memset(&es, 0xA5, sizeof es);
      ext4_es_find_delayed_extent(f.i, c.block, &es);
      KEXPECT_EQ(es.es_lblock, c.delayed_lblk);
      KEXPECT_EQ(es.es_len, c.delayed_len);
    }
  }
}

KTEST(ext4_extent_status, shrinker_frees_least_recent_entries_and_spares_delayed_ones) {
  es_volume v;
  es_inode a(v), b(v), c(v);
  // a: three written and four delayed entries, alternating so none merge.
  for (u32 k = 0; k < 7; ++k)
    KEXPECT_EQ(ext4_es_insert_extent(a.i, k * 10, 5, 1000 + k * 100, k % 2 ? W : D), 0);
  for (u32 k = 0; k < 4; ++k) KEXPECT_EQ(ext4_es_insert_extent(b.i, k * 10, 5, 2000 + k * 100, W), 0);
  for (u32 k = 0; k < 3; ++k) KEXPECT_EQ(ext4_es_insert_extent(c.i, k * 10, 5, 3000 + k * 100, U), 0);
  KEXPECT_EQ(v.count(), 10);
  shrinker* s = &v.sbi->s_extent_status_shrinker;

  shrink_control sc{GFP_KERNEL, 0};
  KEXPECT_EQ(ext4_es_shrink(s, &sc), 10);
  KEXPECT_EQ(v.count(), 10);

  // a (least recent) gives its three written entries, b two more.
  sc.nr_to_scan = 5;
  KEXPECT_EQ(ext4_es_shrink(s, &sc), 5);
  char tree[200];
  KEXPECT_STREQ(describe(a.i, tree, sizeof tree), "0-4 D 20-24 D 40-44 D 60-64 D");
  KEXPECT_EQ(a.ei->i_extent_status_count, 0u);
  KEXPECT_EQ(b.ei->i_extent_status_count, 2u);
  KEXPECT_EQ(c.ei->i_extent_status_count, 3u);

  // The scanned inodes went to the recent end: c is reclaimed next, and
  // a's delayed entries survive any amount of pressure.
  sc.nr_to_scan = 3;
  KEXPECT_EQ(ext4_es_shrink(s, &sc), 2);
  KEXPECT_EQ(c.ei->i_extent_status_count, 0u);
  KEXPECT_EQ(b.ei->i_extent_status_count, 2u);
  sc.nr_to_scan = 100;
  KEXPECT_EQ(ext4_es_shrink(s, &sc), 0);
  KEXPECT_STREQ(describe(a.i, tree, sizeof tree), "0-4 D 20-24 D 40-44 D 60-64 D");
  ext4_extent_status es;
  ext4_es_find_delayed_extent(a.i, 45, &es);
  KEXPECT_EQ(es.es_lblock, 60u);
  KEXPECT_EQ(es.es_len, 5u);
}

// Block mapping answers from the cache once it has mapped a range, and a
// truncation leaves no cached mapping of the blocks it freed, on extent-
// and block-mapped files.
KTEST(ext4_extent_status, block_mapping_caches_what_it_maps_and_truncation_forgets_it) {
  const struct {
    const char* image;
    const char* type;
  } cases[] = {{"ext4_4k.img", "ext4"}, {"ext3_1k.img", "ext4"}};
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    u64 mark = ktest::log_mark();
    ktest::ext4_disk_mount m(img.bytes, img.size, c.type, 0, "nodelalloc");
    if (!m.mounted()) KEXPECT_STREQ(ktest::log_since(mark), "");
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    u32 bs = m.mnt->mnt_sb->s_blocksize;
    char* buf = static_cast<char*>(kmalloc(8 * bs, GFP_KERNEL));
    memset(buf, 'c', 8 * bs);
    file* f = filp_open("/cached", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* i = file_inode(f);
    KEXPECT_EQ(kernel_write(f, buf, 8 * bs, 0), static_cast<ssize_t>(8 * bs));
    u64 pblk = 0;
    int n = ext4_map_blocks_read(i, 0, 8, &pblk, nullptr);
    KASSERT(n > 2);
    ext4_extent_status es;
    KEXPECT_EQ(ext4_es_lookup_extent(i, 0, &es), 1);
    KEXPECT_EQ(es.es_lblock, 0u);
    KEXPECT_EQ(es.es_len, static_cast<u32>(n));
    KEXPECT_EQ(es.es_pblock, es_status_written | pblk);
    // A second mapping inside the range comes from the cache.
    u64 again = 0;
    KEXPECT_EQ(ext4_map_blocks_read(i, 1, 1, &again, nullptr), 1);
    KEXPECT_EQ(again, pblk + 1);

    KEXPECT_EQ(do_truncate(f->f_path.dentry, 2 * bs, 0, f), 0);
    KEXPECT_EQ(ext4_es_lookup_extent(i, 1, &es), 1);
    KEXPECT_EQ(es.es_len, 2u);
    KEXPECT_EQ(ext4_es_lookup_extent(i, 2, &es), 0);
    KEXPECT_EQ(ext4_map_blocks_read(i, 2, 1, &again, nullptr), 0);
    fput(f);
    kfree(buf);
  }
}

// The ranges the file's extent map reports (counted, not copied).
u32 mapped_extents(inode* i) {
  fiemap_info count = {0, 0, 0, 0};
  KEXPECT_EQ(ext4_fiemap(i, &count, 0, 1ull << 40), 0);
  return count.fi_extents_mapped;
}

// A delayed write records its blocks as delayed; truncating the page away
// forgets them, and writeback, which gives them blocks, replaces them by
// what the tree maps.
KTEST(ext4_extent_status, delayed_writes_are_recorded_until_writeback_or_truncation) {
  ktest::ext4_image img("ext4_4k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  char* buf = static_cast<char*>(kmalloc(3 * 4096, GFP_KERNEL));
  memset(buf, 'd', 3 * 4096);
  file* f = filp_open("/delayed", O_RDWR | O_CREAT, 0644);
  KASSERT(!IS_ERR(f));
  inode* i = file_inode(f);
  KEXPECT_EQ(kernel_write(f, buf, 3 * 4096, 0), 3 * 4096);
  ext4_extent_status es;
  ext4_es_find_delayed_extent(i, 0, &es);
  KEXPECT_EQ(es.es_lblock, 0u);
  KEXPECT_EQ(es.es_len, 3u);
  u64 pblk = 0;
  KEXPECT_EQ(ext4_map_blocks_read(i, 1, 1, &pblk, nullptr), 0);

  KEXPECT_EQ(do_truncate(f->f_path.dentry, 2 * 4096, 0, f), 0);
  ext4_es_find_delayed_extent(i, 0, &es);
  KEXPECT_EQ(es.es_len, 2u);
  ext4_es_find_delayed_extent(i, 2, &es);
  KEXPECT_EQ(es.es_len, 0u);

  // The extent map shows delayed data too: one range before writeback,
  // one extent after it, and a new delayed range beyond that extent.
  KEXPECT_EQ(mapped_extents(i), 1u);
  KEXPECT_EQ(vfs_fsync(f, 0), 0);
  ext4_es_find_delayed_extent(i, 0, &es);
  KEXPECT_EQ(es.es_len, 0u);
  KEXPECT_EQ(ext4_map_blocks_read(i, 0, 2, &pblk, nullptr), 2);
  KEXPECT(pblk != 0);
  KEXPECT_EQ(mapped_extents(i), 1u);
  KEXPECT_EQ(kernel_write(f, buf, 4096, 5 * 4096), 4096);
  KEXPECT_EQ(mapped_extents(i), 2u);
  fput(f);
  kfree(buf);
}

}  // namespace

}  // namespace zelvo
