// The totals the inode allocator reads instead of the descriptors: per
// flex group free clusters, free inodes and directories, and the volume's
// free inodes and directories. They must agree with the descriptors after
// every kind of allocation and free, and across online resize, which
// grows the flex-group array.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"
#include "resize.h"

namespace zelvo {
namespace {

// Every total against the sum of the descriptors it stands for.
void expect_totals_match_descriptors(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 log = sbi->s_flex_group_size_log;
  KASSERT(log > 0);
  u32 units = ((sbi->s_groups_count - 1) >> log) + 1;
  KASSERT(units <= sbi->s_flex_groups_allocated);
  u64 all_inodes = 0, all_dirs = 0, all_clusters = 0;
  for (u32 f = 0; f < units; ++f) {
    orlov_stats sum{};
    for (u32 g = f << log; g < ((f + 1) << log) && g < sbi->s_groups_count; ++g) {
      const u8* gd = ext4_get_group_desc(sb, g, nullptr);
      sum.free_clusters += ext4_free_group_clusters(sb, gd);
      sum.free_inodes += ext4_free_inodes_count(sb, gd);
      sum.used_dirs += ext4_used_dirs_count(sb, gd);
    }
    orlov_stats kept;
    ext4_flex_group_stats(sb, f, &kept);
    KEXPECT_EQ(kept.free_clusters, sum.free_clusters);
    KEXPECT_EQ(kept.free_inodes, sum.free_inodes);
    KEXPECT_EQ(kept.used_dirs, sum.used_dirs);
    all_inodes += sum.free_inodes;
    all_dirs += sum.used_dirs;
    all_clusters += sum.free_clusters;
  }
  KEXPECT_EQ(static_cast<u64>(percpu_counter_sum(&sbi->s_free_inodes_counter)), all_inodes);
  KEXPECT_EQ(static_cast<u64>(percpu_counter_sum(&sbi->s_dirs_counter)), all_dirs);
  KEXPECT_EQ(static_cast<u64>(percpu_counter_sum(&sbi->s_free_clusters_counter)), all_clusters);
}

int write_file(const char* name, u32 bytes) {
  file* f = filp_open(name, O_RDWR | O_CREAT, 0644);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
  memset(buf, 'f', 4096);
  int err = 0;
  for (u32 at = 0; at < bytes && !err; at += 4096)
    if (kernel_write(f, buf, 4096, at) != 4096) err = -EIO;
  if (!err) err = vfs_fsync(f, 0);
  kfree(buf);
  filp_close(f, nullptr);
  return err;
}

KTEST(ext4_flex_groups, totals_follow_allocations_and_frees) {
  ktest::ext4_image img("ext4_orlov.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  KEXPECT_EQ(EXT4_SB(sb)->s_flex_group_size_log, 1u);
  expect_totals_match_descriptors(sb);
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    ktest::kernel_args args;
    // Directories spread over flex groups, files and data beside them.
    char name[32];
    for (u32 i = 0; i < 6; ++i) {
      snprintf(name, sizeof name, "/d%u", i);
      KASSERT_EQ(sys_mkdir(args(name), 0755), 0);
      snprintf(name, sizeof name, "/d%u/f", i);
      KASSERT_EQ(write_file(name, 64 * 1024), 0);
    }
    expect_totals_match_descriptors(sb);
    // Files, their blocks and directories given back.
    for (u32 i = 0; i < 6; i += 2) {
      snprintf(name, sizeof name, "/d%u/f", i);
      KEXPECT_EQ(sys_unlink(args(name)), 0);
      snprintf(name, sizeof name, "/d%u", i);
      KEXPECT_EQ(sys_rmdir(args(name)), 0);
    }
    task_work_run();
  }
  expect_totals_match_descriptors(sb);
  // The next mount builds the same totals from the descriptors.
  m.mount_again(0);
  KASSERT(m.mounted());
  expect_totals_match_descriptors(m.mnt->mnt_sb);
}

KTEST(ext4_flex_groups, the_array_grows_in_powers_of_two_keeping_its_records) {
  ktest::ext4_image img("ext4_orlov.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  // Eight groups in flex groups of two.
  KEXPECT_EQ(sbi->s_flex_groups_allocated, 4u);
  orlov_stats first;
  ext4_flex_group_stats(sb, 0, &first);
  static const struct {
    u32 groups;
    u32 allocated;
  } steps[] = {{8, 4}, {9, 8}, {66, 64}, {10, 64}, {128, 64}, {129, 128}};
  for (const auto& s : steps) {
    KEXPECT_EQ(ext4_alloc_flex_bg_array(sb, s.groups), 0);
    KEXPECT_EQ(sbi->s_flex_groups_allocated, s.allocated);
  }
  orlov_stats kept, fresh;
  ext4_flex_group_stats(sb, 0, &kept);
  KEXPECT_EQ(kept.free_inodes, first.free_inodes);
  KEXPECT_EQ(kept.free_clusters, first.free_clusters);
  ext4_flex_group_stats(sb, 100, &fresh);
  KEXPECT_EQ(fresh.free_inodes, 0u);
  KEXPECT_EQ(fresh.free_clusters, 0u);
}

// A 3 MiB volume of 256-block groups in flex groups of 16, grown to 7 MiB
// while mounted: the new groups start a second flex group.
KTEST(ext4_flex_groups, online_resize_adds_the_new_groups) {
  ktest::ext4_image img("ext4_grow.img");
  KASSERT(img.bytes != nullptr);
  constexpr u32 grown = 7u << 20;
  u8* disk = blk_test::disk_zalloc(grown);
  memcpy(disk, img.bytes, img.size);
  {
    ktest::ext4_disk_mount m(disk, grown, "ext4", 0);
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    KEXPECT_EQ(EXT4_SB(sb)->s_flex_groups_allocated, 1u);
    KASSERT_EQ(ext4_resize_begin(sb), 0);
    KEXPECT_EQ(ext4_resize_fs(sb, grown / 1024), 0);
    ext4_resize_end(sb);
    KEXPECT_EQ(EXT4_SB(sb)->s_groups_count, 28u);
    KEXPECT_EQ(EXT4_SB(sb)->s_flex_groups_allocated, 2u);
    expect_totals_match_descriptors(sb);
  }
  blk_test::disk_free(disk, grown);
}

}  // namespace
}  // namespace zelvo
