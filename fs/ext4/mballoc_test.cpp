// The multi-block allocator: buddy operations on a group built from a
// known bitmap keep the chunk counters exact; on a mounted volume a file
// written piece by piece lands in one run, space freed in a transaction
// is not handed out before that transaction commits, and the volumes the
// workload leaves are saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/rbtree.h>
#include <zelvo/task_work.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"
#include "mballoc.h"

namespace zelvo {
namespace {

// One group of 8192 clusters (1 KiB blocks) with its bitmap copy and buddy
// in plain memory, built from a bitmap the test chooses.
struct lone_group {
  static constexpr u32 bs = 1024;
  super_block sb = {};
  ext4_sb_info sbi = {};
  ext4_groupinfo grp = {};
  ext4_groupinfo* row[1] = {&grp};
  ext4_groupinfo** table[1] = {row};
  u8* bitmap = static_cast<u8*>(kzalloc(bs, GFP_KERNEL));
  u8* buddy = static_cast<u8*>(kzalloc(bs, GFP_KERNEL));
  ext4_buddy e4b = {};

  // Clusters [free_from, free_to) free, the others in use.
  lone_group(u32 free_from, u32 free_to) {
    sb.s_blocksize = bs;
    sb.s_blocksize_bits = 10;
    sb.s_fs_info = &sbi;
    sbi.s_first_data_block = 1;
    sbi.s_blocks_per_group = sbi.s_clusters_per_group = 8 * bs;
    sbi.s_block_count = 1 + 8 * bs;
    sbi.s_groups_count = 1;
    sbi.s_cluster_ratio = 1;
    sbi.s_desc_per_block = 32;
    sbi.s_desc_per_block_bits = 5;
    sbi.group_info = table;
    spin_lock_init(&sbi.stats_lock);
    for (auto& l : sbi.group_locks) spin_lock_init(&l);
    u32 offset = 0;
    sbi.buddy_max[0] = 8 * bs;
    for (u32 k = 1; k <= 11; ++k) {
      sbi.buddy_offsets[k] = static_cast<u16>(offset);
      sbi.buddy_max[k] = (4 * bs) >> (k - 1);
      if (k < 11) offset += 1u << (10 - k);
    }
    memset(bitmap, 0xFF, bs);
    mb_clear_bits(bitmap, free_from, free_to - free_from);
    grp.free_clusters = static_cast<s32>(free_to - free_from);
    memset(buddy, 0xFF, bs);
    ext4_mb_generate_buddy(&sb, buddy, bitmap, 0);
    e4b = {nullptr, buddy, nullptr, bitmap, &grp, &sb, 10, 0};
  }
  ~lone_group() {
    kfree(bitmap);
    kfree(buddy);
  }
};

KTEST(ext4_mballoc, a_built_buddy_indexes_free_space_by_aligned_chunks) {
  {
    lone_group g(0, 8192);  // all free: four chunks of the top order
    KEXPECT_EQ(g.grp.order_counts[11], 4);
    KEXPECT_EQ(g.grp.largest_free_order, 11);
    KEXPECT_EQ(g.grp.fragments, 1);
    KEXPECT_EQ(g.grp.first_free, 0);
    for (int k = 0; k < 11; ++k) KEXPECT_EQ(g.grp.order_counts[k], 0);
  }
  {
    lone_group g(0, 0);  // all used
    KEXPECT_EQ(g.grp.first_free, 8192);
    KEXPECT_EQ(g.grp.fragments, 0);
    KEXPECT_EQ(g.grp.largest_free_order, -1);
  }
  {
    lone_group g(3, 8);  // an odd start: 1 + 4
    KEXPECT_EQ(g.grp.order_counts[0], 1);
    KEXPECT_EQ(g.grp.order_counts[2], 1);
    KEXPECT_EQ(mb_find_order_for_block(&g.e4b, 5), 2);
  }
}

KTEST(ext4_mballoc, marking_splits_chunks_and_freeing_restores_the_buddy) {
  lone_group g(0, 8);
  u8 before[lone_group::bs];
  memcpy(before, g.buddy, sizeof before);
  ext4_groupinfo saved = g.grp;
  ext4_free_extent ex = {0, 0, 0, 3};
  // 8 -> 4+4, 4 -> 2+2, take 2, 2 -> 1+1, take 1.
  KEXPECT_EQ(mb_mark_used(&g.e4b, &ex), 3u + (3u << 16));
  KEXPECT_EQ(g.grp.order_counts[3], 0);
  KEXPECT_EQ(g.grp.order_counts[2], 1);
  KEXPECT_EQ(g.grp.order_counts[0], 1);
  KEXPECT_EQ(g.grp.free_clusters, 5);
  KEXPECT_EQ(g.grp.fragments, 1);
  KEXPECT_EQ(g.grp.first_free, 3);
  // Measuring starts at the cluster asked for, not at its chunk.
  ext4_free_extent found;
  KEXPECT_EQ(mb_find_extent(&g.e4b, 5, 8, &found), 3);
  KEXPECT_EQ(found.fe_start, 5);
  KEXPECT_EQ(mb_find_extent(&g.e4b, 1, 8, &found), 0);
  KEXPECT_EQ(found.fe_len, 0);
  KEXPECT_EQ(mb_find_extent(&g.e4b, 3, 8, &found), 5);
  // A cluster freed between two used ones is a new fragment; one that
  // joins two free runs removes one.
  mb_free_blocks(nullptr, &g.e4b, 1, 1);
  KEXPECT_EQ(g.grp.fragments, 2);
  mb_free_blocks(nullptr, &g.e4b, 2, 1);
  KEXPECT_EQ(g.grp.fragments, 1);
  mb_free_blocks(nullptr, &g.e4b, 0, 1);
  KEXPECT_EQ(memcmp(before, g.buddy, sizeof before), 0);
  KEXPECT_EQ(memcmp(saved.order_counts, g.grp.order_counts, sizeof saved.order_counts), 0);
  KEXPECT_EQ(g.grp.free_clusters, 8);
  KEXPECT_EQ(g.grp.first_free, 0);
  KEXPECT_EQ(g.grp.largest_free_order, 3);
}

KTEST(ext4_mballoc, bit_runs_fill_whole_words_between_single_bits) {
  u8 map[16] = {};
  ext4_set_bits(map, 30, 40);
  for (u32 i = 0; i < 128; ++i) KEXPECT_EQ(mb_test_bit(i, map), i >= 30 && i < 70);
  mb_clear_bits(map, 31, 38);
  for (u32 i = 0; i < 128; ++i) KEXPECT_EQ(mb_test_bit(i, map), i == 30 || i == 69);
  KEXPECT_EQ(mb_find_next_bit(map, 128, 31), 69u);
  KEXPECT_EQ(mb_find_next_zero_bit(map, 128, 30), 31u);
}

KTEST(ext4_mballoc, power_of_two_data_requests_stay_out_of_a_flex_groups_first_group) {
  static const struct {
    u32 flex_log;
    u32 flags;
    int cr;
    bool good;
  } cases[] = {
      {4, mb_hint_data, 0, false},  // data, flex groups of 16: not in group 0
      {4, 0, 0, true},              // metadata may go there
      {1, mb_hint_data, 0, true},   // flex groups of 2 are too small to care
      {4, mb_hint_data, 1, true},   // the later passes take any group
  };
  for (const auto& c : cases) {
    lone_group g(0, 8192);
    g.sbi.s_flex_group_size_log = c.flex_log;
    ext4_allocation_context ac = {};
    ac.sb = &g.sb;
    ac.flags = static_cast<u16>(c.flags);
    ac.goal.fe_len = 8;
    ac.request_order = 3;
    KEXPECT_EQ(ext4_mb_good_group(&ac, 0, c.cr), c.good);
  }
}

KTEST(ext4_mballoc, the_complete_scan_keeps_the_smallest_run_that_fits) {
  // Free runs of 3, 12 and 6 clusters: a request for 5 takes the 6.
  lone_group g(0, 0);
  u32 runs[][2] = {{10, 3}, {100, 12}, {300, 6}};
  for (auto& r : runs) mb_free_blocks(nullptr, &g.e4b, r[0], r[1]);
  g.sbi.mb_max_to_scan = 200;
  g.sbi.mb_min_to_scan = 10;
  ext4_allocation_context ac = {};
  ac.sb = &g.sb;
  ac.status = ac_status_continue;
  ac.goal.fe_len = 5;
  ac.criterion = 2;
  // The scan pins the pages it took from; this group has none.
  page* pinned = alloc_page(GFP_KERNEL);
  KASSERT(pinned != nullptr);
  g.e4b.bitmap_page = g.e4b.buddy_page = pinned;
  ext4_mb_complex_scan_group(&ac, &g.e4b);
  KEXPECT_EQ(ac.status, ac_status_found);
  KEXPECT_EQ(ac.best.fe_start, 300);
  KEXPECT_EQ(ac.best.fe_len, 5);
  KEXPECT_EQ(ac.extents_found, 3);
  KEXPECT_EQ(g.grp.free_clusters, 16);
  page_cache_release(pinned);
  page_cache_release(pinned);
  __free_page(pinned);
}

KTEST(ext4_mballoc, a_free_can_leave_partial_clusters_at_its_ends_in_use) {
  ktest::ext4_image img("ext4_bigalloc16_nj.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  KASSERT(sbi->s_cluster_ratio == 16u);
  inode* dir = sb->s_root->d_inode;
  u32 count = 16;
  int err = 0;
  u64 block = ext4_new_meta_blocks(dir, 0, &count, &err);
  KASSERT(block != 0 && err == 0);
  s64 before = percpu_counter_sum(&sbi->s_free_clusters_counter);
  static const struct {
    u32 offset, count, flags;
    s64 freed;  // clusters free afterwards, beyond before
  } cases[] = {
      {1, 4, free_blocks_nofree_first_cluster, 0},
      {0, 15, free_blocks_nofree_last_cluster, 0},
      {1, 4, 0, 1},  // widened to its whole cluster
  };
  for (const auto& c : cases) {
    ext4_free_blocks(dir, block + c.offset, c.count, c.flags);
    KEXPECT_EQ(percpu_counter_sum(&sbi->s_free_clusters_counter) - before, c.freed);
  }
}

// The physical runs of a file's first blocks: the count of places where
// block n+1 does not follow block n.
u32 breaks_in(inode* i, u32 blocks) {
  u32 breaks = 0;
  u64 prev = 0;
  for (u32 b = 0; b < blocks; ++b) {
    u64 p = 0;
    if (ext4_map_blocks_read(i, b, 1, &p, nullptr) != 1) return ~0u;
    if (b && p != prev + 1) breaks++;
    prev = p;
  }
  return breaks;
}

KTEST(ext4_mballoc, a_file_written_piece_by_piece_lands_in_one_run) {
  static const struct {
    const char* image;
    const char* saved;
  } cases[] = {{"ext4_1k.img", "ext4_1k-mballoc-rw.img"}, {"ext4_4k.img", "ext4_4k-mballoc-rw.img"},
               {"ext2_1k.img", "ext2_1k-mballoc-rw.img"}};
  constexpr u32 piece = 3000;  // not a multiple of any block size
  constexpr u32 total = 100 * piece;
  char* buf = static_cast<char*>(kmalloc(piece, GFP_KERNEL));
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    u64 mark = ktest::log_mark();
    ktest::ext4_disk_mount m(img.bytes, img.size, c.image[3] == '2' ? "ext2" : "ext4", 0);
    KASSERT(m.mounted());
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      // Two files written in turns: each keeps the space after its last
      // piece, so both grow in a few long runs rather than taking the
      // next free block in turns.
      file* a = filp_open("/seq_a", O_RDWR | O_CREAT, 0644);
      file* b = filp_open("/seq_b", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(a) && !IS_ERR(b));
      for (u32 at = 0; at < total; at += piece) {
        memset(buf, static_cast<int>(at / piece), piece);
        KEXPECT_EQ(kernel_write(a, buf, piece, at), static_cast<ssize_t>(piece));
        KEXPECT_EQ(kernel_write(b, buf, piece, at), static_cast<ssize_t>(piece));
      }
      KEXPECT_EQ(vfs_fsync(a, 0), 0);
      KEXPECT_EQ(vfs_fsync(b, 0), 0);
      u32 blocks = total >> file_inode(a)->i_blkbits;
      KEXPECT(breaks_in(file_inode(a), blocks) <= 12u);
      KEXPECT(breaks_in(file_inode(b), blocks) <= 12u);
      filp_close(a, nullptr);
      filp_close(b, nullptr);
    }
    m.unmount();
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    zs_ktest_save_file(c.saved, m.disk.rd.data, img.size);
  }
  kfree(buf);
}

// With a journal, blocks of a deleted file stay out of reach until the
// deleting transaction commits; the on-disk counts show them free at once.
KTEST(ext4_mballoc, freed_blocks_wait_for_the_commit) {
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  char buf[1024];
  memset(buf, 'x', sizeof buf);
  file* f = filp_open("/doomed", O_RDWR | O_CREAT, 0644);
  KASSERT(!IS_ERR(f));
  for (u32 i = 0; i < 16; ++i) KEXPECT_EQ(kernel_write(f, buf, sizeof buf, i * 1024), 1024);
  KEXPECT_EQ(vfs_fsync(f, 0), 0);
  u64 first = 0;
  KEXPECT_EQ(ext4_map_blocks_read(file_inode(f), 0, 1, &first, nullptr), 1);
  filp_close(f, nullptr);
  task_work_run();
  KEXPECT_EQ(ext4_force_commit(sb), 0);
  u32 group = ext4_group_of_block(sb, first, nullptr);
  s32 free_before = ext4_get_group_info(sb, group)->free_clusters;
  {
    ktest::kernel_args args;
    KEXPECT_EQ(sys_unlink(args("/doomed")), 0);
  }
  // Not yet reusable: the buddy still counts them as used.
  KEXPECT_EQ(ext4_get_group_info(sb, group)->free_clusters, free_before);
  inode* dir = m.mnt->mnt_root->d_inode;
  {
    // Bitmaps and descriptors change inside a handle.
    ext4_handle_guard g(sb, 1, 8);
    u32 count = 1;
    int err = 0;
    u64 got = ext4_new_meta_blocks(dir, first, &count, &err);
    KEXPECT(got != 0);
    KEXPECT(got < first || got >= first + 16);
    ext4_free_blocks(dir, got, count);
  }
  KEXPECT_EQ(ext4_force_commit(sb), 0);
  KEXPECT(ext4_get_group_info(sb, group)->free_clusters >= free_before + 16);
}

// The records of a group's pending frees, in tree order.
struct pending_frees {
  u32 records = 0;
  s32 first_start = -1;
  s32 first_count = 0;
  pending_frees(super_block* sb, u32 group) {
    ext4_lock_group(sb, group);
    for (rb_node* n = rb_first(&ext4_get_group_info(sb, group)->pending_free_root); n; n = rb_next(n)) {
      const ext4_free_data* fd = rb_entry(n, ext4_free_data, fd_tree_node);
      if (!records++) {
        first_start = fd->fd_start;
        first_count = fd->fd_count;
      }
    }
    ext4_unlock_group(sb, group);
  }
};

// A page's references apart from those the per-CPU LRU batches hold
// until they are drained (a page activated twice is held twice there).
s32 settled_count(page* pg) {
  lru_add_drain();
  return page_count_raw(pg);
}

// Frees of touching runs in one transaction end up as one pending record,
// whatever their order; the group's buddy pages stay pinned while it
// waits and are let go at its commit. A free reaching into a pending one
// is refused.
KTEST(ext4_mballoc, touching_frees_of_one_transaction_wait_as_one_record) {
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  u64 mark = ktest::log_mark();
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "errors=continue");
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  inode* dir = sb->s_root->d_inode;
  u32 count = 16;
  int err = 0;
  u64 first;
  {
    ext4_handle_guard g(sb, 1, 8);
    first = ext4_new_meta_blocks(dir, 0, &count, &err);
  }
  KASSERT(first != 0 && err == 0 && count == 16u);
  KEXPECT_EQ(ext4_force_commit(sb), 0);
  u32 cluster;
  u32 group = ext4_group_of_block(sb, first, &cluster);
  KEXPECT_EQ(pending_frees(sb, group).records, 0u);
  // With 1 KiB blocks the group's bitmap copy and buddy share one page.
  page* pg = find_get_page(EXT4_SB(sb)->buddy_cache->i_mapping, 2 * group / (PAGE_SIZE >> sb->s_blocksize_bits));
  KASSERT(pg != nullptr);
  s32 refs = settled_count(pg);
  {
    ext4_handle_guard g(sb, 1, 8);
    static const struct {
      u32 offset, count;
    } frees[] = {{4, 4}, {0, 2}, {12, 4}, {2, 2}, {8, 4}};
    for (const auto& f : frees) ext4_free_blocks(dir, first + f.offset, f.count, free_blocks_metadata);
    pending_frees merged(sb, group);
    KEXPECT_EQ(merged.records, 1u);
    KEXPECT_EQ(merged.first_start, static_cast<s32>(cluster));
    KEXPECT_EQ(merged.first_count, 16);
    KEXPECT_EQ(settled_count(pg), refs + 2);
    // Starting before the record and reaching into it: refused.
    ext4_buddy e4b;
    KASSERT(ext4_mb_load_buddy(sb, group, &e4b) == 0);
    auto* fd = static_cast<ext4_free_data*>(kmem_cache_zalloc(ext4_free_data_cachep, GFP_NOFS));
    KASSERT(fd != nullptr);
    *fd = {};
    fd->fd_group = group;
    fd->fd_start = static_cast<s32>(cluster) - 2;
    fd->fd_count = 4;
    fd->fd_tid = g.h->h_transaction->t_id;
    ext4_lock_group(sb, group);
    ext4_mb_free_metadata(g.h, &e4b, fd);
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
    KEXPECT(strstr(ktest::log_since(mark), "Block already on to-be-freed list") != nullptr);
    KEXPECT_EQ(pending_frees(sb, group).records, 1u);
  }
  KEXPECT_EQ(ext4_force_commit(sb), 0);
  KEXPECT_EQ(pending_frees(sb, group).records, 0u);
  KEXPECT_EQ(settled_count(pg), refs);
  page_cache_release(pg);
}

}  // namespace
}  // namespace zelvo
