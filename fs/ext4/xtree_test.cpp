// Extent trees two index levels deep through the system call: a MIPS
// program fragments a file until its tree has grown twice and a leaf and
// an index block have split together, then
// (in a second run on the same disk) splits extents in full leaves by
// punching holes, punches a range spanning many leaves, fills holes
// between extents and truncates, checking the file against a model, also
// after a fresh mount. Both volumes are saved for e2fsck (the CTest check
// "ext4-fsck"). Blocks written apart are seen to merge back into one
// extent.
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>

#include <zelvo/open_calls.h>
#include <zelvo/percpu_counter.h>
#include <zelvo/task_work.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

// The volume mke2fs made is 12 MiB; its image stops after the last block
// that is not zeros.
constexpr u32 volume_size = 12u << 20;

// A tree change as the file system makes it: inside a handle, so that the
// tree blocks it touches are given access before they change.
template <typename Op>
int journalled(inode* ino, Op op) {
  ext4_handle_guard g(ino->i_sb, 1, ext4_ext_calc_credits_for_single_extent(ino, 1));
  return g.err ? g.err : op();
}

// The depth of an inode's extent tree, read from the volume's bytes
// (1 KiB blocks, inode in group 0); -1 when its root is no tree.
int tree_depth(const u8* volume, u32 ino) {
  u32 inode_size = ext4_le16(volume + 1024 + 88);
  u32 table = ext4_le32(volume + 2048 + 8);
  const u8* root = volume + table * 1024 + (ino - 1) * inode_size + 40;
  return ext4_le16(root) == 0xF30A ? ext4_le16(root + 6) : -1;
}

// The number of entries in an inode's root when it is a leaf in the inode
// (depth 0), read from the volume's bytes; -1 otherwise.
int root_leaf_entries(const u8* volume, u32 ino) {
  u32 inode_size = ext4_le16(volume + 1024 + 88);
  u32 table = ext4_le32(volume + 2048 + 8);
  const u8* root = volume + table * 1024 + (ino - 1) * inode_size + 40;
  return ext4_le16(root) == 0xF30A && ext4_le16(root + 6) == 0 ? ext4_le16(root + 2) : -1;
}

// Runs the program's mode on the disk of minor 240: failed checks and the
// volume's errors go into the report.
void run_xtree(const char* mode, const char* options) {
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "ext4_xtree", "240", "ext4", mode, options);
  const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
  if (errors) KEXPECT_STREQ(errors, "");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  if (run.status) KEXPECT_STREQ(run.output(), "");
}

KTEST(ext4_xtree, trees_two_index_levels_deep_through_the_system_call) {
  static const struct {
    const char* options;
    const char* grown;
    const char* shrunk;
  } cases[] = {{"", "ext4_xtree-grow-rw.img", "ext4_xtree-shrink-rw.img"},
               {"nodelalloc", "ext4_xtree-nodelalloc-grow-rw.img", "ext4_xtree-nodelalloc-shrink-rw.img"}};
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_xtree.img");
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size, volume_size);
    run_xtree("grow", c.options);
    // The first file made on the volume.
    KEXPECT_EQ(tree_depth(disk.durable, 12), 2);
    zs_ktest_save_file(c.grown, disk.durable, volume_size);
    run_xtree("shrink", c.options);
    zs_ktest_save_file(c.shrunk, disk.durable, volume_size);
  }
}

// Blocks written a call at a time, forwards, backwards, and into the gaps
// of a file whose extents had grown its tree a level, join up: each of the
// three files ends as one extent in its inode (the tree folded back), its
// data checked by the program, and the volume is saved for e2fsck.
KTEST(ext4_xtree, blocks_written_apart_merge_into_one_extent_in_the_inode) {
  static const struct {
    const char* options;
    const char* saved;
  } cases[] = {{"", "ext4_xtree-merge-rw.img"}, {"nodelalloc", "ext4_xtree-nodelalloc-merge-rw.img"}};
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_xtree.img");
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size, volume_size);
    run_xtree("merge", c.options);
    // seq.bin, back.bin and fold.bin, made in that order.
    for (u32 ino = 12; ino <= 14; ++ino) KEXPECT_EQ(root_leaf_entries(disk.durable, ino), 1);
    zs_ktest_save_file(c.saved, disk.durable, volume_size);
  }
}

// Runs body on the inode of a new file on a copy of the ext4_xtree volume,
// under its i_data_sem (held for writing).
template <typename Body>
void on_runs_file(Body body) {
  ktest::ext4_image img("ext4_xtree.img");
  KASSERT(img.bytes != nullptr);
  u8* full = blk_test::disk_zalloc(volume_size);
  memcpy(full, img.bytes, img.size);
  {
    ktest::ext4_disk_mount m(full, volume_size, "ext4", 0);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/runs", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    down_write(&EXT4_I(ino)->i_data_sem);
    body(ino);
    up_write(&EXT4_I(ino)->i_data_sem);
    mark_inode_dirty(ino);
    filp_close(f, nullptr);
  }
  blk_test::disk_free(full, volume_size);
}

const u8* root_bytes(inode* ino) { return reinterpret_cast<const u8*>(EXT4_I(ino)->i_block_map); }

// Runs entered apart merge on either side up to the longest extent of
// their kind (32768 blocks written, 32767 unwritten) and no further. The
// runs are blocks owned elsewhere (only looked up, never read), detached
// again at the end.
KTEST(ext4_xtree, runs_merge_up_to_the_longest_extent_of_their_kind) {
  static const struct {
    bool unwritten;
    u32 longest;
  } cases[] = {{false, ext_init_max_len}, {true, ext_uninit_max_len}};
  for (const auto& c : cases) {
    on_runs_file([&c](inode* ino) {
      constexpr u64 base = 1000;
      // The middle first, then the run before it, then the one after it
      // that makes the extent exactly the longest, then one block more.
      KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_insert_run(ino, 1000, 1000, base + 1000, c.unwritten); }), 0);
      KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_insert_run(ino, 0, 1000, base, c.unwritten); }), 0);
      KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_insert_run(ino, 2000, c.longest - 2000, base + 2000, c.unwritten); }), 0);
      KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_insert_run(ino, c.longest, 1, base + c.longest, c.unwritten); }), 0);
      ext4_ext_found head{}, tail{};
      KEXPECT_EQ(ext4_ext_lookup(ino, 0, &head), 1);
      KEXPECT_EQ(head.first, 0u);
      KEXPECT_EQ(head.len, c.longest);
      KEXPECT_EQ(head.unwritten, c.unwritten);
      KEXPECT_EQ(ext4_ext_lookup(ino, c.longest, &tail), 1);
      KEXPECT_EQ(tail.first, c.longest);
      KEXPECT_EQ(tail.len, 1u);
      KEXPECT_EQ(tail.pblk, base + c.longest);
      KEXPECT_EQ(ext4_le16(root_bytes(ino) + 2), 2);
      // The runs reach past the volume: detaching to the end of the file
      // would check the root's entries against it first.
      KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_detach_range(ino, 0, c.longest); }), 0);
      KEXPECT_EQ(ino->i_blocks, 0u);
    });
  }
}

// The first extent of a leaf changing moves its index key: punched away,
// the key rises to the next extent; a new extent before it lowers the key
// again. A tree of one leaf that fits into the inode folds back into it
// on the next insertion.
KTEST(ext4_xtree, index_keys_follow_the_first_extent_of_a_leaf) {
  on_runs_file([](inode* ino) {
    // 1 KiB blocks: 84 extents fill the first leaf, the 85th starts the
    // second (keyed 4 x 84).
    const u8* root = root_bytes(ino);
    // The fifth extent grows the root leaf into a leaf block of five under
    // a root index of one entry.
    int err = 0;
    for (u32 k = 0; k < 5 && !err; ++k) err = journalled(ino, [&] { return ext4_ext_insert_run(ino, 4 * k, 1, 6000 + 4 * k, false); });
    KEXPECT_EQ(ext4_le16(root + 6), 1);
    KEXPECT_EQ(ext4_le16(root + 2), 1);
    KEXPECT_EQ(ext4_le16(root + 4), 4);
    for (u32 k = 5; k < 90 && !err; ++k) err = journalled(ino, [&] { return ext4_ext_insert_run(ino, 4 * k, 1, 6000 + 4 * k, false); });
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(ext4_le16(root + 6), 1);
    KEXPECT_EQ(ext4_le16(root + 2), 2);
    u32 key = 12 + 12;  // the second index entry's ei_block
    KEXPECT_EQ(ext4_le32(root + key), 4u * 84);
    KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_detach_range(ino, 4 * 84, 4 * 84); }), 0);
    KEXPECT_EQ(ext4_le32(root + key), 4u * 85);
    KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_insert_run(ino, 4 * 84 + 2, 1, 6000 + 4 * 84 + 2, false); }), 0);
    ext4_ext_found found{};
    KEXPECT_EQ(ext4_ext_lookup(ino, 4 * 84 + 2, &found), 1);
    KEXPECT_EQ(found.pblk, 6000u + 4 * 84 + 2);
    // The new extent went into the first leaf (the key lies above it) or
    // became the second's first extent: either way no key lies above it.
    KEXPECT(ext4_le32(root + key) <= 4u * 85);
    // Down to one leaf of 4 extents, the next insertion folds it into the
    // inode.
    KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_detach_range(ino, 12, 0xFFFFFFFE); }), 0);
    KEXPECT_EQ(ext4_le16(root + 6), 1);
    KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_insert_run(ino, 13, 1, 6013, false); }), 0);
    KEXPECT_EQ(ext4_le16(root + 6), 0);
    KEXPECT_EQ(ext4_le16(root + 2), 4);
    KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_detach_range(ino, 0, 0xFFFFFFFE); }), 0);
    KEXPECT_EQ(ext4_le16(root + 2), 0);
    KEXPECT_EQ(ino->i_blocks, 0u);
  });
}

// Extent k of the kernel-side tree: at logical block 4 k, one block long
// (every 40th three), at a physical block the test names (the volume's
// allocator never sees them: the runs are entered and detached as blocks
// owned elsewhere, so only tree blocks are allocated and freed).
constexpr u32 deep_extents = 28400;  // past 4 x 84 x 84, a full two-level tree
constexpr u64 fake_base = 4000;
u32 run_len(u32 k) { return k % 40 == 7 ? 3 : 1; }
u64 run_pblk(u32 k) { return fake_base + (k % 512) * 4; }

// Where lblk lies in the model: 1 inside a run (pblk set), 0 in a hole.
int model_at(u32 lblk, const bool* gone, u64* pblk) {
  u32 k = lblk / 4, off = lblk % 4;
  if (k >= deep_extents || gone[lblk] || off >= run_len(k)) return 0;
  *pblk = run_pblk(k) + off;
  return 1;
}

// Every block of the tree against the model; the count of mismatches.
u32 tree_mismatches(inode* ino, const bool* gone) {
  u32 bad = 0;
  for (u32 lblk = 0; lblk < deep_extents * 4; ++lblk) {
    ext4_ext_found f;
    u64 want = 0;
    int have = ext4_ext_lookup(ino, lblk, &f);
    int expect = model_at(lblk, gone, &want);
    if (have != expect || (have == 1 && f.pblk + (lblk - f.first) != want)) ++bad;
  }
  return bad;
}

u16 root_depth(inode* ino) { return ext4_le16(reinterpret_cast<const u8*>(EXT4_I(ino)->i_block_map) + 6); }

// A tree grown to three index levels in kernel code (a file that big does
// not fit the test disk): runs are entered in order until the root, its
// index blocks and leaves are all full and the tree grows again; holes
// inside runs of full leaves split them; a range spanning whole index
// blocks goes; every block is looked up against the model after each
// step. Detaching everything leaves an empty root, gives back every tree
// block (the inode's count and the volume's free count), and e2fsck finds
// the volume clean.
KTEST(ext4_xtree, tree_three_index_levels_deep_grows_splits_and_empties) {
  ktest::ext4_image img("ext4_xtree.img");
  KASSERT(img.bytes != nullptr);
  u8* full = blk_test::disk_zalloc(volume_size);
  memcpy(full, img.bytes, img.size);
  bool* gone = static_cast<bool*>(vzalloc(deep_extents * 4));
  {
    ktest::ext4_disk_mount m(full, volume_size, "ext4", 0);
    KASSERT(m.mounted());
    ext4_sb_info* sbi = EXT4_SB(m.mnt->mnt_sb);
    s64 free_before = percpu_counter_sum(&sbi->s_free_clusters_counter);
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/tree", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      ext4_incore_inode* ei = EXT4_I(ino);
      down_write(&ei->i_data_sem);
      int err = 0;
      for (u32 k = 0; k < deep_extents && !err; ++k) err = journalled(ino, [&] { return ext4_ext_insert_run(ino, 4 * k, run_len(k), run_pblk(k), false); });
      KEXPECT_EQ(err, 0);
      KEXPECT_EQ(root_depth(ino), 3);
      KEXPECT_EQ(tree_mismatches(ino, gone), 0u);
      // The middle block of each long run: many of them in full leaves.
      for (u32 k = 7; k < deep_extents && !err; k += 40) {
        err = journalled(ino, [&] { return ext4_ext_detach_range(ino, 4 * k + 1, 4 * k + 1); });
        gone[4 * k + 1] = true;
      }
      KEXPECT_EQ(err, 0);
      KEXPECT_EQ(tree_mismatches(ino, gone), 0u);
      // 15000 runs: whole leaves and lowest index blocks.
      KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_detach_range(ino, 4 * 5000 + 2, 4 * 20000 + 1); }), 0);
      for (u32 lblk = 4 * 5000 + 2; lblk <= 4 * 20000 + 1; ++lblk) gone[lblk] = true;
      KEXPECT_EQ(tree_mismatches(ino, gone), 0u);
      KEXPECT_EQ(journalled(ino, [&] { return ext4_ext_detach_range(ino, 0, 0xFFFFFFFE); }), 0);
      KEXPECT_EQ(root_depth(ino), 0);
      KEXPECT_EQ(ext4_le16(reinterpret_cast<const u8*>(ei->i_block_map) + 2), 0);
      KEXPECT_EQ(ino->i_blocks, 0u);
      up_write(&ei->i_data_sem);
      mark_inode_dirty(ino);
      filp_close(f, nullptr);
    }
    KEXPECT_EQ(sync_filesystem(m.mnt->mnt_sb), 0);
    KEXPECT_EQ(percpu_counter_sum(&sbi->s_free_clusters_counter), free_before);
    m.unmount();
    zs_ktest_save_file("ext4_xtree-kernel-rw.img", m.disk.durable, volume_size);
  }
  vfree(gone);
  blk_test::disk_free(full, volume_size);
}

// With 4 KiB blocks a leaf holds 340 extents and the root 4 index
// entries: a tree of one index level is full at 1360 extents. A file
// preallocated a block at a time, every other block, has its tree grow a
// level with the 1361st (blocks of its own, so that e2fsck checks the
// tree against the bitmaps); the lookups and the depth hold after a fresh
// mount, and e2fsck finds the volume clean.
KTEST(ext4_xtree, tree_of_4k_blocks_grows_a_second_index_level) {
  constexpr u32 volume_4k = 12u << 20, block_4k = 4096;
  constexpr u32 one_level_full = 4 * ((block_4k - 12) / 12), extents = one_level_full + 40;
  ktest::ext4_image img("ext4_xtree_4k.img");
  KASSERT(img.bytes != nullptr);
  u8* full = blk_test::disk_zalloc(volume_4k);
  memcpy(full, img.bytes, img.size);
  {
    ktest::ext4_disk_mount m(full, volume_4k, "ext4", 0);
    KASSERT(m.mounted());
    auto every_other_block_held = [](inode* ino) {
      u32 bad = 0;
      down_read(&EXT4_I(ino)->i_data_sem);
      for (u32 lblk = 0; lblk < 2 * extents; ++lblk) {
        ext4_ext_found f;
        int want = lblk % 2 == 0;
        int have = ext4_ext_lookup(ino, lblk, &f);
        if (have != want || (have == 1 && (f.first != lblk || f.len != 1 || !f.unwritten))) ++bad;
      }
      up_read(&EXT4_I(ino)->i_data_sem);
      return bad;
    };
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/sparse", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      int err = 0;
      for (u32 k = 0; k < extents && !err; ++k) {
        err = do_fallocate(f, 0, static_cast<s64>(2 * k) * block_4k, block_4k);
        if (k + 1 == one_level_full) KEXPECT_EQ(root_depth(ino), 1);
        if (k == one_level_full) KEXPECT_EQ(root_depth(ino), 2);
      }
      KEXPECT_EQ(err, 0);
      KEXPECT_EQ(every_other_block_held(ino), 0u);
      filp_close(f, nullptr);
      task_work_run();
    }
    m.mount_again(0);
    KASSERT(m.mounted());
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/sparse", O_RDONLY, 0);
      KASSERT(!IS_ERR(f));
      KEXPECT_EQ(root_depth(file_inode(f)), 2);
      KEXPECT_EQ(every_other_block_held(file_inode(f)), 0u);
      filp_close(f, nullptr);
      task_work_run();
    }
    m.unmount();
    zs_ktest_save_file("ext4_xtree_4k-depth2-rw.img", m.disk.durable, volume_4k);
  }
  blk_test::disk_free(full, volume_4k);
}

}  // namespace
}  // namespace zelvo
