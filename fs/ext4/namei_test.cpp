// Namespace operations on hashed directories, from kernel code: a
// directory moved to another parent gets its ".." changed in its first
// block, which for a hashed directory is the index root, kept under the
// index checksum rather than a leaf's.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/open_calls.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

// Names enough to outgrow one 1 KiB block, which makes the directory
// hashed.
constexpr int name_count = 60;

void name_of(char* path, size_t size, const char* dir, int i) {
  snprintf(path, size, "%s/a-name-long-enough-to-fill-blocks-%d", dir, i);
}

// How many of the names (every seventh) are found in dir.
int names_found(vfsmount* mnt, const char* dir) {
  ktest::rooted_at root(mnt);
  char path[96];
  int found = 0;
  for (int i = 0; i < name_count; i += 7) {
    name_of(path, sizeof path, dir, i);
    ktest::kernel_args args;
    kstat s;
    if (vfs_lstat(args(path), &s) == 0) ++found;
  }
  return found;
}

constexpr int probed_count = (name_count + 6) / 7;

// Creates the names as empty files in dir (which makes it hashed).
void fill_with_names(const char* dir) {
  char path[96];
  for (int i = 0; i < name_count; ++i) {
    name_of(path, sizeof path, dir, i);
    file* f = filp_open(path, O_WRONLY | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
    task_work_run();
  }
}

KTEST(ext4_namei, a_hashed_directory_moved_to_another_parent_keeps_its_index) {
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  ktest::own_files files;
  u64 mark = ktest::log_mark();
  {
    ktest::rooted_at root(m.mnt);
    ktest::kernel_args args;
    KASSERT(sys_mkdir(args("/big"), 0755) == 0);
    KASSERT(sys_mkdir(args("/parent"), 0755) == 0);
    fill_with_names("/big");
    file* big = filp_open("/big", O_RDONLY | O_DIRECTORY, 0);
    KASSERT(!IS_ERR(big));
    KEXPECT(EXT4_I(file_inode(big))->i_inode_flags & inode_flag_index);
    filp_close(big, nullptr);
    task_work_run();
    KEXPECT_EQ(sys_rename(args("/big"), args("/parent/big")), 0);
  }
  // Every name is still found through the index, after the move and
  // after a new mount reads the blocks from the disk.
  KEXPECT_EQ(names_found(m.mnt, "/parent/big"), probed_count);
  m.mount_again(0);
  KASSERT(m.mounted());
  KEXPECT_EQ(names_found(m.mnt, "/parent/big"), probed_count);
  const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
  if (errors) KEXPECT_STREQ(errors, "");
}

// The link count of a directory as the volume holds it in memory; with
// set, first changed to *set.
u32 dir_links(const char* path, const u32* set = nullptr) {
  file* f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
  KEXPECT(!IS_ERR(f));
  if (IS_ERR(f)) return 0;
  if (set) set_nlink(file_inode(f), *set);
  u32 n = file_inode(f)->i_nlink;
  filp_close(f, nullptr);
  task_work_run();
  return n;
}

void set_dir_links(const char* path, u32 n) { dir_links(path, &n); }

// A hashed directory goes past the link limit by counting 1 ("many") and
// marking the volume; an unhashed one refuses the next subdirectory.
KTEST(ext4_namei, hashed_directories_count_links_past_the_limit_as_one) {
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  ktest::kernel_args args;
  KASSERT(sys_mkdir(args("/big"), 0755) == 0);
  KASSERT(sys_mkdir(args("/plain"), 0755) == 0);
  fill_with_names("/big");
  // mke2fs sets the feature; cleared here so that its setting shows.
  ext4_sb_info* sbi = EXT4_SB(m.mnt->mnt_sb);
  sbi->s_ro_compat &= ~ro_compat_dir_nlink;
  u8* es = sbi->s_disk_super;
  ext4_put_le32(es + s_ro_compat_features, ext4_le32(es + s_ro_compat_features) & ~ro_compat_dir_nlink);
  set_dir_links("/big", ext4_link_max - 1);
  KEXPECT_EQ(sys_mkdir(args("/big/d1"), 0755), 0);
  KEXPECT_EQ(dir_links("/big"), 1u);
  KEXPECT(sbi->s_ro_compat & ro_compat_dir_nlink);
  KEXPECT(ext4_le32(sbi->s_disk_super + s_ro_compat_features) & ro_compat_dir_nlink);
  KEXPECT_EQ(sys_mkdir(args("/big/d2"), 0755), 0);
  KEXPECT_EQ(dir_links("/big"), 1u);
  KEXPECT_EQ(sys_rmdir(args("/big/d1")), 0);
  KEXPECT_EQ(dir_links("/big"), 1u);
  KEXPECT_EQ(sys_rename(args("/big/d2"), args("/plain/d2")), 0);
  KEXPECT_EQ(dir_links("/big"), 1u);
  KEXPECT_EQ(dir_links("/plain"), 3u);
  set_dir_links("/plain", ext4_link_max);
  KEXPECT_EQ(sys_mkdir(args("/plain/d3"), 0755), -EMLINK);
  KEXPECT_EQ(sys_rename(args("/big/" "a-name-long-enough-to-fill-blocks-1"), args("/plain/f")), 0);
  set_dir_links("/plain", 3);
}

// Storing a leaf block sets the checksum in its tail; a block without
// one keeps its last bytes, which belong to its last entry, and is
// reported.
KTEST(ext4_namei, leaf_blocks_without_a_tail_keep_their_last_entry) {
  ktest::ext4_image img("ext4_1k_nj.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  inode* root = m.mnt->mnt_root->d_inode;
  int err = 0;
  buffer_head* bh = ext4_bread(root, 0, &err);
  KASSERT(bh != nullptr);
  u8* block = reinterpret_cast<u8*>(bh->b_data);
  u32 size = root->i_sb->s_blocksize;
  KASSERT(size <= 1024 && ext4_dir_leaf_end(root, block) == size - 12);
  ext4_handle_dirty_dirent_node(root, bh);
  KEXPECT(ext4_dirent_csum_verify(root, block));
  // The last entry stretched over the tail: the block has none now.
  u8 saved[1024];
  memcpy(saved, block, size);
  memset(block + size - 12, 0x5A, 12);
  u64 mark = ktest::log_mark();
  ext4_handle_dirty_dirent_node(root, bh);
  for (u32 i = size - 12; i < size; ++i) KEXPECT_EQ(block[i], 0x5A);
  EXPECT_LOGGED(ktest::log_since(mark), "no space in directory inode 2 leaf for checksum");
  memcpy(block, saved, size);
  ext4_handle_dirty_dirent_node(root, bh);
  brelse(bh);
}

// A linear search starts in the block where the last one found its name
// and wraps around to the blocks before it; "." and ".." are looked for
// from block 0. "/many" of the image is an unindexed directory of 11
// blocks, "-0" in its first, "-99" in its last.
KTEST(ext4_namei, linear_lookups_start_where_the_last_one_found_its_name) {
  ktest::ext4_image img("ext4_1k.img");
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY);
  KASSERT(m.mounted());
  inode* dir = ext4_iget(m.mnt->mnt_sb, 21);
  KASSERT(!IS_ERR(dir));
  KASSERT(!ext4_is_dx_dir(dir) && dir->i_size == 11 * 1024);
  static const struct {
    const char* name;
    s64 ino;  // 0: absent
    u32 start;
  } cases[] = {
      {"file-with-a-longer-name-99", 321, 10}, {"file-with-a-longer-name-0", 22, 0},
      {"file-with-a-longer-name-99", 321, 10}, {"no-such-name", 0, 10},
      {"..", 2, 0},
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(ext4_find_entry(dir, c.name, static_cast<u32>(strlen(c.name))), c.ino);
    KEXPECT_EQ(EXT4_I(dir)->i_dir_lookup_start, c.start);
  }
  iput(dir);
}

}  // namespace
}  // namespace zelvo
