// /sys/fs/ext4: one directory per mounted volume with its tunables and
// write statistics, and the feature directory whose files advertise what
// this implementation can do.
#include <zelvo/blkdev.h>
#include <zelvo/capability.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/genhd.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

#include "ext4.h"

namespace zelvo {

namespace {

struct ext4_attr {
  attribute attr;
  ssize_t (*show)(ext4_attr* a, ext4_sb_info* sbi, char* buf);
  ssize_t (*store)(ext4_attr* a, ext4_sb_info* sbi, const char* buf, size_t count);
  u32 offset;  // of the unsigned field inside ext4_sb_info, for the generic pair
};

kset* ext4_kset;
kobject* ext4_feat;
completion ext4_feat_released;

// An unsigned number in any C base between optional blanks, at most max.
// The digits are parsed by kstrtoull, which refuses values past 64 bits
// instead of letting them wrap into a small, acceptable number.
int parse_strtoul(const char* buf, unsigned long long max, u32* value) {
  while (isspace(*buf)) ++buf;
  size_t len = strlen(buf);
  while (len && isspace(buf[len - 1])) --len;
  // Longer than any number of 64 bits in octal with its leading 0.
  char digits[24];
  if (len >= sizeof digits) return -EINVAL;
  memcpy(digits, buf, len);
  digits[len] = 0;
  unsigned long long v;
  if (kstrtoull(digits, 0, &v) || v > max) return -EINVAL;
  *value = static_cast<u32>(v);
  return 0;
}

u32* sbi_field(ext4_attr* a, ext4_sb_info* sbi) {
  return reinterpret_cast<u32*>(reinterpret_cast<char*>(sbi) + a->offset);
}

ssize_t sbi_ui_show(ext4_attr* a, ext4_sb_info* sbi, char* buf) { return snprintf(buf, PAGE_SIZE, "%u\n", *sbi_field(a, sbi)); }

ssize_t sbi_ui_store(ext4_attr* a, ext4_sb_info* sbi, const char* buf, size_t count) {
  u32 v;
  if (parse_strtoul(buf, 0xFFFFFFFFull, &v)) return -EINVAL;
  *sbi_field(a, sbi) = v;
  return static_cast<ssize_t>(count);
}

ssize_t inode_readahead_blks_store(ext4_attr*, ext4_sb_info* sbi, const char* buf, size_t count) {
  u32 v;
  if (parse_strtoul(buf, 1ull << 30, &v)) return -EINVAL;
  if (v && (v & (v - 1))) return -EINVAL;
  sbi->s_inode_readahead_blks = v;
  return static_cast<ssize_t>(count);
}

ssize_t delayed_allocation_blocks_show(ext4_attr*, ext4_sb_info* sbi, char* buf) {
  s64 clusters = percpu_counter_sum(&sbi->s_dirty_clusters_counter);
  return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(clusters) << sbi->s_cluster_bits);
}

ssize_t session_write_kbytes_show(ext4_attr*, ext4_sb_info* sbi, char* buf) {
  super_block* sb = sbi->s_sb;
  if (!sb->s_bdev->bd_part) return snprintf(buf, PAGE_SIZE, "0\n");
  return snprintf(buf, PAGE_SIZE, "%lu\n", static_cast<unsigned long>(ext4_session_sectors_written(sb) / 2));
}

ssize_t lifetime_write_kbytes_show(ext4_attr*, ext4_sb_info* sbi, char* buf) {
  super_block* sb = sbi->s_sb;
  if (!sb->s_bdev->bd_part) return snprintf(buf, PAGE_SIZE, "0\n");
  return snprintf(buf, PAGE_SIZE, "%llu\n",
                  static_cast<unsigned long long>(sbi->s_kbytes_written + ext4_session_sectors_written(sb) / 2));
}

// Raises an ext4 error with the written text, for testing the error
// behaviour of a mounted volume.
ssize_t trigger_test_error(ext4_attr*, ext4_sb_info* sbi, const char* buf, size_t count) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!count) return 0;
  size_t len = count;
  if (buf[len - 1] == '\n') --len;
  if (len) ext4_error(sbi->s_sb, "%.*s", static_cast<int>(len), buf);
  return static_cast<ssize_t>(count);
}

constexpr ext4_attr ro_attr(const char* name, ssize_t (*show)(ext4_attr*, ext4_sb_info*, char*)) {
  return {{name, 0444}, show, nullptr, 0};
}
constexpr ext4_attr ui_attr(const char* name, u32 offset,
                            ssize_t (*store)(ext4_attr*, ext4_sb_info*, const char*, size_t) = sbi_ui_store) {
  return {{name, 0644}, sbi_ui_show, store, offset};
}

ext4_attr volume_attrs[] = {
    ro_attr("delayed_allocation_blocks", delayed_allocation_blocks_show),
    ro_attr("session_write_kbytes", session_write_kbytes_show),
    ro_attr("lifetime_write_kbytes", lifetime_write_kbytes_show),
    ui_attr("inode_readahead_blks", __builtin_offsetof(ext4_sb_info, s_inode_readahead_blks), inode_readahead_blks_store),
    ui_attr("inode_goal", __builtin_offsetof(ext4_sb_info, s_inode_goal)),
    ui_attr("mb_stats", __builtin_offsetof(ext4_sb_info, mb_stats)),
    ui_attr("mb_max_to_scan", __builtin_offsetof(ext4_sb_info, mb_max_to_scan)),
    ui_attr("mb_min_to_scan", __builtin_offsetof(ext4_sb_info, mb_min_to_scan)),
    ui_attr("mb_order2_req", __builtin_offsetof(ext4_sb_info, mb_order2_req)),
    ui_attr("mb_stream_req", __builtin_offsetof(ext4_sb_info, mb_stream_req)),
    ui_attr("mb_group_prealloc", __builtin_offsetof(ext4_sb_info, mb_group_prealloc)),
    ui_attr("max_writeback_mb_bump", __builtin_offsetof(ext4_sb_info, s_max_writeback_mb_bump)),
    ui_attr("extent_max_zeroout_kb", __builtin_offsetof(ext4_sb_info, s_extent_max_zeroout_kb)),
    {{"trigger_fs_error", 0200}, nullptr, trigger_test_error, 0},
};
constexpr u32 nr_volume_attrs = sizeof volume_attrs / sizeof volume_attrs[0];
attribute* volume_attr_list[nr_volume_attrs + 1];

// Present, empty files: their names are the news.
ext4_attr feature_attrs[] = {
    {{"lazy_itable_init", 0444}, nullptr, nullptr, 0},
    {{"batched_discard", 0444}, nullptr, nullptr, 0},
    {{"meta_bg_resize", 0444}, nullptr, nullptr, 0},
};
constexpr u32 nr_feature_attrs = sizeof feature_attrs / sizeof feature_attrs[0];
attribute* feature_attr_list[nr_feature_attrs + 1];

ext4_sb_info* kobj_sbi(kobject* kobj) { return container_of(kobj, ext4_sb_info, s_kobj); }

// The feature object belongs to no volume.
ext4_sb_info* owner_of(kobject* kobj) { return kobj == ext4_feat ? nullptr : kobj_sbi(kobj); }

ssize_t ext4_attr_show(kobject* kobj, attribute* attr, char* buf) {
  auto* a = container_of(attr, ext4_attr, attr);
  ext4_sb_info* sbi = owner_of(kobj);
  return a->show && sbi ? a->show(a, sbi, buf) : 0;
}

ssize_t ext4_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
  auto* a = container_of(attr, ext4_attr, attr);
  ext4_sb_info* sbi = owner_of(kobj);
  return a->store && sbi ? a->store(a, sbi, buf, count) : 0;
}

const sysfs_ops ext4_attr_ops = {.show = ext4_attr_show, .store = ext4_attr_store, .namespace_tag = nullptr};

void ext4_sb_release(kobject* kobj) { complete(&kobj_sbi(kobj)->s_kobj_released); }
void ext4_feat_release(kobject*) { complete(&ext4_feat_released); }

ktype ext4_ktype = {.release = ext4_sb_release, .sysfs_ops = &ext4_attr_ops, .default_attrs = volume_attr_list,
                    .child_ns_type = nullptr, .namespace_tag = nullptr};
ktype ext4_feat_ktype = {.release = ext4_feat_release, .sysfs_ops = &ext4_attr_ops,
                         .default_attrs = feature_attr_list, .child_ns_type = nullptr, .namespace_tag = nullptr};

}  // namespace

// Drops the feature directory and waits until its object is released.
void ext4_exit_feat_adverts() {
  if (!ext4_feat) return;
  kobject_put(ext4_feat);
  wait_for_completion(&ext4_feat_released);
  kfree(ext4_feat);
  ext4_feat = nullptr;
}

int ext4_init_sysfs() {
  if (ext4_kset) return 0;
  // Before the virtual file system is up there is no /sys/fs to hang on:
  // the first mount makes the set.
  if (!fs_kobj) return 0;
  for (u32 i = 0; i < nr_volume_attrs; ++i) volume_attr_list[i] = &volume_attrs[i].attr;
  for (u32 i = 0; i < nr_feature_attrs; ++i) feature_attr_list[i] = &feature_attrs[i].attr;
  ext4_kset = kset_create_and_add("ext4", nullptr, fs_kobj);
  if (!ext4_kset) return -ENOMEM;
  ext4_feat = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
  if (!ext4_feat) {
    kset_unregister(ext4_kset);
    ext4_kset = nullptr;
    return -ENOMEM;
  }
  init_completion(&ext4_feat_released);
  ext4_feat->kset = ext4_kset;
  int err = kobject_init_and_add(ext4_feat, &ext4_feat_ktype, nullptr, "features");
  if (err) {
    ext4_exit_feat_adverts();
    kset_unregister(ext4_kset);
    ext4_kset = nullptr;
  }
  return err;
}

void ext4_exit_sysfs() {
  if (!ext4_kset) return;
  if (ext4_feat) ext4_exit_feat_adverts();
  kset_unregister(ext4_kset);
  ext4_kset = nullptr;
}

int ext4_register_sysfs(super_block* sb) {
  int err = ext4_init_sysfs();
  if (err) return err;
  if (!ext4_kset) return 0;
  ext4_sb_info* sbi = EXT4_SB(sb);
  init_completion(&sbi->s_kobj_released);
  sbi->s_kobj.kset = ext4_kset;
  err = kobject_init_and_add(&sbi->s_kobj, &ext4_ktype, nullptr, "%s", sb->s_id);
  if (err) {
    kobject_put(&sbi->s_kobj);
    wait_for_completion(&sbi->s_kobj_released);
  }
  return err;
}

void ext4_unregister_sysfs(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!sbi->s_kobj.state_in_sysfs) return;
  kobject_del(&sbi->s_kobj);
  kobject_put(&sbi->s_kobj);
  wait_for_completion(&sbi->s_kobj_released);
}

u64 ext4_session_sectors_written(super_block* sb) {
  hd_struct* part = sb->s_bdev->bd_part;
  if (!part) return 0;
  return part->dkstats.sectors[WRITE] - EXT4_SB(sb)->s_sectors_written_start;
}

void ext4_start_write_statistics(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  hd_struct* part = sb->s_bdev->bd_part;
  sbi->s_sectors_written_start = part ? part->dkstats.sectors[WRITE] : 0;
  const u8* es = sbi->s_disk_super;
  sbi->s_kbytes_written = ext4_le32(es + s_lifetime_kbytes_written) |
                          static_cast<u64>(ext4_le32(es + s_lifetime_kbytes_written + 4)) << 32;
}

}  // namespace zelvo
