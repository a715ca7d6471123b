// Placement of new inodes: directories made at the top of the tree spread
// over the volume's groups (flex groups when it has them), files and
// subdirectories stay in their parent's (flex) group, and a name decides
// the same group on equal volumes. The volumes are saved for e2fsck (the
// CTest check "ext4-fsck").
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>


#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 top_dirs = 12;

// The group of the inode at a path, through its flex group when
// flex_bits is nonzero; ~0 when the path is absent.
u32 unit_of(vfsmount* mnt, const char* name, u32 flex_bits) {
  ktest::rooted_at root(mnt);
  path p;
  if (kern_path(name, 0, &p)) return ~0u;
  u32 ino = p.dentry->d_inode->i_ino;
  path_put(&p);
  return ((ino - 1) / EXT4_SB(mnt->mnt_sb)->s_inodes_per_group) >> flex_bits;
}

int make_dir(vfsmount* mnt, const char* name) {
  ktest::rooted_at root(mnt);
  ktest::kernel_args args;
  return sys_mkdir(args(name), 0755);
}

int make_file(vfsmount* mnt, const char* name) {
  ktest::own_files files;  // the last reference goes before returning
  ktest::rooted_at root(mnt);
  file* f = filp_open(name, O_RDWR | O_CREAT, 0644);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  filp_close(f, nullptr);
  return 0;
}

KTEST(ext4_ialloc, top_directories_spread_and_children_stay_near) {
  static const struct {
    const char* image;
    u32 flex_bits;
    u32 units;     // groups, or flex groups, on the volume
    u32 min_used;  // of them with at least the average free inodes and space
    u32 max_each;  // directories a fair spread puts into one of them
  } cases[] = {{"ext4_orlov.img", 1, 4, 2, 6}, {"ext4_orlov_noflex.img", 0, 8, 4, 3}};
  for (const auto& c : cases) {
    u32 group_of[top_dirs];
    char name[32];
    // The first volume (its image and both copies of its disk) goes before
    // the fresh one comes: the two together would hold over half of the
    // board's memory.
    {
      ktest::ext4_image img(c.image);
      KASSERT(img.bytes != nullptr);
      ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
      KASSERT(m.mounted());
      u32 per_unit[8] = {};
      for (u32 i = 0; i < top_dirs; ++i) {
        snprintf(name, sizeof name, "/d%u", i);
        KASSERT_EQ(make_dir(m.mnt, name), 0);
        group_of[i] = unit_of(m.mnt, name, 0);
        u32 unit = group_of[i] >> c.flex_bits;
        KASSERT(unit < c.units);
        per_unit[unit]++;
      }
      // Without spreading they would all share the root's group. The root's
      // group has fewer free inodes than the average (the reserved ones) and
      // the journal's less space, so the others share the directories, each
      // going where there are fewest.
      u32 used = 0;
      for (u32 u = 0; u < c.units; ++u) {
        if (per_unit[u]) used++;
        KEXPECT(per_unit[u] <= c.max_each);
      }
      KEXPECT_EQ(per_unit[0], 0u);
      KEXPECT(used >= c.min_used);

      // Files and a subdirectory of a top directory stay with it.
      u32 home = unit_of(m.mnt, "/d0", c.flex_bits);
      static const char* const children[] = {"/d0/f0", "/d0/f1", "/d0/f2", "/d0/f3"};
      for (const char* child : children) {
        KEXPECT_EQ(make_file(m.mnt, child), 0);
        KEXPECT_EQ(unit_of(m.mnt, child, c.flex_bits), home);
      }
      KEXPECT_EQ(make_dir(m.mnt, "/d0/sub"), 0);
      KEXPECT_EQ(unit_of(m.mnt, "/d0/sub", c.flex_bits), home);
      KEXPECT_EQ(make_file(m.mnt, "/d0/sub/f"), 0);
      KEXPECT_EQ(unit_of(m.mnt, "/d0/sub/f", c.flex_bits), home);
      // Sensible counts: the descriptors agree with the directories made.
      super_block* sb = m.mnt->mnt_sb;
      KEXPECT_EQ(ext4_count_dirs(sb), 2 + top_dirs + 1);
      m.unmount();
      char saved[64];
      strlcpy(saved, c.image, sizeof saved);
      saved[strlen(saved) - 4] = 0;
      strlcat(saved, "-rw.img", sizeof saved);
      zs_ktest_save_file(saved, m.disk.rd.data, img.size);
    }

    // The name picks the start of the search: the same directory on a
    // fresh copy of the volume lands in the same group.
    ktest::ext4_image fresh(c.image);
    ktest::ext4_disk_mount again(fresh.bytes, fresh.size, "ext4", 0);
    KASSERT(again.mounted());
    for (u32 i = 0; i < top_dirs; ++i) {
      snprintf(name, sizeof name, "/d%u", i);
      KASSERT_EQ(make_dir(again.mnt, name), 0);
      KEXPECT_EQ(unit_of(again.mnt, name, 0), group_of[i]);
    }
  }
}

// Without flex groups a file goes to its directory's group; when that is
// full, to groups probed at growing distances from a hash of the group
// and the directory's number, then to the next group with a free inode,
// space or not. Groups are made full or spaceless in memory only.
KTEST(ext4_ialloc, files_of_a_full_group_probe_hashed_groups_first) {
  ktest::ext4_image img("ext4_orlov_noflex.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  inode* root = m.mnt->mnt_root->d_inode;
  // The root (inode 2, group 0) of eight groups: the probes go to groups
  // (0 + 2) + 1 = 3, then 5, then 1. Group 2 holds the journal: no space.
  KASSERT_EQ(EXT4_SB(sb)->s_groups_count, 8u);
  static const struct {
    u32 full;     // groups without free inodes, one bit each
    u32 no_room;  // groups without free clusters
    int found;
    u32 group;
  } cases[] = {
      {0x00, 0x00, 0, 0}, {0x01, 0x00, 0, 3}, {0x01, 0x08, 0, 5}, {0x29, 0x00, 0, 1},
      {0x2B, 0x00, 0, 2},  // linear: group 2 has inodes, though no space
      {0xFF, 0x00, -1, 0},
  };
  for (const auto& c : cases) {
    u8 saved[8][64];
    for (u32 g = 0; g < 8; ++g) {
      u8* gd = const_cast<u8*>(ext4_get_group_desc(sb, g, nullptr));
      memcpy(saved[g], gd, EXT4_SB(sb)->s_desc_size);
      if (c.full & (1u << g)) ext4_free_inodes_set(sb, gd, 0);
      if (c.no_room & (1u << g)) ext4_free_group_clusters_set(sb, gd, 0);
    }
    u32 group = ~0u;
    int found = find_group_other(sb, root, &group, S_IFREG);
    KEXPECT_EQ(found, c.found);
    if (!found) KEXPECT_EQ(group, c.group);
    for (u32 g = 0; g < 8; ++g)
      memcpy(const_cast<u8*>(ext4_get_group_desc(sb, g, nullptr)), saved[g], EXT4_SB(sb)->s_desc_size);
  }
}

// The volume's inode goal ("inode_goal" in sysfs) starts the search at
// that inode; one beyond the volume is ignored. The first inode of a group
// mke2fs left uninitialised writes the group's bitmaps, and e2fsck finds
// the saved volume consistent.
KTEST(ext4_ialloc, the_inode_goal_starts_the_search) {
  ktest::ext4_image img("ext4_orlov_noflex.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 ipg = sbi->s_inodes_per_group;
  // Group 4 has neither bitmap written; inode 12 is the root's group's
  // first free one.
  const u8* gd4 = ext4_get_group_desc(sb, 4, nullptr);
  KASSERT(gd4 != nullptr);
  KEXPECT_EQ(ext4_le16(gd4 + bg_flags) & (bg_inode_uninit | bg_block_uninit), bg_inode_uninit | bg_block_uninit);
  u32 clusters4 = ext4_free_group_clusters(sb, gd4);
  static const struct {
    const char* name;
    u32 goal;
    u32 ino;
  } cases[] = {{"/g4", 4 * 128 + 1, 4 * 128 + 1}, {"/g4b", 4 * 128 + 1, 4 * 128 + 2},
               {"/g6", 6 * 128 + 10, 6 * 128 + 10}, {"/far", 100000, 12}};
  KASSERT_EQ(ipg, 128u);
  for (const auto& c : cases) {
    sbi->s_inode_goal = c.goal;
    KEXPECT_EQ(make_file(m.mnt, c.name), 0);
    sbi->s_inode_goal = 0;
    ktest::rooted_at root(m.mnt);
    path p;
    KASSERT_EQ(kern_path(c.name, 0, &p), 0);
    KEXPECT_EQ(p.dentry->d_inode->i_ino, c.ino);
    path_put(&p);
  }
  KEXPECT_EQ(ext4_le16(gd4 + bg_flags) & (bg_inode_uninit | bg_block_uninit), 0);
  KEXPECT_EQ(ext4_free_group_clusters(sb, gd4), clusters4);
  KEXPECT_EQ(ext4_free_inodes_count(sb, gd4), ipg - 2);
  m.unmount();
  zs_ktest_save_file("ext4_orlov_noflex-goal-rw.img", m.disk.rd.data, img.size);
}

}  // namespace
}  // namespace zelvo
