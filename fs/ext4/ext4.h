// ext4 (also serving ext2 and ext3 volumes): the on-disk records, read and
// written field by field in little-endian order, the in-memory volume and
// inode, and what the files of this directory share.
#pragma once

#include <asm/atomic.h>
#include <zelvo/atomic64.h>
#include <zelvo/kdev_t.h>
#include <zelvo/buffer_head.h>
#include <zelvo/completion.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu_counter.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>
#include <zelvo/shrinker.h>
#include <zelvo/timer.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>
#include <zelvo/xattr.h>

#include "extents_status.h"

namespace zelvo {

struct crypto_shash;
struct jbd2_journal;
struct jbd2_transaction;
struct jbd2_inode;
struct export_operations;
struct jbd2_journal_handle;

struct kstatfs;
struct fiemap_info;
struct hashed_name;

// ---- Little-endian fields of on-disk records ----

inline u16 ext4_le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 ext4_le32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
inline void ext4_put_le16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void ext4_put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

inline constexpr u16 ext4_super_magic = 0xEF53;
inline constexpr u32 EXT4_MIN_BLOCK_SIZE = 1024;
inline constexpr u32 EXT4_ROOT_INO = 2;
inline constexpr u32 EXT4_GOOD_OLD_INODE_SIZE = 128;
inline constexpr u32 EXT4_GOOD_OLD_FIRST_INO = 11;
inline constexpr u32 EXT4_N_BLOCKS = 15;
// The inline bytes an inode keeps in its block map; more go into an attribute.
inline constexpr u32 EXT4_MIN_INLINE_DATA_SIZE = EXT4_N_BLOCKS * 4;
inline constexpr u32 EXT4_NDIR_BLOCKS = 12;

// Byte offsets of the superblock fields this system reads or writes.
enum ext4_disk_super : u32 {
  s_inode_count = 0x000,
  s_block_count_lo = 0x004,
  s_reserved_block_count_lo = 0x008,
  s_free_block_count_lo = 0x00C,
  s_free_inode_count = 0x010,
  s_first_data_block = 0x014,
  s_block_size_log = 0x018,
  s_cluster_size_log = 0x01C,
  s_blocks_per_group = 0x020,
  s_clusters_per_group = 0x024,
  s_inodes_per_group = 0x028,
  s_mount_time = 0x02C,
  s_write_time = 0x030,
  s_mount_count = 0x034,
  s_max_mount_count = 0x036,
  s_magic = 0x038,
  s_fs_state = 0x03A,
  s_error_behaviour = 0x03C,
  s_minor_revision = 0x03E,
  s_last_check_time = 0x040,
  s_check_interval = 0x044,
  s_creator_os = 0x048,
  s_revision = 0x04C,
  s_first_inode = 0x054,
  s_inode_size = 0x058,
  s_own_group = 0x05A,
  s_compat_features = 0x05C,
  s_incompat_features = 0x060,
  s_ro_compat_features = 0x064,
  s_volume_uuid = 0x068,
  s_volume_label = 0x078,
  s_last_mount_path = 0x088,
  s_journal_uuid = 0x0D0,
  s_journal_inode = 0x0E0,
  s_journal_device = 0x0E4,
  s_orphan_head = 0x0E8,
  s_hash_seed = 0x0EC,
  s_default_hash_version = 0x0FC,
  s_desc_size = 0x0FE,
  s_default_reserved_uid = 0x050,
  s_default_reserved_gid = 0x052,
  s_default_mount_options = 0x100,
  s_mount_options = 0x200,
  s_reserved_gdt_blocks = 0x0CE,
  s_first_meta_group = 0x104,
  s_block_count_hi = 0x150,
  s_reserved_block_count_hi = 0x154,
  s_free_block_count_hi = 0x158,
  s_min_extra_inode_size = 0x15C,
  s_want_extra_inode_size = 0x15E,
  s_misc_flags = 0x160,
  s_raid_stride = 0x164,
  s_raid_stripe_width = 0x170,
  s_flex_group_size_log = 0x174,
  s_mmp_interval = 0x166,
  s_mmp_block = 0x168,
  s_checksum_algorithm = 0x175,
  s_lifetime_kbytes_written = 0x178,
  // The error area: how many errors were recorded, and where the first
  // and the last of them were found.
  s_error_count = 0x194,
  s_first_error_time = 0x198,
  s_first_error_inode = 0x19C,
  s_first_error_block = 0x1A0,
  s_first_error_function = 0x1A8,
  s_first_error_line = 0x1C8,
  s_last_error_time = 0x1CC,
  s_last_error_inode = 0x1D0,
  s_last_error_line = 0x1D4,
  s_last_error_block = 0x1D8,
  s_last_error_function = 0x1E0,
  s_overhead_clusters = 0x248,
  s_sb_checksum = 0x3FC,
};

// s_error_behaviour: what an error found on the volume does; any value
// other than continue and panic remounts read-only.
inline constexpr u16 errors_continue = 1;
inline constexpr u16 errors_remount_ro = 2;
inline constexpr u16 errors_panic = 3;

// s_misc_flags: whether the directory hashes of the volume were made
// with signed or unsigned chars.
inline constexpr u32 sbflag_signed_hash = 0x1;
inline constexpr u32 sbflag_unsigned_hash = 0x2;

// Feature bits.
inline constexpr u32 compat_has_journal = 0x4;
inline constexpr u32 compat_ext_attr = 0x8;
inline constexpr u32 compat_resize_inode = 0x10;
inline constexpr u32 compat_dir_index = 0x20;
inline constexpr u32 incompat_filetype = 0x2;
inline constexpr u32 incompat_recover = 0x4;
inline constexpr u32 incompat_journal_dev = 0x8;
inline constexpr u32 incompat_meta_bg = 0x10;
inline constexpr u32 incompat_extents = 0x40;
inline constexpr u32 incompat_64bit = 0x80;
inline constexpr u32 incompat_mmp = 0x100;
inline constexpr u32 incompat_flex_bg = 0x200;
inline constexpr u32 incompat_inline_data = 0x8000;
inline constexpr u32 incompat_supported = incompat_filetype | incompat_recover | incompat_meta_bg | incompat_extents |
                                          incompat_64bit | incompat_mmp | incompat_flex_bg | incompat_inline_data;
inline constexpr u32 ro_compat_sparse_super = 0x1;
inline constexpr u32 ro_compat_large_file = 0x2;
inline constexpr u32 ro_compat_btree_dir = 0x4;
inline constexpr u32 ro_compat_huge_file = 0x8;
inline constexpr u32 ro_compat_gdt_csum = 0x10;
inline constexpr u32 ro_compat_dir_nlink = 0x20;
// Links a directory or file may have; hashed directories count beyond it as 1.
inline constexpr u32 ext4_link_max = 65000;
inline constexpr u32 ro_compat_extra_isize = 0x40;
inline constexpr u32 ro_compat_quota = 0x100;
inline constexpr u32 ro_compat_bigalloc = 0x200;
inline constexpr u32 ro_compat_metadata_csum = 0x400;
inline constexpr u32 ro_compat_supported = 0x077F;

inline constexpr u32 defm_debug = 0x1;  // in s_default_mount_options
inline constexpr u32 defm_bsdgroups = 0x2;
inline constexpr u32 defm_uid16 = 0x10;
inline constexpr u32 defm_jmode = 0x60;  // data mode: 0x20 journal, 0x40 ordered, 0x60 writeback
inline constexpr u32 defm_nobarrier = 0x100;
inline constexpr u32 defm_discard = 0x400;
inline constexpr u32 defm_block_validity = 0x200;
inline constexpr u32 defm_nodelalloc = 0x800;

inline constexpr u16 fs_state_valid = 0x1;
inline constexpr u16 fs_state_error = 0x2;
// In memory only, while the mount releases the orphans a crash left.
inline constexpr u16 fs_state_orphans = 0x4;

// Group descriptor fields (low halves at 0x00.., high halves at 0x20..).
enum ext4_group_desc : u32 {
  bg_block_bitmap_lo = 0x00,
  bg_inode_bitmap_lo = 0x04,
  bg_inode_table_lo = 0x08,
  bg_free_clusters_lo = 0x0C,
  bg_free_inodes_lo = 0x0E,
  bg_used_dirs_lo = 0x10,
  bg_flags = 0x12,
  bg_itable_free_tail_lo = 0x1C,
  bg_checksum = 0x1E,
  bg_block_bitmap_hi = 0x20,
  bg_inode_bitmap_hi = 0x24,
  bg_inode_table_hi = 0x28,
  bg_free_clusters_hi = 0x2C,
  bg_free_inodes_hi = 0x2E,
  bg_used_dirs_hi = 0x30,
  bg_itable_free_tail_hi = 0x32,
};
inline constexpr u16 bg_inode_uninit = 0x1;
inline constexpr u16 bg_block_uninit = 0x2;
inline constexpr u16 bg_inode_zeroed = 0x4;

// The on-disk inode record (the volume's inode size, at least 128 bytes):
// the 128-byte base and the extra fields this system knows, which end at
// byte 156. Integers are little-endian byte runs, read and written with
// ext4_le16/ext4_le32, so a record may sit at any offset of its block.
// Extra fields count only as far as extra_isize says they are in use.
struct ext4_disk_inode {
  u8 i_mode[2];  // file type (top 4 bits) and permission bits
  u8 uid_low[2];
  u8 size_low[4];
  u8 access_time[4];
  u8 change_time[4];
  u8 modify_time[4];
  u8 delete_time[4];  // on the orphan chain: the next orphan's number
  u8 gid_low[2];
  u8 links_count[2];
  u8 blocks_low[4];
  u8 flags[4];
  u8 version_low[4];
  // 15 words: block map, extent-tree root, inline data, fast symbolic
  // link text or device number.
  u8 block_map[60];
  u8 generation[4];
  u8 xattr_block_low[4];
  u8 size_high[4];  // regular files only
  u8 obsolete_fragment_address[4];  // never read or written
  u8 blocks_high[2];
  u8 xattr_block_high[2];
  u8 uid_high[2];
  u8 gid_high[2];
  u8 checksum_low[2];
  u8 reserved[2];  // never read or written
  u8 extra_isize[2];  // bytes in use after byte 128
  u8 checksum_high[2];
  u8 change_time_extra[4];  // nanoseconds << 2 (epoch bits 0-1)
  u8 modify_time_extra[4];
  u8 access_time_extra[4];
  u8 create_time[4];
  u8 create_time_extra[4];
  u8 version_high[4];
};
static_assert(sizeof(ext4_disk_inode) == 156, "inode record fields end at byte 156");
inline ext4_disk_inode* ext4_disk_inode_at(u8* raw) { return reinterpret_cast<ext4_disk_inode*>(raw); }
inline const ext4_disk_inode* ext4_disk_inode_at(const u8* raw) { return reinterpret_cast<const ext4_disk_inode*>(raw); }

// Byte offsets of the record's fields, for code that walks the record as
// bytes (checksums, attribute areas, tests that damage records).
enum ext4_disk_inode_offsets : u32 {
  i_mode_off = __builtin_offsetof(ext4_disk_inode, i_mode),
  uid_low = __builtin_offsetof(ext4_disk_inode, uid_low),
  size_low = __builtin_offsetof(ext4_disk_inode, size_low),
  access_time = __builtin_offsetof(ext4_disk_inode, access_time),
  change_time = __builtin_offsetof(ext4_disk_inode, change_time),
  modify_time = __builtin_offsetof(ext4_disk_inode, modify_time),
  delete_time = __builtin_offsetof(ext4_disk_inode, delete_time),
  gid_low = __builtin_offsetof(ext4_disk_inode, gid_low),
  links_count = __builtin_offsetof(ext4_disk_inode, links_count),
  blocks_low = __builtin_offsetof(ext4_disk_inode, blocks_low),
  flags_off = __builtin_offsetof(ext4_disk_inode, flags),
  version_low = __builtin_offsetof(ext4_disk_inode, version_low),
  block_map = __builtin_offsetof(ext4_disk_inode, block_map),
  generation = __builtin_offsetof(ext4_disk_inode, generation),
  xattr_block_low = __builtin_offsetof(ext4_disk_inode, xattr_block_low),
  size_high = __builtin_offsetof(ext4_disk_inode, size_high),
  blocks_high = __builtin_offsetof(ext4_disk_inode, blocks_high),
  xattr_block_high = __builtin_offsetof(ext4_disk_inode, xattr_block_high),
  uid_high = __builtin_offsetof(ext4_disk_inode, uid_high),
  gid_high = __builtin_offsetof(ext4_disk_inode, gid_high),
  checksum_low = __builtin_offsetof(ext4_disk_inode, checksum_low),
  extra_isize_off = __builtin_offsetof(ext4_disk_inode, extra_isize),
  checksum_high = __builtin_offsetof(ext4_disk_inode, checksum_high),
  change_time_extra = __builtin_offsetof(ext4_disk_inode, change_time_extra),
  modify_time_extra = __builtin_offsetof(ext4_disk_inode, modify_time_extra),
  access_time_extra = __builtin_offsetof(ext4_disk_inode, access_time_extra),
  create_time = __builtin_offsetof(ext4_disk_inode, create_time),
  create_time_extra = __builtin_offsetof(ext4_disk_inode, create_time_extra),
  version_high = __builtin_offsetof(ext4_disk_inode, version_high),
};
static_assert(block_map == 40 && generation == 100 && extra_isize_off == 128 && version_high == 152,
              "inode record layout");

// Inode flags.
inline constexpr u32 inode_flag_sync = 0x8;
inline constexpr u32 inode_flag_immutable = 0x10;
inline constexpr u32 inode_flag_append = 0x20;
inline constexpr u32 inode_flag_noatime = 0x80;
inline constexpr u32 inode_flag_index = 0x1000;
inline constexpr u32 inode_flag_journal_data = 0x4000;
inline constexpr u32 inode_flag_dirsync = 0x10000;
// The top of a directory hierarchy: its subdirectories spread like the
// root's.
inline constexpr u32 inode_flag_topdir = 0x20000;
inline constexpr u32 inode_flag_huge_file = 0x40000;
inline constexpr u32 inode_flag_extents = 0x80000;
inline constexpr u32 inode_flag_eofblocks = 0x400000;  // blocks preallocated beyond the size
inline constexpr u32 inode_flag_inline_data = 0x10000000;

// Mount options (s_mount_opt).
inline constexpr u32 mount_opt_grpid = 0x4;  // new inodes take the group of their directory
inline constexpr u32 mount_opt_debug = 0x8;
inline constexpr u32 mount_opt_errors_continue = 0x10;
inline constexpr u32 mount_opt_errors_remount_ro = 0x20;
inline constexpr u32 mount_opt_errors_panic = 0x40;
inline constexpr u32 mount_opt_errors_mask = 0x70;
inline constexpr u32 mount_opt_minixdf = 0x80;  // statfs subtracts no metadata overhead
inline constexpr u32 mount_opt_noload = 0x100;  // the journal is not loaded
inline constexpr u32 mount_opt_data_journal = 0x400;
inline constexpr u32 mount_opt_data_ordered = 0x800;
inline constexpr u32 mount_opt_data_writeback = 0xC00;
inline constexpr u32 mount_opt_data_flags = 0xC00;
inline constexpr u32 mount_opt_nouid32 = 0x2000;  // only 16-bit owner and group ids are stored
inline constexpr u32 mount_opt_user_xattr = 0x4000;
inline constexpr u32 mount_opt_acl = 0x8000;
// No forced allocation of delayed blocks when a file replaces another by
// rename or is truncated to 0.
inline constexpr u32 mount_opt_noauto_da_alloc = 0x10000;
inline constexpr u32 mount_opt_barrier = 0x20000;
inline constexpr u32 mount_opt_dioread_nolock = 0x400000;
inline constexpr u32 mount_opt_journal_checksum = 0x800000;
inline constexpr u32 mount_opt_journal_async_commit = 0x1000000;
inline constexpr u32 mount_opt_delalloc = 0x8000000;
// An ordered-data write error aborts the journal.
inline constexpr u32 mount_opt_data_err_abort = 0x10000000;
// Mapped blocks are checked against the system zone (block_validity.cpp).
inline constexpr u32 mount_opt_block_validity = 0x20000000;
// Inode tables left unzeroed by mkfs are zeroed in the background.
inline constexpr u32 mount_opt_discard = 0x40000000;  // freed blocks are discarded on the device
inline constexpr u32 mount_opt_init_itable = 0x80000000;
// s_mount_flags: an error or the "abort" option stopped the volume; it
// stays read-only for the rest of the mount.
inline constexpr u32 mount_flag_aborted = 0x2;
// The path the volume is mounted at is in the superblock (first open).
inline constexpr u32 mount_flag_mntdir_sampled = 0x1;
// s_mount_opt2: delayed allocation was asked for (or refused) by name.
inline constexpr u32 mount_opt2_explicit_delalloc = 0x1;

// The mounted volume.
struct ext4_sb_info {
  super_block* s_sb;  // the volume this record describes
  buffer_head* s_sb_buffer;
  u8* s_disk_super;  // inside s_sb_buffer
  buffer_head** s_desc_buffers;
  u32 s_desc_blocks;
  u32 s_desc_size;
  u32 s_desc_per_block;
  u32 s_desc_per_block_bits;
  u32 s_inodes_per_block;
  u32 s_blocks_per_group;
  u32 s_clusters_per_group;
  u32 s_inodes_per_group;
  u32 s_itable_blocks_per_group;
  u32 s_groups_count;
  // Groups a block-mapped file may allocate in: its block numbers are 32-bit.
  u32 s_blockfile_groups;
  u32 s_cluster_ratio;
  u32 s_cluster_bits;
  u32 s_addr_per_block_bits;
  u32 s_inode_size;
  u32 s_first_inode;
  u32 s_inode_count;
  u32 s_first_data_block;
  u64 s_block_count;
  u32 s_hash_seed[4];
  u32 s_default_hash_version;
  u32 s_hash_unsigned;
  u16 s_mount_state;
  u32 s_mount_flags;  // mount_flag_aborted
  u32 s_mount_opt;
  u32 s_mount_opt2;
  u32 s_default_mount_opt;  // s_mount_opt before the caller's options
  // Values of the mount options (options.cpp).
  u32 s_min_batch_time;  // microseconds a commit waits for more handles, at least
  u32 s_max_batch_time;  // and at most
  u32 s_reserved_uid;    // owner and group of the reserved blocks
  u32 s_reserved_gid;
  u32 s_max_dir_size_kb;  // 0: directories grow without limit
  u32 s_journal_ioprio;   // best-effort level of the journal's I/O
  u32 s_compat;
  u32 s_incompat;
  u32 s_ro_compat;
  // With metadata_csum: the "crc32c" transform every metadata checksum
  // goes through, and the volume seed they start from.
  crypto_shash* s_checksum_driver;
  u32 s_checksum_seed;
  s64 s_bitmap_maxbytes;
  u64 s_overhead;
  u32 s_creator_os;
  u64 s_sb_location;  // where the superblock was read, in 1 KiB units ("sb=", else 1)
  u32 s_next_generation;
  spinlock s_next_gen_lock;  // guards s_next_generation
  u16 s_want_extra_isize;
  jbd2_journal* s_journal;
  inode* s_journal_inode;
  block_device* s_journal_bdev;  // a journal on a device of its own
  u32 s_commit_interval;  // jiffies: age at which the journal commits unasked
  // Free clusters as the descriptors count them, and clusters promised to
  // delayed writes (data and the metadata they may need) but not allocated.
  percpu_counter s_free_clusters_counter;
  percpu_counter s_dirty_clusters_counter;
  // Free inodes and directories of the volume, as the descriptors count
  // them: the inode allocator's averages.
  percpu_counter s_free_inodes_counter;
  percpu_counter s_dirs_counter;
  // The totals of each flex group (flex_groups.cpp): log2 of the groups
  // per flex group (0 without flex groups, and then no array), the
  // records and how many the array holds.
  u32 s_flex_group_size_log;
  struct ext4_flex_group* s_flex_groups;
  u32 s_flex_groups_allocated;
  // Read-held while a count moves, write-held while the array is swapped
  // for a larger one (online resize), so that no move is lost.
  rwlock s_flex_groups_lock;
  // The extent status cache (extents_status.cpp): inodes in order of last
  // use, least recent first, under s_extent_status_lru_lock; the entries
  // of all inodes that are not delayed; the shrinker reclaiming them.
  list_head s_extent_status_lru;
  spinlock s_extent_status_lru_lock;
  percpu_counter s_extent_status_count;
  shrinker s_extent_status_shrinker;
  // The multi-block allocator (mballoc*.cpp).
  struct ext4_groupinfo*** group_info;
  u32 group_info_size;
  inode* buddy_cache;
  u16 buddy_offsets[14];
  u32 buddy_max[14];
  u32 mb_max_to_scan;
  u32 mb_min_to_scan;
  u32 mb_stats;
  u32 mb_order2_req;
  u32 mb_stream_req;
  u32 mb_group_prealloc;
  u32 s_stripe;
  struct ext4_locality_group* locality_groups;  // one per possible CPU
  struct proc_dir_entry* s_proc_dir;             // /proc/fs/ext4/<device>, when /proc is up
  u32 last_trim_min_len;  // minimum run length of the last completed trim
  u32 stream_last_group;
  s32 stream_last_start;
  spinlock sb_misc_lock;
  spinlock stats_lock;
  u32 stat_reqs;
  u32 stat_success;
  u32 stat_blocks;
  u32 stat_extents_scanned;
  u32 stat_goal_hits;
  u32 stat_breaks;
  u32 stat_2n_hits;
  u32 stat_lost;
  u32 stat_preallocated;
  u32 stat_discarded;
  u32 stat_buddies_generated;
  u64 stat_generation_time;
  s32 group_lock_contention;
  spinlock group_locks[8];
  // Unlinked inodes still in use, newest first, as chained on disk from
  // s_orphan_head through their delete-time fields.
  list_head s_orphan_list;
  mutex s_orphan_lock;
  u32 resize_flags;  // resize_in_progress (resize.h)
  rb_root s_system_zone_tree;  // merged metadata ranges (block_validity.cpp)
  // Background zeroing of inode tables (lazyinit.cpp): this volume's
  // request, and the pause between two groups as a multiple of the time
  // one group took.
  struct ext4_li_request* s_lazyinit_request;
  u32 s_lazyinit_wait_mult;
  // The thread guarding the volume's multiple-mount protection block
  // (mmp.cpp), while mounted read-write.
  struct task_struct* s_mmp_thread;
  // Tunables of /sys/fs/ext4/<device> (sysfs.cpp) not owned by the
  // allocator, and the write statistics it shows.
  u32 s_inode_readahead_blks;
  u32 s_inode_goal;
  u32 s_max_writeback_mb_bump;
  u32 s_extent_max_zeroout_kb;
  u64 s_kbytes_written;         // lifetime KiB written as of mount
  u64 s_sectors_written_start;  // the device's written sectors at mount
  kobject s_kobj;               // /sys/fs/ext4/<device>
  completion s_kobj_released;
  timer_list s_error_report_timer;  // reminds of recorded errors once a day
  // "ext4-dio-unwritten": converts the unwritten extents under completed
  // direct writes to written, one inode at a time (page_io.cpp).
  workqueue* s_dio_unwritten_wq;
};

inline ext4_sb_info* EXT4_SB(const super_block* sb) { return static_cast<ext4_sb_info*>(sb->s_fs_info); }
inline bool ext4_has_ro_compat(const super_block* sb, u32 f) { return EXT4_SB(sb)->s_ro_compat & f; }
inline bool ext4_has_incompat(const super_block* sb, u32 f) { return EXT4_SB(sb)->s_incompat & f; }
inline bool ext4_has_compat(const super_block* sb, u32 f) { return EXT4_SB(sb)->s_compat & f; }
inline bool ext4_has_metadata_csum(const super_block* sb) { return ext4_has_ro_compat(sb, ro_compat_metadata_csum); }

// The in-memory inode.
struct ext4_incore_inode {
  u32 i_block_map[EXT4_N_BLOCKS];
  u32 i_inode_flags;
  u32 i_delete_time;
  u64 i_xattr_block;
  u32 i_group;
  // For a directory: the block where the last linear name search found
  // its name; the next search starts there.
  u32 i_dir_lookup_start;
  // For a directory: the group its last new child went to (~0: none).
  u32 i_alloc_group_hint;
  // The size the record holds. It follows the file size, except while
  // the size is the one a delayed-allocation write gave it (delayed_size,
  // 0: none): until writeback has allocated the blocks behind it, the
  // record keeps the size that allocated data backs (da_writeback.cpp).
  s64 i_disk_size;
  s64 i_delayed_size;
  u32 i_checksum_seed;
  u16 extra_isize;
  list_head i_orphan_link;  // on the volume's orphan list (unlinked, still open)
  timespec i_create_time;
  u32 i_state_bits;  // inode_state_* bits
  rw_semaphore i_data_sem;
  rw_semaphore xattr_sem;
  list_head i_preallocs;  // the file's ext4_prealloc_space records
  spinlock i_preallocs_lock;
  // Delayed allocation (inode_da.cpp), under i_reservation_lock: clusters
  // reserved for delayed data and for the metadata it may need, metadata
  // blocks taken since the last settlement, the metadata estimate's state.
  spinlock i_reservation_lock;
  u32 i_reserved_data_blocks;
  u32 i_reserved_meta_blocks;
  u32 i_meta_blocks_allocated;
  u64 i_meta_estimate_last_block;
  u32 i_meta_estimate_run;
  // Inline data (inline.cpp): where the "data" attribute's entry lies in
  // the record (0: none) and the inline size (60 + its value's length).
  u16 i_inline_offset;
  u16 i_inline_length;
  // The extent status cache (extents_status.cpp): the tree under its lock,
  // the inode's place in the volume's LRU list, and how many entries are
  // not delayed.
  ext4_es_tree i_extent_status_tree;
  rwlock i_extent_status_lock;
  list_head i_extent_status_lru_link;
  u32 i_extent_status_count;
  // Direct writes into unwritten extents (page_io.cpp): completed writes
  // whose range still waits for conversion, under i_completed_ios_lock
  // (taken with interrupts off: completions run in interrupt context);
  // io_end records alive and those still to convert; the work converting
  // them; the record of the asynchronous direct write being mapped.
  list_head i_completed_ios;
  spinlock i_completed_ios_lock;
  atomic_t i_io_end_count;
  atomic_t i_unwritten_pending;
  work_struct i_conversion_work;
  struct ext4_io_end* i_aio_io_end;
  // The last transactions that changed the inode at all, and that changed
  // what a data-only sync must make durable (its size or the blocks behind
  // its data): fsync and fdatasync wait for their commit.
  u32 i_sync_transaction;
  u32 i_datasync_transaction;
  // The journal's record of the file for ordered data: attached when it is
  // opened for writing, released when the inode leaves memory.
  jbd2_inode* i_journal_inode;
  inode vfs_inode;
};

// In-memory inode state.
// Data blocks of the file may sit in the journal (data=journal).
inline constexpr u32 inode_state_journalled_data = 0x1;
// A new inode: its first store clears the whole record on disk before
// filling it in.
inline constexpr u32 inode_state_new = 0x2;
inline constexpr u32 inode_state_xattr = 0x4;  // the in-inode attribute area holds entries
// Growing the extra fields is not tried: an attribute change is under way,
// or it failed once.
inline constexpr u32 inode_state_no_expand = 0x8;
// Truncated to 0: the delayed blocks written since are allocated at close,
// so that a rewrite of the file reaches the volume soon.
inline constexpr u32 inode_state_da_alloc_close = 0x10;
// Set while the block map is being converted to an extent tree; any block
// allocated through the block map meanwhile clears it.
inline constexpr u32 inode_state_migrating = 0x20;
// A synchronous direct write mapped unwritten blocks: the writer converts
// the range it wrote once the write has completed.
inline constexpr u32 inode_state_dio_unwritten = 0x40;
// The inode's name went into a directory block appended for it: without a
// journal, fsync also writes the directories that grew.
inline constexpr u32 inode_state_newentry = 0x80;
// Set while space reserved by delayed writes is being allocated.
inline constexpr u32 inode_state_delalloc_reserved = 0x100;
// Direct I/O that runs without the inode's mutex is held off (a size
// reduction or a data-mode switch waits for what is in flight).
inline constexpr u32 inode_state_dioread_lock = 0x200;
// A new inode on a volume with inline data: its first write (or its
// directory entries) may go into the inode. Cleared for good once a write
// goes to blocks.
inline constexpr u32 inode_state_may_inline_data = 0x400;

inline ext4_incore_inode* EXT4_I(inode* i) {
  return reinterpret_cast<ext4_incore_inode*>(reinterpret_cast<u8*>(i) - __builtin_offsetof(ext4_incore_inode, vfs_inode));
}
inline bool ext4_test_inode_state(inode* i, u32 bit) { return __atomic_load_n(&EXT4_I(i)->i_state_bits, __ATOMIC_RELAXED) & bit; }
inline void ext4_set_inode_state(inode* i, u32 bit) { __atomic_fetch_or(&EXT4_I(i)->i_state_bits, bit, __ATOMIC_RELAXED); }
inline void ext4_clear_inode_state(inode* i, u32 bit) { __atomic_fetch_and(&EXT4_I(i)->i_state_bits, ~bit, __ATOMIC_RELAXED); }

// The place of an inode's record.
struct ext4_inode_loc {
  buffer_head* bh;
  u32 offset;
  u32 block_group;
};
inline u8* ext4_raw_inode(ext4_inode_loc* loc) { return loc->bh->b_data + loc->offset; }

// ---- Shared routines ----

// Registers the "ext4", "ext3" and "ext2" types.
int ext4_init_fs();
void ext4_exit_fs();
// Releases what an inode leaving memory still holds: its buffers, its
// allocator preallocations and its extent status cache.
void ext4_clear_inode(inode* inode);

// Messages and errors.
__attribute__((format(printf, 3, 4))) void ext4_msg(super_block* sb, const char* level, const char* fmt, ...);
__attribute__((format(printf, 4, 5))) void __ext4_error(super_block* sb, const char* function, u32 line,
                                                         const char* fmt, ...);
__attribute__((format(printf, 5, 6))) void __ext4_error_inode(inode* inode, const char* function, u32 line,
                                                               u64 block, const char* fmt, ...);
__attribute__((format(printf, 4, 5))) void __ext4_warning(super_block* sb, const char* function, u32 line,
                                                           const char* fmt, ...);
__attribute__((format(printf, 5, 6))) void __ext4_error_file(file* file, const char* function, u32 line, u64 block,
                                                              const char* fmt, ...);
void __ext4_std_error(super_block* sb, const char* function, u32 line, int errno_value);
__attribute__((format(printf, 4, 5))) void __ext4_abort(super_block* sb, const char* function, u32 line,
                                                         const char* fmt, ...);
// The words for an error code; other codes are written into nbuf (16
// bytes) as "error N", or give null without a buffer.
const char* ext4_decode_error(super_block* sb, int errno_value, char nbuf[16]);
// The once-a-day report of the errors the superblock records (a timer's
// function; data is the super block).
void print_daily_error_info(unsigned long data);
#define ext4_error(sb, ...) ::zelvo::__ext4_error((sb), __func__, __LINE__, __VA_ARGS__)
#define ext4_error_file(file, block, ...) ::zelvo::__ext4_error_file((file), __func__, __LINE__, (block), __VA_ARGS__)
#define ext4_std_error(sb, err) ::zelvo::__ext4_std_error((sb), __func__, __LINE__, (err))
#define ext4_abort(sb, ...) ::zelvo::__ext4_abort((sb), __func__, __LINE__, __VA_ARGS__)
#define ext4_error_inode(inode, block, ...) ::zelvo::__ext4_error_inode((inode), __func__, __LINE__, (block), __VA_ARGS__)
#define ext4_warning(sb, ...) ::zelvo::__ext4_warning((sb), __func__, __LINE__, __VA_ARGS__)

// Checksums: CRC-32C continued from seed, without the final inversion,
// through the volume's transform. Without a volume (or before it holds the
// transform) the library function gives the same value.
u32 ext4_chksum(const ext4_sb_info* sbi, u32 seed, const void* data, u32 len);
// The superblock's own checksum (es is a whole superblock record): the
// computed value, whether the stored one matches (always true without
// metadata checksums), and storing it into the mounted volume's record.
// The computation takes a null sb for a volume that is not mounted.
u32 ext4_superblock_csum(super_block* sb, const u8* es);
bool ext4_superblock_csum_verify(super_block* sb, const u8* es);
void ext4_superblock_csum_set(super_block* sb);
// Raises a revision-0 superblock to revision 1 before a feature bit is
// set; the caller writes the superblock.
void ext4_update_dynamic_rev(super_block* sb);
// Allocations that fall back to vmalloc space for large arrays;
// ext4_kvfree frees either kind.
void* ext4_kvmalloc(size_t size, gfp_t flags);
void* ext4_kvzalloc(size_t size, gfp_t flags);
void ext4_kvfree(void* ptr);

// Group descriptors.
const u8* ext4_get_group_desc(super_block* sb, u32 group, buffer_head** bh);
u64 ext4_block_bitmap(super_block* sb, const u8* gd);
u64 ext4_inode_bitmap(super_block* sb, const u8* gd);
u64 ext4_inode_table(super_block* sb, const u8* gd);
void ext4_block_bitmap_set(super_block* sb, u8* gd, u64 block);
void ext4_inode_bitmap_set(super_block* sb, u8* gd, u64 block);
void ext4_inode_table_set(super_block* sb, u8* gd, u64 block);
// Reads ahead the in-use inode-table blocks around block, unless it is cached.
void ext4_inode_table_readahead(super_block* sb, const u8* gd, u64 block);
u32 ext4_free_group_clusters(super_block* sb, const u8* gd);
u32 ext4_free_inodes_count(super_block* sb, const u8* gd);
u32 ext4_used_dirs_count(super_block* sb, const u8* gd);
u32 ext4_itable_unused_count(super_block* sb, const u8* gd);
u16 ext4_group_desc_csum(super_block* sb, u32 group, const u8* gd);
bool ext4_group_desc_csum_verify(super_block* sb, u32 group, const u8* gd);
u64 ext4_blocks_count(const ext4_sb_info* sbi);
// Whether blocks may hold data: inside the volume, above the first data
// block, and (with "block_validity") off the system zone.
bool ext4_data_block_valid(ext4_sb_info* sbi, u64 start, u32 count);
// Only the volume's bounds (for metadata blocks themselves).
bool ext4_block_in_volume(const ext4_sb_info* sbi, u64 start, u32 count);
// The system zone: built at mount with "block_validity", released at
// unmount.
int ext4_init_system_zone();
void ext4_exit_system_zone();
int ext4_setup_system_zone(super_block* sb);
void ext4_release_system_zone(super_block* sb);
int add_system_zone(ext4_sb_info* sbi, u64 start, u32 count);
// Where descriptor block nr lies, for the superblock at sb_block.
u64 descriptor_location(super_block* sb, u64 sb_block, u32 nr);
// Counts the clusters the volume's own metadata (and journal) take into
// s_overhead: 0 or -ENOMEM.
int ext4_calculate_overhead(super_block* sb);

// Bitmaps, descriptors and allocation (write side).
void ext4_block_bitmap_csum_set(super_block* sb, u8* gd, const u8* bitmap);
void ext4_inode_bitmap_csum_set(super_block* sb, u8* gd, const u8* bitmap);
void ext4_group_desc_csum_set(super_block* sb, u32 group, u8* gd);
void ext4_free_group_clusters_set(super_block* sb, u8* gd, u32 v);
void ext4_free_inodes_set(super_block* sb, u8* gd, u32 v);
void ext4_used_dirs_set(super_block* sb, u8* gd, u32 v);
void ext4_itable_unused_set(super_block* sb, u8* gd, u32 v);
// The group of a block and its cluster inside the group (either out may
// be null); ext4_group_of_block returns the group.
void ext4_get_group_no_and_offset(super_block* sb, u64 block, u32* group, u32* offset);
inline u32 ext4_group_of_block(super_block* sb, u64 block, u32* offset) {
  u32 group;
  ext4_get_group_no_and_offset(sb, block, &group, offset);
  return group;
}
// A group's block bitmap, read and checked; null (reported) when it cannot
// be read or trusted. Loaders of several groups start every read first
// (nowait) and then wait for each: the wait returns 1 on failure.
buffer_head* ext4_read_block_bitmap(super_block* sb, u32 group);
buffer_head* ext4_read_block_bitmap_nowait(super_block* sb, u32 group);
buffer_head* ext4_read_inode_bitmap(super_block* sb, u32 group);
int ext4_wait_block_bitmap(super_block* sb, u32 group, buffer_head* bh);
// Completion of a bitmap read started without waiting.
void ext4_end_bitmap_read(buffer_head* bh, int uptodate);
// Checks a freshly read block bitmap once (the group's own metadata in
// use, the checksum); false, reported, when it cannot be trusted.
bool ext4_validate_block_bitmap(super_block* sb, const u8* gd, u32 group, buffer_head* bh);
bool ext4_block_bitmap_csum_verify(super_block* sb, u32 group, const u8* gd, buffer_head* bh);
bool ext4_inode_bitmap_csum_verify(super_block* sb, u32 group, const u8* gd, buffer_head* bh, u32 size);
// Builds, in bh, the block bitmap of a group mke2fs left uninitialised.
void ext4_init_block_bitmap(super_block* sb, buffer_head* bh, u32 group, u8* gd);
// Sets bits [start, end) of a bitmap; end is a multiple of 8.
void ext4_mark_bitmap_end(u32 start, u32 end, u8* bitmap);
// Clear bits in the first bytes of a bitmap.
u32 ext4_count_free(const u8* bitmap, u32 bytes);
// Free clusters by the group descriptors.
u64 ext4_count_free_clusters(super_block* sb);
// Clusters of a group's superblock copy and descriptor blocks; with its
// own bitmaps and inode table, those that lie in it.
u32 ext4_num_base_meta_clusters(super_block* sb, u32 group);
u32 ext4_num_overhead_clusters(super_block* sb, u32 group, const u8* gd);
// Allocates up to *count blocks in one run near goal: metadata, or data
// for logical block lblk of the file. The first block (its contents
// stale), or 0 with *err set.
u64 ext4_new_meta_blocks(inode* inode, u64 goal, u32* count, int* err);
u64 ext4_new_data_blocks(inode* inode, u32 lblk, u64 goal, u32* count, int* err);
// Flags of ext4_free_blocks. The default frees whole clusters, forgets
// the blocks' buffers in the journal and keeps the space from reuse until
// the freeing transaction commits.
inline constexpr u32 free_blocks_metadata = 0x1;
inline constexpr u32 free_blocks_forget = 0x2;
inline constexpr u32 free_blocks_validated = 0x4;
inline constexpr u32 free_blocks_no_quot_update = 0x8;
inline constexpr u32 free_blocks_nofree_first_cluster = 0x10;
inline constexpr u32 free_blocks_nofree_last_cluster = 0x20;
// bh, when given, is the buffer of the single block freed (block 0 stands
// for its own); the call takes over the caller's reference to it.
void ext4_free_blocks(inode* inode, buffer_head* bh, u64 block, u32 count, u32 flags);
inline void ext4_free_blocks(inode* inode, u64 block, u32 count, u32 flags = free_blocks_metadata | free_blocks_forget) {
  ext4_free_blocks(inode, nullptr, block, count, flags);
}
// Returns the unused part of the file's preallocated space.
void ext4_discard_preallocations(inode* inode);
// The journal handle of an inode creation: the caller's, or none until a
// free inode is found, when one of the given type and credits is started
// (line names the caller in journal reports).
struct ext4_ialloc_handle {
  jbd2_journal_handle* h;
  int type;
  u32 line;
  int credits;
};
// Inode allocation (ialloc.cpp). A free inode number, searched from
// start_bit of group on through every group; 0 with *err (-ENOSPC, or
// -EIO for an unusable bitmap or descriptor, or the handle's start error).
u32 ext4_take_inode(super_block* sb, u32 group, u32 start_bit, bool dir, ext4_ialloc_handle* handle, int* err);
// A group or flex group's free inodes, free clusters and directories.
// The counts of one flex group, summed over its groups' descriptors at
// mount and moved with them by every allocation and free; never stored.
struct ext4_flex_group {
  atomic64_t free_clusters;
  atomic_t free_inodes;
  atomic_t used_dirs;
};
// Grows the flex-group array to cover groups groups: 0 or -ENOMEM.
int ext4_alloc_flex_bg_array(super_block* sb, u32 groups);
// Builds the flex-group totals from the descriptors at mount.
int ext4_fill_flex_info(super_block* sb);
void ext4_free_flex_groups(ext4_sb_info* sbi);
// Moves the totals of group's flex group (nothing without flex groups).
void ext4_flex_counts_add(super_block* sb, u32 group, s64 clusters, s32 inodes, s32 dirs);

struct orlov_stats {
  u32 free_inodes;
  u64 free_clusters;
  u32 used_dirs;
};
void get_orlov_stats(super_block* sb, u32 g, u32 flex_size, orlov_stats* stats);
// The totals of flex group f, as get_orlov_stats gives them.
void ext4_flex_group_stats(super_block* sb, u32 f, orlov_stats* stats);
// The group of a new directory (and the last resort of other inodes):
// directories at the top of the tree spread over groups with room and few
// directories, others stay near their parent. 0, or -1 when no group has
// a free inode.
int find_group_orlov(super_block* sb, inode* parent, u32* group, u16 mode, const hashed_name* name);
// The group of a new inode other than a directory: its parent's (flex)
// group when it has room. 0, or -1.
int find_group_other(super_block* sb, inode* parent, u32* group, u16 mode);
u32 ext4_count_free_inodes(super_block* sb);
u32 ext4_count_dirs(super_block* sb);
// Groups holding a superblock copy (all of them without sparse_super).
bool ext4_bg_has_super(ext4_sb_info* sbi, u32 group);
// Free clusters of a group whose block bitmap was never initialised.
u32 ext4_free_clusters_after_init(super_block* sb, u32 group, const u8* gd);
// Gives the number of a deleted inode back to its group's bitmap and
// counters, inside handle.
void ext4_free_inode(jbd2_journal_handle* handle, inode* inode);
int ext4_commit_super(super_block* sb, bool sync);
// Writes the in-memory superblock straight to its home block, past the
// journal, which may be the thing that failed: 0, the write error, or 1
// when the buffer came back marked with a write error.
int ext4_commit_super_home(super_block* sb, bool sync);
// Free-space admission: whether n clusters may be taken beyond what
// delayed writes were promised; the claim adds them to the promises.
bool ext4_has_free_clusters(ext4_sb_info* sbi, s64 n, u32 flags = 0);
int ext4_claim_free_clusters(ext4_sb_info* sbi, s64 n, u32 flags = 0);
// After -ENOSPC: true while retrying may help (a commit released blocks);
// *retries counts the calls.
bool ext4_should_retry_alloc(super_block* sb, int* retries);

// Delayed allocation (inode_da.cpp).
bool ext4_nonda_switch(super_block* sb);
void ext4_da_update_reserve_space(inode* inode, u32 used);
// Gives back the reservation of to_free delayed blocks that will not be
// allocated.
void ext4_da_release_space(inode* inode, u32 to_free);
// Writeback of delayed-allocation files (da_writeback.cpp).
int ext4_da_writepage(page* pg, writeback_control* wbc);
int ext4_da_writepages(address_space* mapping, writeback_control* wbc);
// After the delayed mark of block lblk was cleared: gives back its data
// cluster unless the cluster still accounts for other blocks.
void ext4_da_release_cluster(inode* inode, u64 lblk);
// A buffer that writeback must give a block: dirty and delayed or unwritten.
bool ext4_bh_delay_or_unwritten(buffer_head* bh);
// The consecutive dirty pages from index (at most max_pages) whose
// buffers all wait for blocks.
u32 ext4_num_dirty_pages(inode* inode, u32 index, u32 max_pages);
// Files and symbolic links whose data go through the journal: all of
// them with data=journal, single files with the journal-data flag.
inline bool ext4_should_journal_data(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  return sbi->s_journal && (S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) &&
         ((sbi->s_mount_opt & mount_opt_data_flags) == mount_opt_data_journal ||
          (EXT4_I(inode)->i_inode_flags & inode_flag_journal_data));
}
// The data mode of one inode, as a mount_opt_data_* value: writeback
// without a journal, journal for files whose data go through it, else
// the volume's mode.
inline u32 inode_data_mode(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (!sbi->s_journal) return mount_opt_data_writeback;
  if (ext4_should_journal_data(inode)) return mount_opt_data_journal;
  return sbi->s_mount_opt & mount_opt_data_flags;
}
// Files whose buffered writes into unwritten space are converted once
// the data are on the disk, by the io_end of their writeback: extent-mapped
// regular files whose data do not go through the journal.
inline bool ext4_converts_after_io(inode* inode) {
  return S_ISREG(inode->i_mode) && (EXT4_I(inode)->i_inode_flags & inode_flag_extents) &&
         !ext4_should_journal_data(inode);
}
// With "dioread_nolock", such files also take new blocks for buffered
// writes as unwritten extents: a direct read without the inode's lock
// never sees blocks whose data are not on the disk yet.
inline bool ext4_should_dioread_nolock(inode* inode) {
  return (EXT4_SB(inode->i_sb)->s_mount_opt & mount_opt_dioread_nolock) && ext4_converts_after_io(inode);
}
inline bool ext4_should_use_delalloc(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  return (sbi->s_mount_opt & mount_opt_delalloc) && !ext4_should_journal_data(inode);
}
// Moves a file's data in or out of the journal (the journal-data flag);
// the caller holds the inode's mutex.
int ext4_change_inode_journal_flag(inode* inode, bool on);
// Direct I/O (direct_io.cpp): bytes moved, or 0 to have the caller use
// the page cache.
ssize_t ext4_direct_IO(int rw, kiocb* iocb, const iovec* iov, s64 offset, unsigned long nr_segs);
// Whether a direct write of count bytes at pos is asynchronous, starts
// inside an extent-mapped file and covers part of a block at either end.
// Such a write writes zeros over the rest of an unwritten block it maps,
// which could land on another write's data in that block: it waits for
// the inode's conversions and runs alone (ext4_file_write).
bool ext4_unaligned_aio(kiocb* iocb, inode* inode, s64 pos, size_t count);
// Whether a direct write of count bytes at pos only overwrites written
// blocks (with unlocked direct reads in use and nothing cached): then
// direct_IO transfers it without allocating or converting, and without
// holding the inode's mutex. The caller holds that mutex.
bool ext4_dio_write_is_overwrite(kiocb* iocb, inode* inode, s64 pos, size_t count);
// Direct I/O of block-mapped files, reads, and writes reaching beyond the
// size: only blocks already written are overwritten in place.
ssize_t ext4_ind_direct_IO(int rw, kiocb* iocb, const iovec* iov, s64 offset, unsigned long nr_segs);
// get_block of buffered writes (create set), and of write faults and
// writeback mapping the blocks of pages written through a mapping: with
// "dioread_nolock", a block in an unwritten extent (a hole gets one) is
// split off as an unwritten extent of its own and marked BHF_UNINIT, so
// that writeback converts it once the data are on the disk; otherwise it
// is converted as the write is prepared.
int ext4_get_block_prepare(inode* inode, u64 iblock, buffer_head* bh, int create);
// Completion of a direct write (dio_iodone_t): queues the conversion of
// an asynchronous write's unwritten range.
void ext4_end_io_dio(kiocb* iocb, s64 offset, ssize_t size, void* private_, int ret, bool is_async);

// A range of a file whose I/O completed, waiting to be converted from
// unwritten to written (page_io.cpp).
inline constexpr u32 io_end_unwritten = 0x1;  // the range must be converted
inline constexpr u32 io_end_error = 0x2;      // the write failed: the range stays unwritten
inline constexpr u32 io_end_direct = 0x4;     // a direct write: its direct I/O ends with the conversion
// A page under buffered writeback: it stays under writeback until every
// io_end holding it has completed.
struct ext4_io_page {
  page* p_page;
  atomic_t p_count;
};
inline constexpr u32 ext4_max_io_end_pages = 128;
struct ext4_io_end {
  list_head list;  // in the inode's i_completed_ios
  inode* inode;
  u32 flag;
  s64 offset;  // bytes written from offset
  s32 size;
  kiocb* iocb;  // asynchronous request completed after conversion
  s32 result;
  u32 num_io_pages;  // buffered writeback: the pages this run holds
  ext4_io_page* pages[ext4_max_io_end_pages];
};
// A buffer written into an unwritten extent: its io_end converts the
// extent once the write completes.
inline constexpr u32 BHF_UNINIT = BHF_PRIVATE_START + 10;
// A bitmap whose checksum matched when it was read: what is in memory since
// then is ours, so it is not checked again until the next read.
inline constexpr u32 BHF_BITMAP_VERIFIED = BHF_PRIVATE_START + 11;
// A bitmap buffer valid for allocation: read from the disk, or built in
// memory for a group whose bitmap was never written. A buffer made
// uptodate otherwise (a plain read or write of the block) does not count
// as a bitmap until its reader has looked at the group's flags.
inline constexpr u32 bh_bitmap_uptodate = BHF_PRIVATE_START + 12;
inline bool ext4_bitmap_uptodate(const buffer_head* bh) {
  return buffer_uptodate(bh) && bh_test(bh, bh_bitmap_uptodate);
}
struct bio;
// One writeback pass's open bio, on the caller's stack, zeroed at start.
struct ext4_io_submit_state {
  u32 io_op;
  bio* io_bio;
  ext4_io_end* io_end;
  u64 io_next_block;  // the block that continues the open bio
};
// Puts the buffers of a locked page (not under writeback) into the open
// bio, len bytes of it lying inside the file; the page is unlocked on
// return. 0, or -ENOMEM with the page redirtied.
int ext4_bio_write_page(ext4_io_submit_state* io, page* pg, u32 len, writeback_control* wbc);
// Sends the open bio, if any.
void ext4_io_submit(ext4_io_submit_state* io);
// Writes one locked page whose dirty buffers inside the file are all
// mapped, in a bio of its own.
int ext4_write_mapped_page(page* pg, writeback_control* wbc);
// Bytes of the page inside the file: 0 for a page beyond its end.
u32 ext4_page_len(inode* inode, page* pg);
int ext4_init_pageio();
void ext4_exit_pageio();
ext4_io_end* ext4_init_io_end(inode* inode, gfp_t flags);
// Frees a record that is on no list and not marked unwritten.
void ext4_free_io_end(ext4_io_end* io);
void ext4_set_io_unwritten_flag(inode* inode, ext4_io_end* io);
// Frees a record that was never queued, dropping its unwritten mark.
void ext4_discard_io_end(ext4_io_end* io);
void ext4_add_complete_io(ext4_io_end* io);
void ext4_end_io_work(work_struct* work);
int ext4_do_flush_completed_IO(inode* inode);
// Converts what completed writes left queued and waits for conversions
// running elsewhere: 0 or the first conversion error.
int ext4_flush_unwritten_io(inode* inode);
// Waits until no conversion of the inode's unwritten extents is pending.
void ext4_unwritten_wait(inode* inode);
// The mutex unaligned asynchronous direct writes of the inode (and of the
// inodes sharing its hash slot) take around their whole write.
mutex* ext4_aio_mutex(inode* inode);
// At eviction: waits until no io_end record of the inode is left.
void ext4_ioend_shutdown(inode* inode);
// Turns the unwritten extents under [offset, offset + size) written; the
// data are on the disk already.
int ext4_convert_unwritten_extents(inode* inode, s64 offset, s64 size);
// The volume's conversion workqueue, made at mount and flushed and
// destroyed at unmount.
int ext4_create_dio_wq(super_block* sb);
void ext4_destroy_dio_wq(super_block* sb);
// File control requests (ioctl.cpp).
s32 ext4_ioctl(file* f, u32 cmd, u32 arg);
// Installs the page operations that fit the inode's data mode: journalled
// data, delayed allocation (regular files), or immediate allocation with
// ordered or independent data. Directories get the latter; their pages
// are only read.
void ext4_set_aops(inode* inode);
// Journalled data: a linked inode leaving the cache gets its journalled
// blocks home first.
void ext4_journalled_evict(inode* inode);
// Journalled data: drops the page's buffers from offset on out of the
// journal and off the page (the page locked); 0 or a negative error.
int __ext4_journalled_invalidatepage(page* pg, unsigned long offset);
// Zeroes bytes [from, from + length) of the page holding from (a negative
// or too large length reaches the end of that page). Whole blocks lose
// their buffers' mapping; partly covered blocks with a block on disk are
// read, zeroed and written (journalled in data=journal mode). With
// discard_zero_unmapped only the buffers that are not mapped are touched.
inline constexpr int discard_zero_unmapped = 0x1;
int ext4_discard_partial_page_buffers(jbd2_journal_handle* handle, address_space* mapping, s64 from, s64 length,
                                      int flags);

// The journal (ext4_jbd2.cpp). Updates run inside a handle: on a volume
// without a journal the handle is a placeholder. Metadata buffers are
// dirtied through the journal; freed metadata blocks are revoked. The
// wrappers take the caller's function and line for their reports.
// A handle of type (a label: 1 inode, 2 write page, 3 block mapping, 4
// directory, 5 truncate, ...) with credits log blocks: EROFS on a
// read-only volume or an aborted journal (which also aborts the volume).
jbd2_journal_handle* __ext4_journal_start_sb(super_block* sb, u32 line, int type, int credits);
#define ext4_journal_start_sb(sb, type, credits) ::zelvo::__ext4_journal_start_sb((sb), __LINE__, (type), (credits))
// Stops the handle: the error stored in it, else the stop's; a non-zero
// result of the outermost stop is reported against the volume.
int __ext4_journal_stop(const char* function, u32 line, jbd2_journal_handle* h);
#define ext4_journal_stop(h) ::zelvo::__ext4_journal_stop(__func__, __LINE__, (h))
inline bool ext4_handle_valid(const jbd2_journal_handle* h) { return reinterpret_cast<unsigned long>(h) >= 4096; }
struct ext4_handle_guard {
  jbd2_journal_handle* h;
  int err = 0;
  // Holds no handle yet: one started on the task's behalf is given to h.
  ext4_handle_guard() : h(nullptr) {}
  ext4_handle_guard(super_block* sb, int type, int credits = 0) : h(ext4_journal_start_sb(sb, type, credits)) {
    if (IS_ERR(h)) {
      err = static_cast<int>(PTR_ERR(h));
      h = nullptr;
    }
  }
  ~ext4_handle_guard() {
    if (h) ext4_journal_stop(h);
  }
  ext4_handle_guard(const ext4_handle_guard&) = delete;
  ext4_handle_guard& operator=(const ext4_handle_guard&) = delete;
};
// Files a changed metadata buffer with handle; without a journal marks it
// dirty (tied to inode for its fsync, when given) and, for an inode that
// writes synchronously, writes it at once: EIO when that write fails.
int __ext4_handle_dirty_metadata(const char* function, u32 line, jbd2_journal_handle* handle, inode* inode,
                                 buffer_head* bh);
#define ext4_handle_dirty_metadata(handle, inode, bh) \
  ::zelvo::__ext4_handle_dirty_metadata(__func__, __LINE__, (handle), (inode), (bh))
// The superblock buffer, its checksum set, filed with handle (or dirtied).
int __ext4_handle_dirty_super(const char* function, u32 line, jbd2_journal_handle* handle, super_block* sb);
#define ext4_handle_dirty_super(handle, sb) ::zelvo::__ext4_handle_dirty_super(__func__, __LINE__, (handle), (sb))
// Dirties a metadata buffer, given access before its change, inside the
// task's handle; owner as for ext4_handle_dirty_metadata. A change made
// outside any handle is a defect: it is reported, and still journalled.
void __ext4_dirty_metadata(const char* function, u32 line, super_block* sb, inode* owner, buffer_head* bh);
#define ext4_dirty_metadata(sb, owner, bh) ::zelvo::__ext4_dirty_metadata(__func__, __LINE__, (sb), (owner), (bh))
// Before a metadata buffer is changed: the change is announced to the
// task's handle, which stays open until the buffer is dirtied, so that no
// commit freezes the buffer half changed. Create access is for a freshly
// allocated block whose old contents do not matter. 0 without a journal;
// a journal error aborts the handle and is returned (the caller reports
// it with ext4_std_error or passes it up).
int __ext4_journal_get_write_access(const char* function, u32 line, super_block* sb, buffer_head* bh);
int __ext4_journal_get_create_access(const char* function, u32 line, super_block* sb, buffer_head* bh);
#define ext4_journal_get_write_access(sb, bh) ::zelvo::__ext4_journal_get_write_access(__func__, __LINE__, (sb), (bh))
#define ext4_journal_get_create_access(sb, bh) ::zelvo::__ext4_journal_get_create_access(__func__, __LINE__, (sb), (bh))
// Marks the handle aborted after the journal refused operation on bh; the
// stored error is reported when the handle stops.
void ext4_journal_abort_handle(const char* function, u32 line, const char* operation, buffer_head* bh,
                               jbd2_journal_handle* h, int err);
// Journal credits of a change of n blocks of an inode (physically
// contiguous when chunk): the map's estimate for its own blocks, the
// bitmaps and descriptors of the groups involved, the superblock and inode.
int ext4_meta_trans_blocks(inode* inode, u32 n, bool chunk);
int ext4_chunk_trans_blocks(inode* inode, u32 n);
// Credits of one extent of n contiguous blocks entering or changing in
// the inode's tree, wherever it lands: the tree may grow a level and split
// a node at every level below the root.
int ext4_ext_calc_credits_for_single_extent(inode* inode, u32 n);
// Before one more extent change under a handle that made some already:
// extends the task's handle to the credits of one, if it has fewer left.
// 0 when it has them (or there is no journal), 1 when its transaction
// cannot take more (the caller stops and goes on under a new handle), or
// the journal's error.
int ext4_ext_ensure_credits(inode* inode);
// Credits of writing one page of the inode.
int ext4_writepage_trans_blocks(inode* inode);
// The map's own share of those estimates, for extent trees and block maps.
int ext4_ext_index_trans_blocks(inode* inode, u32 n, bool chunk);
int ext4_ind_trans_blocks(inode* inode, u32 n, bool chunk);
// Credits cut down to what one transaction of the volume's journal holds:
// a handle asking for more could never start. What it then uses beyond
// them is charged to its transaction.
int ext4_credits_within_journal(super_block* sb, int credits);
// Journal credits of one truncation handle and of each extension or
// restart of it.
int ext4_truncate_credits(inode* inode);
// Inside a truncation that holds i_data_sem for writing: makes sure the
// task's handle has needed credits left, extending it or, when its
// transaction is full, restarting it (i_data_sem is released meanwhile, so
// the caller must walk the tree afresh). 0 when the handle was kept,
// -EAGAIN after a restart, or the journal's error.
int ext4_truncate_extend_or_restart(inode* inode, int needed);
// A block being freed under handle: its cached buffer bh (may be null) is
// dropped, and a block whose logged copies could be replayed over its
// next contents (metadata, journalled data) is revoked. A revoke failure
// aborts the volume.
int __ext4_forget(const char* function, u32 line, jbd2_journal_handle* handle, bool is_metadata, inode* inode,
                  buffer_head* bh, u64 block);
#define ext4_forget(handle, is_metadata, inode, bh, block) \
  ::zelvo::__ext4_forget(__func__, __LINE__, (handle), (is_metadata), (inode), (bh), (block))
// Forgets blocks being freed in the journal: bh (the buffer of the one
// block, its reference taken over) or else the cached buffer of each of
// count blocks from block, when there is one. Metadata and journalled data
// are revoked whether cached or not; other data only loses its buffer.
void ext4_forget_blocks(inode* inode, buffer_head* bh, u64 block, u32 count, bool is_metadata);
void ext4_file_ordered_inode(inode* inode);
// The inode's ordered-data record (ext4_jbd2.cpp): attached on a volume
// with a journal (0 or -ENOMEM), released and freed at eviction.
int ext4_inode_attach_jinode(inode* inode);
void ext4_inode_release_jinode(inode* inode);
// Before an ordered file shrinks to new_size: pages past it that the
// committing transaction still needs on disk start going out (0 or the
// error, which aborts the journal).
int ext4_begin_ordered_truncate(inode* inode, s64 new_size);
int ext4_force_commit(super_block* sb);
// Work that must wait until the transaction of the handle that queued it
// is on disk; embedded by its user. The callback gets error set when the
// journal was aborted, so the transaction may never reach the disk.
struct ext4_journal_cb_entry {
  list_head jce_list;
  void (*jce_func)(super_block* sb, ext4_journal_cb_entry* jce, int error);
};
// Queues jce on the transaction of the journal handle h.
void ext4_journal_callback_add(jbd2_journal_handle* h, void (*func)(super_block*, ext4_journal_cb_entry*, int),
                               ext4_journal_cb_entry* jce);
// The journal's commit hook: runs the committed transaction's entries.
void ext4_journal_commit_callback(jbd2_journal* j, jbd2_transaction* t);
int ext4_load_journal(super_block* sb, bool readonly, u32 journal_devnum);
// The journal follows the mount options: its commit interval, and cache
// flushes unless "nobarrier"; at each remount too.
void ext4_init_journal_params(super_block* sb, jbd2_journal* j);
// The journal on the device numbered devnum, checked against the
// volume, the device kept open in s_journal_bdev; none after the message.
jbd2_journal* ext4_get_dev_journal(super_block* sb, dev_t devnum);
// Closes the journal's device once the journal is destroyed.
void ext4_put_dev_journal(super_block* sb);
void ext4_orphan_add(inode* inode);
void ext4_orphan_del(inode* inode);
void ext4_orphan_cleanup(super_block* sb);
// The inode number ino of the on-disk orphan chain, loaded and checked
// (see orphan_get.cpp); an error pointer, reported, when it is no orphan.
inode* ext4_orphan_get(super_block* sb, u32 ino);
// A volume now read-only whose journal is flushed needs no recovery: with
// the updates held off, the journal is flushed and, when that worked,
// incompat_recover is cleared in the superblock es, written at once.
void ext4_mark_recovery_complete(super_block* sb, u8* es);
void ext4_release_journal(super_block* sb);

// Background zeroing of inode tables (lazyinit.cpp). A read-write mount
// registers the first group whose table is not known to be zeroed; the
// shared thread "ext4lazyinit" works through the groups from there.
u32 ext4_first_unzeroed_group(super_block* sb);
int ext4_register_li_request(super_block* sb, u32 first_not_zeroed);

// /sys/fs/ext4 (sysfs.cpp): the set and its feature directory at start-up,
// a directory of tunables and statistics per mounted volume.
int ext4_init_sysfs();
// Drops the feature object and the "ext4" set under /sys/fs.
void ext4_exit_sysfs();
void ext4_exit_feat_adverts();
int ext4_register_sysfs(super_block* sb);
void ext4_unregister_sysfs(super_block* sb);
// Sectors the volume's device has written since the mount (0 without
// statistics), and the records of both at mount.
u64 ext4_session_sectors_written(super_block* sb);
void ext4_start_write_statistics(super_block* sb);
void ext4_unregister_li_request(super_block* sb);
// The shared thread, while one exists.
extern struct task_struct* ext4_lazyinit_task;
// Zeroes the unused part of a group's inode table and marks it zeroed
// (flushing the disk's cache first when barrier is set): 0, 1 on a
// read-only volume or a group whose counts make no sense, or an error.
int ext4_init_inode_table(super_block* sb, u32 group, bool barrier);

// Multiple-mount protection (mmp.cpp): claims the volume's MMP block and
// starts the thread that keeps it updated; 0 when claimed, 1 otherwise.
int ext4_multi_mount_protect(super_block* sb, u64 mmp_block);
// Stops the thread at unmount; the block is marked clean.
void ext4_stop_mmpd(super_block* sb);

// Inodes.
inode* ext4_iget(super_block* sb, u32 ino);
// A new inode in dir (see new_inode.cpp), returned locked as new, or an
// error pointer. handle is the caller's running handle, or null: one of
// handle_type and credits is then started once a free inode is found, and
// left on the task for the caller to stop. name (of its entry, or null)
// spreads top-level directories; goal (0: none) is an inode number to try
// first; owner, when given, is the (user, group) pair of the new inode.
struct ext4_owner {
  kuid_t uid;
  kgid_t gid;
};
inode* __ext4_new_inode(jbd2_journal_handle* handle, inode* dir, u16 mode, const hashed_name* name, u32 goal,
                        const ext4_owner* owner, int handle_type, u32 line_no, int credits);
// Storing an inode inside the caller's handle: reserve locates the record
// and takes journal write access to its block (on failure the location
// holds no buffer); mark_iloc_dirty copies the in-memory inode into the
// located record and files the block, consuming the location's buffer;
// mark_inode_dirty does both. 0 or the error, which is also reported.
int ext4_reserve_inode_write(jbd2_journal_handle* handle, inode* inode, ext4_inode_loc* loc);
int ext4_mark_iloc_dirty(jbd2_journal_handle* handle, inode* inode, ext4_inode_loc* loc);
int ext4_mark_inode_dirty(jbd2_journal_handle* handle, inode* inode);
// Stores the record in a handle of its own; sync: durable on return
// (committed, or the block written without a journal).
int ext4_write_inode_record(inode* inode, bool sync);
// Stores the record like ext4_write_inode_record unless it holds what the
// inode would write already: a change the record does not show (a size
// still backed by delayed blocks only) costs no journal handle.
void ext4_refresh_inode_record(inode* inode);
int ext4_write_inode(inode* inode, writeback_control* wbc);
void ext4_evict_inode(inode* inode);
int ext4_setattr(dentry* d, iattr* attr);
// Frees the blocks of the file from block first on.
void ext4_truncate_blocks(inode* inode, u32 first);
// Whether the inode has blocks a truncation may free: regular files,
// directories and symbolic links whose target is in a block.
bool ext4_can_truncate(inode* inode);
// Frees the blocks beyond the file's size (and those preallocated past
// it); a file cut to 0 gets its next delayed blocks allocated at close.
void ext4_truncate(inode* inode);
int ext4_ext_map_create(inode* inode, u32 lblk, u64* pblk, bool* fresh);
// Maps up to max_blocks blocks from lblk, allocating a hole there as one
// run (the allocator may give fewer): the count mapped, with *fresh when
// they were allocated now, or a negative error.
// A run in an unwritten extent (preallocated space) is split off as an
// unwritten extent of its own and mapped with *uninit set: its writeback
// converts it. With unwritten set, a hole is allocated as an unwritten
// extent of its own (*uninit set too).
int ext4_ext_map_create_run(inode* inode, u32 lblk, u32 max_blocks, u64* pblk, bool* fresh, bool unwritten,
                            bool* uninit);
void ext4_ext_truncate(inode* inode, u32 first);
void ext4_ind_truncate(inode* inode, u32 first);
// Frees the blocks of logical blocks [first, end) of a block-mapped file;
// -EIO when an indirect block of the range cannot be read.
int ext4_ind_remove_range(inode* inode, u32 first, u64 end);
// Frees the blocks of logical blocks [first, last] of an extent-mapped
// file, splitting the extent around a range inside it (in trees deeper
// than one index level only where the leaf has room: -ENOSPC otherwise).
int ext4_ext_remove_range(inode* inode, u32 first, u32 last);
// An empty extent tree in the inode's block map.
void ext4_ext_tree_init(inode* inode);
// Takes over a tree built in another inode: its nodes' checksums are
// made with this inode's seed.
int ext4_ext_adopt_tree(inode* inode);
// Drops logical blocks [first, last] from an extent-mapped file's tree
// without freeing them: they are about to belong to another file.
int ext4_ext_detach_range(inode* inode, u32 first, u32 last);
// Enters len blocks from pblk, which the file now owns, at lblk (a hole),
// as written or unwritten extents; the blocks are not counted here.
int ext4_ext_insert_run(inode* inode, u32 lblk, u32 len, u64 pblk, bool unwritten);
// Converts a block-mapped file to an extent tree (migrate.cpp) in one
// transaction; -ENOSPC, the file unchanged, when one transaction of the
// journal cannot hold it. The caller holds the inode's mutex.
int ext4_ext_migrate(inode* inode);
// Exchanges the blocks behind len blocks from start of two files
// (move_extent.cpp); *moved counts the blocks exchanged.
int ext4_move_extents(file* recipient, file* donor, u64 ostart, u64 dstart, u64 len, u64* moved);
// Allocates unwritten extents (reading as zeros) for the holes among count
// blocks from lblk; *done counts the blocks covered, also on failure, and
// *allocated tells whether any block was taken. It stops early (with 0)
// when the task's handle cannot take the credits of another extent. With
// pre_io the blocks are about to be written and converted on completion:
// each new extent stays apart from its neighbours until then.
int ext4_ext_prealloc(inode* inode, u32 lblk, u32 count, u32* done, bool* allocated, bool pre_io = false);
// Splits the unwritten extent holding lblk so that [lblk, lblk + len)
// (its part inside the extent) is an unwritten extent of its own, merged
// with no neighbour: before a write that converts it on completion, or
// (convert) at that conversion. The blocks split off from lblk on, or a
// negative error. The caller holds i_data_sem for writing and a handle.
int ext4_split_unwritten_extents(inode* inode, u32 lblk, u32 len, bool convert);
// fallocate: preallocation (keeping the size or not) and hole punching.
s32 ext4_fallocate(file* f, int mode, s64 offset, s64 len);
// Frees the whole blocks under a byte range and zeroes the partial ones:
// the dispatch by mapping, then the punch of each mapping.
int ext4_punch_hole(file* f, s64 offset, s64 len);
int ext4_ext_punch_hole(file* f, s64 offset, s64 len);
int ext4_ind_punch_hole(file* f, s64 offset, s64 len);
// Frees the blocks of logical blocks [first, stop); the caller holds
// i_data_sem for writing inside a handle.
using ext4_punch_remover = int (*)(inode* inode, u32 first, u64 stop);
// The punch common to both mappings: writes back and drops the range's
// pages, zeroes the partial blocks at its ends and has remove free the
// whole blocks in between.
int ext4_punch_range(file* f, s64 offset, s64 len, ext4_punch_remover remove);
// Blocks of metadata the file owns, counted in i_blocks (512-byte units).
void ext4_add_blocks(inode* inode, s64 blocks);
// Cluster arithmetic: on bigalloc volumes space is handed out in clusters
// of s_cluster_ratio blocks (a ratio of 1 elsewhere), and a file's blocks
// are counted (i_blocks) by the clusters it holds.
inline u64 EXT4_B2C(const ext4_sb_info* sbi, u64 block) { return block >> sbi->s_cluster_bits; }
inline u64 EXT4_C2B(const ext4_sb_info* sbi, u64 cluster) { return cluster << sbi->s_cluster_bits; }
inline u64 EXT4_NUM_B2C(const ext4_sb_info* sbi, u64 blocks) {
  return (blocks + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
}
inline u32 EXT4_LBLK_CMASK(const ext4_sb_info* sbi, u32 lblk) { return lblk & ~(sbi->s_cluster_ratio - 1); }
inline u32 EXT4_LBLK_COFF(const ext4_sb_info* sbi, u32 lblk) { return lblk & (sbi->s_cluster_ratio - 1); }
inline u64 EXT4_PBLK_CMASK(const ext4_sb_info* sbi, u64 pblk) { return pblk & ~static_cast<u64>(sbi->s_cluster_ratio - 1); }
// The 512-byte sectors of one cluster, the step of i_blocks.
inline s64 ext4_cluster_sectors(super_block* sb) {
  return static_cast<s64>(sb->s_blocksize >> 9) << EXT4_SB(sb)->s_cluster_bits;
}
buffer_head* ext4_getblk_new(inode* inode, u64 goal, int* err);

// ---- Block mapping (map_blocks.cpp, extents_map.cpp, indirect*.cpp) ----
// One request: the caller sets the logical block and the length wanted;
// the mapping sets the physical block, the length mapped and the result
// flags.
struct ext4_map_request {
  u64 physical_block;
  u32 logical_block;
  u32 length;
  u32 result_flags;
};
// Request flags of ext4_map_blocks.
inline constexpr u32 get_blocks_create = 0x1;       // allocate blocks for a hole
inline constexpr u32 get_blocks_uninit_ext = 0x2;   // new blocks as an unwritten extent
inline constexpr u32 get_blocks_create_uninit_ext = 0x3;
// The space was reserved by a delayed write: it is not charged again.
inline constexpr u32 get_blocks_delalloc_reserve = 0x4;
// The range is about to be written and converted once written: unwritten
// space under it is split off as an extent of its own first.
inline constexpr u32 get_blocks_pre_io = 0x8;
inline constexpr u32 get_blocks_io_create_ext = 0xB;
inline constexpr u32 get_blocks_convert = 0x10;  // unwritten to written, after the write
inline constexpr u32 get_blocks_io_convert_ext = 0x13;
// New tree blocks the change needs may come from the superuser's reserve.
inline constexpr u32 get_blocks_metadata_nofail = 0x20;
inline constexpr u32 get_blocks_no_normalize = 0x40;  // no normalised allocation request
inline constexpr u32 get_blocks_keep_size = 0x80;     // allocation beyond the end of file
// The caller holds i_data_sem already (or nothing can race with it).
inline constexpr u32 get_blocks_no_lock = 0x100;
// A hole found is not recorded in the extent status cache.
inline constexpr u32 get_blocks_no_put_hole = 0x200;
// Result flags, at the bit positions of the buffer states they become.
inline constexpr u32 map_mapped = 1u << BHF_MAPPED;    // written blocks
inline constexpr u32 map_new = 1u << BHF_NEW;          // allocated by this call
inline constexpr u32 map_boundary = 1u << BHF_BOUNDARY;  // the next block needs another lookup
inline constexpr u32 map_unwritten = 1u << BHF_UNWRITTEN;  // inside an unwritten extent
// Unwritten blocks whose write must be followed by their conversion.
inline constexpr u32 map_uninit = 0x1000000;
// The block lies in a cluster the file holds already.
inline constexpr u32 map_from_cluster = 0x2000000;
inline constexpr u32 map_flags_mask = map_mapped | map_new | map_boundary | map_unwritten | map_uninit | map_from_cluster;
static_assert(map_mapped == 0x20 && map_new == 0x40 && map_boundary == 0x400 && map_unwritten == 0x1000);
static_assert(map_uninit == 1u << BHF_UNINIT && map_flags_mask == 0x03001460);
// Maps the request's range, allocating with get_blocks_create: the blocks
// mapped (> 0), 0 for a hole or a delayed range, or a negative error. The
// extent status cache answers first; the extent tree or the block map is
// walked under i_data_sem, and what it gives is cached. No handle may be
// started while i_data_sem is held, so an allocating caller brings one.
int ext4_map_blocks(jbd2_journal_handle* handle, inode* inode, ext4_map_request* map, u32 flags);
// The two mappers, called with i_data_sem held (for writing to allocate).
int ext4_ext_map_blocks(jbd2_journal_handle* handle, inode* inode, ext4_map_request* map, u32 flags);
int ext4_ind_map_blocks(jbd2_journal_handle* handle, inode* inode, ext4_map_request* map, u32 flags);
// The task's running handle on the inode's volume, or none.
jbd2_journal_handle* ext4_current_handle(inode* inode);
// fsync (fsync.cpp). Notes handle's transaction as the last that changed
// the inode, and with datasync as the last that changed its data's reach.
void ext4_update_inode_fsync_trans(jbd2_journal_handle* handle, inode* inode, bool datasync);
// The running transaction's id, else the committing one's, else the last
// committed (0 without a journal).
u32 ext4_latest_transaction_id(super_block* sb);
// Notes the latest transaction for both syncs: for changes made in
// handles of their own that the caller did not see.
void ext4_inode_changed_in_latest_transaction(inode* inode);
int ext4_sync_file(file* f, s64 start, s64 end, int datasync);
// Opening a regular file (file.cpp).
int ext4_file_open(inode* inode, file* f);
// Maps the blocks bh's size covers from iblock into bh: 0 or an error.
// Without a handle of the task, an allocating call runs in one of its own.
int _ext4_get_block(inode* inode, u64 iblock, buffer_head* bh, u32 flags);
// The get_block callbacks: ext4_get_block allocates when create is set;
// ext4_get_block_write maps direct writes of extent-mapped files (holes
// get unwritten extents, unwritten space under the write is split off
// and converted once the data are on the disk); ext4_get_block_write_nolock
// maps an overwrite of written blocks under i_data_sem the caller holds.
int ext4_get_block(inode* inode, u64 iblock, buffer_head* bh, int create);
int ext4_get_block_write(inode* inode, u64 iblock, buffer_head* bh, int create);
int ext4_get_block_write_nolock(inode* inode, u64 iblock, buffer_head* bh, int create);
// The buffer of a file block: none for a hole (*err 0) or on error. With
// create a hole gets a zeroed block, journalled as the inode's metadata.
buffer_head* ext4_getblk(jbd2_journal_handle* handle, inode* inode, u32 block, bool create, int* err);
// The file block read in, or none for a hole (*err 0) or on error.
buffer_head* ext4_bread(inode* inode, u32 block, int* err);
// Maps up to max_blocks written blocks from lblk: the count mapped (0 for
// a hole, a delayed range or unwritten blocks, which read as zeros) or a
// negative error.
int ext4_map_blocks_read(inode* inode, u32 lblk, u32 max_blocks, u64* pblk, u32* hole_len);
// Whether a delayed range of the extent status cache meets [first, last].
bool ext4_find_delalloc_range(inode* inode, u32 first, u32 last);
// Whether a delayed block lies in lblk's cluster.
bool ext4_find_delalloc_cluster(inode* inode, u32 lblk);
// The data reservations (clusters) that mapping the delayed blocks
// [first, first + count) consumes.
u32 get_reserved_cluster_alloc(inode* inode, u32 first, u32 count);
// Metadata blocks delayed allocation reserves with one more data block at
// lblk (caller holds i_reservation_lock).
u32 ext4_calc_metadata_amount(inode* inode, u64 lblk);
u32 ext4_ext_calc_metadata_amount(inode* inode, u64 lblk);
u32 ext4_ind_calc_metadata_amount(inode* inode, u64 lblk);
// Block-mapped files, with i_data_sem held: written blocks from lblk (0
// for a hole), and the block of lblk allocated when missing (*fresh then).
int ext4_ind_map_read(inode* inode, u32 lblk, u32 max_blocks, u64* pblk);
int ext4_ind_map_create(inode* inode, u32 lblk, u64* pblk, bool* fresh);
// Inside a truncation holding i_data_sem for writing: restarts the handle
// with nblocks credits, letting i_data_sem go meanwhile (a commit may
// write the file's ordered pages, which maps them under it). 0 or the
// journal's error.
int ext4_truncate_restart_trans(jbd2_journal_handle* handle, inode* inode, int nblocks);
// ---- End of block mapping ----

// get_block of delayed writes: holes are reserved, not allocated.
int ext4_da_get_block_prep(inode* inode, u64 iblock, buffer_head* bh, int create);
// The mmap operation of regular files: pages written through a shared
// mapping get their blocks when they fault.
int ext4_file_mmap(file* f, vm_area_struct* vma);
// The llseek of regular files: SEEK_DATA and SEEK_HOLE find data and holes
// through the block mapping, delayed blocks and cached preallocated pages.
s64 ext4_llseek(file* f, s64 offset, int whence);
// SEEK_DATA or SEEK_HOLE (whence) through the page cache over the blocks
// of an unwritten extent (map), from byte *offset: 1 with *offset set when
// found, 0 when that extent holds none.
int ext4_find_unwritten_pgoff(inode* inode, int whence, const ext4_map_request* map, s64* offset);
// Maps up to count blocks from lblk for writeback, allocating holes, as
// one run where the file maps by extents: the count mapped from *pblk, or
// a negative error. delayed: the blocks are delayed, and mapping them
// settles their reservation (ext4_map_blocks with
// get_blocks_delalloc_reserve). *result_flags: the request's result flags
// (map_unwritten | map_uninit when the run lies in unwritten space that
// its writeback converts once the data are on the disk).
int ext4_map_reserved_run(inode* inode, u32 lblk, u32 count, bool delayed, u64* pblk, u32* result_flags);
// After the delayed mark (and extent status entry) of block lblk was
// removed: 1 when that ends the data reservation of its cluster (no block
// of it delayed any more), else 0.
u32 ext4_da_cluster_released(inode* inode, u64 lblk);
// Immediate allocation: write preparation and writeback of a page.
int ext4_write_begin(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata);
int ext4_writepage(page* pg, writeback_control* wbc);
// Whether writing the page back must allocate: a dirty buffer inside the
// file without a block, or no buffers at all.
bool ext4_page_needs_blocks(inode* inode, page* pg);
void ext4_truncate_failed_write(inode* inode, s64 end);
int ext4_ext_map_read(inode* inode, u32 lblk, u32 max_blocks, u64* pblk);
struct ext4_ext_found {
  u32 first;  // the extent: logical start, length, physical start
  u32 len;
  u64 pblk;
  bool unwritten;
  u32 next;   // first block of the next extent, ~0 when none
};
int ext4_ext_lookup(inode* inode, u32 lblk, ext4_ext_found* out);
// Up to count blocks from lblk, in the unwritten extent *found, are about
// to be written and converted on completion: they become an unwritten
// extent of their own (ext4_split_unwritten_extents), which no conversion
// of a block beside them zeroes meanwhile. *found is then the extent
// holding lblk (written when the split had to zero the extent whole
// instead): 1, or a negative error. The caller holds i_data_sem for
// writing and a handle.
int ext4_ext_split_for_io(inode* inode, u32 lblk, u32 count, ext4_ext_found* found);
// The extent report of FS_IOC_FIEMAP.
int ext4_fiemap(inode* inode, fiemap_info* info, u64 start, u64 len);
int ext4_ext_check_inode(inode* inode);

// Extent trees (extents.cpp, extents_write.cpp, extents_remove.cpp). Every
// node, the root in the inode's block map included, is a 12-byte header
// and an array of 12-byte entries: extents in a leaf, index entries above.
// The records overlay a node's bytes; their fields are little-endian on
// the disk and read and stored by value through these wrappers.
struct le16_field {
  u8 b[2];
  operator u16() const { return ext4_le16(b); }
  le16_field& operator=(u16 v) {
    ext4_put_le16(b, v);
    return *this;
  }
};
struct le32_field {
  u8 b[4];
  operator u32() const { return ext4_le32(b); }
  le32_field& operator=(u32 v) {
    ext4_put_le32(b, v);
    return *this;
  }
};
struct ext4_extent_header {
  le16_field eh_magic;    // ext4_ext_magic
  le16_field eh_entries;  // entries in use
  le16_field eh_max;      // capacity of the node
  le16_field eh_depth;    // 0 for a leaf; above it, one more than the children
  le32_field eh_generation;
};
struct ext4_extent {
  le32_field ee_block;  // first logical block
  le16_field ee_len;    // length; above ext_init_max_len an unwritten extent
  le16_field ee_start_hi;
  le32_field ee_start_lo;
};
struct ext4_extent_idx {
  le32_field ei_block;  // no key of the subtree below is smaller
  le32_field ei_leaf_lo;
  le16_field ei_leaf_hi;
  le16_field ei_reserved;
};
// After the last slot of a block node, when the volume checksums metadata.
struct ext4_extent_tail {
  le32_field et_checksum;
};
static_assert(sizeof(ext4_extent_header) == 12 && sizeof(ext4_extent) == 12 && sizeof(ext4_extent_idx) == 12 &&
              sizeof(ext4_extent_tail) == 4);

inline constexpr u16 ext4_ext_magic = 0xF30A;
inline constexpr u32 ext_init_max_len = 32768;
inline constexpr u32 ext_uninit_max_len = ext_init_max_len - 1;
// One past the last logical block; also "no further block".
inline constexpr u32 ext_max_blocks = 0xFFFFFFFF;
// Deeper trees are refused as damaged: 4 KiB leaves reach every block of a
// file at depth 3 already.
inline constexpr u32 ext4_ext_max_depth = 5;
// A node's buffer whose header and entries passed the node check: it is
// not checked again while it stays cached.
inline constexpr u32 bh_verified = 23;

inline ext4_extent_header* ext_inode_hdr(inode* inode) {
  return reinterpret_cast<ext4_extent_header*>(EXT4_I(inode)->i_block_map);
}
inline ext4_extent_header* ext_block_hdr(buffer_head* bh) { return reinterpret_cast<ext4_extent_header*>(bh->b_data); }
inline u16 ext_depth(inode* inode) { return ext_inode_hdr(inode)->eh_depth; }
inline ext4_extent* ext_first_extent(ext4_extent_header* h) { return reinterpret_cast<ext4_extent*>(h + 1); }
inline ext4_extent* ext_last_extent(ext4_extent_header* h) { return ext_first_extent(h) + h->eh_entries - 1; }
inline ext4_extent* ext_max_extent(ext4_extent_header* h) { return ext_first_extent(h) + h->eh_max - 1; }
inline ext4_extent_idx* ext_first_index(ext4_extent_header* h) { return reinterpret_cast<ext4_extent_idx*>(h + 1); }
inline ext4_extent_idx* ext_last_index(ext4_extent_header* h) { return ext_first_index(h) + h->eh_entries - 1; }
inline ext4_extent_idx* ext_max_index(ext4_extent_header* h) { return ext_first_index(h) + h->eh_max - 1; }
// Capacity of a block node, in entries of either kind.
inline u16 ext4_ext_space_block(inode* inode) { return static_cast<u16>((inode->i_sb->s_blocksize - 12) / 12); }

inline bool ext4_ext_is_uninitialized(const ext4_extent* ex) { return ex->ee_len > ext_init_max_len; }
inline u32 ext4_ext_get_actual_len(const ext4_extent* ex) {
  u32 len = ex->ee_len;
  return len > ext_init_max_len ? len - ext_init_max_len : len;
}
inline void ext4_ext_mark_uninitialized(ext4_extent* ex) {
  ex->ee_len = static_cast<u16>(ext4_ext_get_actual_len(ex) + ext_init_max_len);
}
inline void ext4_ext_mark_initialized(ext4_extent* ex) { ex->ee_len = static_cast<u16>(ext4_ext_get_actual_len(ex)); }
// The length field of an extent of len blocks (1 .. 32768 written, 1 ..
// 32767 unwritten).
inline void ext4_ext_store_len(ext4_extent* ex, u32 len, bool unwritten) {
  ex->ee_len = static_cast<u16>(unwritten ? len + ext_init_max_len : len);
}
inline u64 ext4_ext_pblock(const ext4_extent* ex) { return ex->ee_start_lo | static_cast<u64>(ex->ee_start_hi) << 32; }
inline void ext4_ext_store_pblock(ext4_extent* ex, u64 pb) {
  ex->ee_start_lo = static_cast<u32>(pb);
  ex->ee_start_hi = static_cast<u16>(pb >> 32);
}
// An extent record mapping len blocks from lblk to pblk.
inline ext4_extent ext4_make_extent(u32 lblk, u32 len, u64 pblk, bool unwritten) {
  ext4_extent ex{};
  ex.ee_block = lblk;
  ext4_ext_store_len(&ex, len, unwritten);
  ext4_ext_store_pblock(&ex, pblk);
  return ex;
}
inline u64 ext4_idx_pblock(const ext4_extent_idx* ix) { return ix->ei_leaf_lo | static_cast<u64>(ix->ei_leaf_hi) << 32; }
inline void ext4_idx_store_pblock(ext4_extent_idx* ix, u64 pb) {
  ix->ei_leaf_lo = static_cast<u32>(pb);
  ix->ei_leaf_hi = static_cast<u16>(pb >> 32);
  ix->ei_reserved = 0;
}

// One level of the way from the root to a leaf; element 0 is the root and
// its p_depth the tree's depth, the last element the leaf.
struct ext4_ext_path {
  u64 p_block;  // index level: the child chosen; leaf: the extent's first block
  u16 p_depth;  // depth of this level's node (the leaf's is 0)
  ext4_extent* p_ext;
  ext4_extent_idx* p_idx;
  ext4_extent_header* p_hdr;
  buffer_head* p_bh;  // null for the root
};

int __ext4_ext_check(const char* function, u32 line, inode* inode, ext4_extent_header* eh, u32 depth);
int __ext4_ext_check_block(const char* function, u32 line, inode* inode, ext4_extent_header* eh, u32 depth,
                           buffer_head* bh);
// The path to block, refilling path (sized for the tree's depth + 2) or in
// a new array the caller frees (ext4_ext_drop_refs, then kfree); an error
// pointer on failure. The extent found is the last one starting at or
// before block (the first of its leaf when none does): it need not cover
// block.
ext4_ext_path* ext4_ext_find_extent(inode* inode, u32 block, ext4_ext_path* path);
void ext4_ext_drop_refs(ext4_ext_path* path);
// Drops the path's references and frees it (a null path is left alone).
void ext4_ext_free_path(ext4_ext_path* path);
// The first block after the path's extent that the tree maps (an index
// key may stand for it), or ext_max_blocks.
u32 ext4_ext_next_allocated_block(ext4_ext_path* path);
void ext4_extent_block_csum_set(inode* inode, ext4_extent_header* eh);
bool ext4_can_extents_be_merged(inode* inode, const ext4_extent* ex1, const ext4_extent* ex2);
// Where blocks for logical block should lie: beside the extent the path
// found, else near the leaf or the inode.
u64 ext4_ext_find_goal(inode* inode, ext4_ext_path* path, u32 block);
// The default place of an inode's data (inode_goal.cpp).
u64 ext4_inode_to_goal_block(inode* inode);
// Per-volume set-up and tear-down of extent trees, at mount and unmount.
void ext4_ext_init(super_block* sb);
void ext4_ext_release(super_block* sb);

// Flags of extent insertion and splitting.
enum ext4_ext_insert_flags : u32 {
  // The extent is about to be written and converted on completion: it
  // stays apart from its neighbours until then.
  ext4_ext_pre_io = 0x1,
};
// Enters newext (whose blocks the file owns) at the place path was looked
// up for, merging it with its neighbours unless ext4_ext_pre_io, and making
// room in a full leaf. The path is refilled. The caller holds i_data_sem
// for writing and a handle.
int ext4_ext_insert_extent(inode* inode, ext4_ext_path* path, ext4_extent* newext, u32 flags);
int ext4_ext_correct_indexes(inode* inode, ext4_ext_path* path);
// The extent joins its neighbours in the leaf where they continue one
// another, and a tree of one level whose leaf fits into the inode folds
// back into it; the path's extent follows the merged one.
void ext4_ext_try_to_merge(inode* inode, ext4_ext_path* path, ext4_extent* ex);
// Whether a block of [from, to] is held by an extent (written or not);
// the physical number of the first such block goes into *pblk (if given).
bool ext4_ext_first_held(inode* inode, u32 from, u32 to, u64* pblk);
// Stores the node of the path's level: its tail checksum, then the buffer
// dirtied, or the inode for the root.
int __ext4_ext_dirty(const char* function, u32 line, inode* inode, ext4_ext_path* path);
#define ext4_ext_dirty(inode, path) ::zelvo::__ext4_ext_dirty(__func__, __LINE__, (inode), (path))
// Splits the extent holding block split so that split starts an extent,
// both halves of the extent's kind and apart from their neighbours.
int ext4_split_extent_at_block(inode* inode, u32 split, bool unwritten);
// Writes zeros over the extent's blocks on the disk, waiting for them.
int ext4_ext_zeroout(inode* inode, ext4_extent* ex);
// Frees the blocks of logical blocks [start, end] (end 0xFFFFFFFE: to the
// end of the file) and drops them from the tree, walking it from the
// right. Under i_data_sem for writing and the caller's handle, which it
// extends or restarts as needed.
int ext4_ext_remove_space(inode* inode, u32 start, u32 end);
// Removes the path's entry at level depth - 1 (its child, at level depth,
// is empty) and frees the child.
int ext4_ext_rm_idx(inode* inode, ext4_ext_path* path, u32 depth);
int ext4_check_blockref(const char* function, u32 line, inode* inode, const u8* p, u32 count);
int ext4_readpage(file* f, page* pg);
int ext4_readpages(file* f, address_space* mapping, list_head* pages, u32 nr_pages);
u32 ext4_bmap(address_space* mapping, u32 block);
void ext4_set_inode_flags(inode* inode);
// Folds the generic inode's flags back into the ext4 ones.
void ext4_get_inode_flags(ext4_incore_inode* ei);

// Locates the inode's record and reads its table block; with in_mem, a
// block that holds no other inode in use is zeroed rather than read (the
// caller fills the whole record).
int __ext4_get_inode_loc(inode* inode, ext4_inode_loc* loc, bool in_mem);
// The same, with the shortcut unless the record holds extended attributes.
int ext4_get_inode_loc(inode* inode, ext4_inode_loc* loc);
int ext4_getattr(vfsmount* mnt, dentry* d, kstat* stat);

// Extended attributes (name indices of the on-disk entries).
inline constexpr int ext4_xattr_index_user = 1;
inline constexpr int ext4_xattr_index_trusted = 4;
inline constexpr int ext4_xattr_index_system = 7;
extern const xattr_handler* ext4_xattr_handlers[];
// Sets inode_state_xattr from a loaded record.
void ext4_xattr_load_state(inode* inode, const u8* raw);
// The value's size (copied when buffer is given), -ENODATA, -ERANGE, -EIO.
int ext4_xattr_get(inode* inode, int index, const char* name, void* buffer, size_t size);
ssize_t ext4_listxattr(dentry* d, char* buffer, size_t size);
// Sets (value given) or removes (nullptr) one attribute; flags XATTR_CREATE
// or XATTR_REPLACE.
int ext4_xattr_set(inode* inode, int index, const char* name, const void* value, size_t len, int flags);
// The same inside the caller's handle, which has the credits of one change.
int ext4_xattr_set_handle(jbd2_journal_handle* handle, inode* inode, int index, const char* name, const void* value,
                          size_t len, int flags);
// Sets (value given) or removes the inline data attribute in the inode's
// own area, in the caller's record (write access taken, xattr_sem held
// exclusively): -ENOSPC when it does not fit there, -ENODATA when a
// removal finds none.
int ext4_xattr_ibody_inline_set(inode* inode, ext4_inode_loc* loc, const void* value, size_t len);
// The longest value the inline data attribute could have in the inode's
// own area now (0 when none fits). The caller holds xattr_sem.
u32 get_max_inline_xattr_value_size(inode* inode);
// Drops the reference of a dying inode to its attribute block.
void ext4_xattr_delete_inode(inode* inode);
// Grows the inode's extra fields to want bytes, moving in-inode
// attributes into its block when the area lacks room: 0, -1 when no room
// can be made, or an error.
int ext4_expand_extra_isize_ea(inode* inode, u16 want);
// Grows the extra fields of an inode being stored to the volume's wanted
// size when they are smaller; a failure is warned about and not retried.
void ext4_try_expand_extra_isize(inode* inode);

// Inline data: files whose contents live in the inode (inline.cpp, the
// page-cache side in inline_write.cpp).
// xattr_sem held exclusively, and the inode's extra fields left alone
// meanwhile (growing them takes xattr_sem too).
struct ext4_inline_write_lock {
  inode* ino;
  bool had_no_expand;
  explicit ext4_inline_write_lock(inode* i);
  ~ext4_inline_write_lock();
  ext4_inline_write_lock(const ext4_inline_write_lock&) = delete;
  ext4_inline_write_lock& operator=(const ext4_inline_write_lock&) = delete;
};
bool ext4_has_inline_data(inode* inode);
// At inode load: finds the "data" attribute in the loaded record.
void ext4_find_inline_data_nolock(inode* inode, const u8* raw);
u32 ext4_get_inline_size(inode* inode);
// The most bytes the inode could hold inline now (0: none).
u32 ext4_get_max_inline_size(inode* inode);
// Where the inline data attribute's value lies in the loaded record.
u8* ext4_get_inline_xattr_pos(inode* inode, ext4_inode_loc* loc);
// Copies len bytes of the inline data (at most the inline size): the
// bytes copied.
u32 ext4_read_inline_data(inode* inode, void* buffer, u32 len, ext4_inode_loc* loc);
// Writes buffer[pos, pos + len) into the inline storage at pos; the
// caller holds xattr_sem exclusively and write access to the record, and
// writes the record afterwards.
void ext4_write_inline_data(inode* inode, ext4_inode_loc* loc, const void* buffer, u32 pos, u32 len);
// The record's location with write access to its buffer taken.
int ext4_inline_loc_for_write(inode* inode, ext4_inode_loc* loc);
// Under xattr_sem exclusive, in the caller's record: new inline storage of
// len bytes (zeros), or storage grown to len bytes.
int ext4_create_inline_data(inode* inode, ext4_inode_loc* loc, u32 len);
int ext4_update_inline_data(inode* inode, ext4_inode_loc* loc, u32 len);
// Inline storage of at least len bytes for a write: grown when the file
// is inline already, created for a new file without data; -ENOSPC when it
// does not fit or the file may not go inline.
int ext4_prepare_inline_data(inode* inode, u32 len);
// Drops the inline storage: an empty extent tree (or block map) takes its
// place and the attribute goes. The first runs under the caller's
// xattr_sem and record, the second takes them.
int ext4_destroy_inline_data_nolock(inode* inode, ext4_inode_loc* loc);
int ext4_destroy_inline_data(inode* inode);
// Moves the inline contents into block 0 (a directory's as a directory
// block); on failure the inline storage is back. Under xattr_sem
// exclusive, in the caller's handle and record.
int ext4_convert_inline_data_nolock(inode* inode, ext4_inode_loc* loc);
// The same for an attribute needing `needed` bytes of the in-inode area:
// -ENOSPC when dropping the inline data would not free that much.
int ext4_try_to_evict_inline_data(inode* inode, ext4_inode_loc* loc, u32 needed);
// Page 0 read from the inode (the rest of the page zeroed): bytes read or
// an error. The caller holds the page lock and xattr_sem.
int ext4_read_inline_page(inode* inode, page* pg);
// readpage of an inline file; -EAGAIN when it holds no inline data.
int ext4_readpage_inline(inode* inode, page* pg);
// Buffered writes of files that may hold inline data: 1 when the write
// stays in the inode (page 0 handed out locked, to be finished by a write
// end below), 0 when it goes to blocks (the contents moved there first),
// or an error.
int ext4_try_to_write_inline_data(address_space* mapping, inode* inode, s64 pos, u32 len, u32 flags, page** pagep);
int ext4_da_write_inline_data_begin(address_space* mapping, inode* inode, s64 pos, u32 len, u32 flags, page** pagep,
                                    void** fsdata);
// Moves an inline file's contents into a block before a write: 0 or error.
int ext4_convert_inline_data_to_extent(address_space* mapping, inode* inode, u32 flags);
// Stores the written range of page 0 into the inode: the bytes accepted.
// The page stays locked.
int ext4_write_inline_data_end(inode* inode, s64 pos, u32 len, u32 copied, page* pg);
// Finishes an inline write of copied accepted bytes: the size grows, the
// page is unlocked and released, the inode marked dirty. Returns copied.
int ext4_inline_write_done(inode* inode, s64 pos, u32 copied, page* pg);
// Both of the above.
int ext4_da_write_inline_data_end(inode* inode, s64 pos, u32 len, u32 copied, page* pg);
// Stores the first len bytes of page 0 and returns the record's buffer for
// the caller's handle (nullptr on failure).
buffer_head* ext4_journalled_write_inline_data(inode* inode, u32 len, page* pg);
// The private word of a write that stays inline.
inline constexpr unsigned long ext4_inline_write_mark = 2;
int ext4_generic_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata);
int ext4_ordered_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata);
int ext4_writeback_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg,
                             void* fsdata);
void ext4_invalidatepage(page* pg, unsigned long offset);
// Frees a page's buffers unless its data still wait to be journalled
// (dirtied through a mapping in data=journal): 1 when freed.
int ext4_releasepage(page* pg, gfp_t gfp);
// Moves an inline file's contents into a block (0 for other files).
int ext4_convert_inline_data(inode* inode);
// Cuts an inline file's storage to size bytes.
int ext4_inline_data_truncate(inode* inode, s64 size);
// Reports an inline file's data as one extent inside its inode record;
// *has_inline is cleared (and nothing reported) for other files.
int ext4_inline_data_fiemap(inode* inode, fiemap_info* info, bool* has_inline);

// Writes one directory entry: inode, record length, name and file type.
void ext4_put_dirent(u8* de, u32 ino, u32 rec_len, const char* name, u32 len, u8 type);

// Directories kept inside their inode (inline_dir.cpp).
// Makes a new directory an empty inline one under parent: 0, -ENOSPC when
// the volume or the inode cannot keep it inline (the caller gives it a
// block), or another error.
int ext4_try_create_inline_dir(inode* parent, inode* dir);
int ext4_read_inline_dir(file* filp, void* dirent, filldir_t filldir);
// The inode number of name in the inline directory, 0 when absent.
s64 ext4_find_inline_entry(inode* dir, const char* name, u32 len);
// Adds an entry: 1 when it went into the inode, 0 when the directory was
// full and is now one block (the caller adds the name there), or error.
int ext4_try_add_inline_entry(inode* dir, const char* name, u32 len, u32 ino, u8 type);
// Removes an entry: 0, -ENOENT or error.
int ext4_delete_inline_entry(inode* dir, const char* name, u32 len);
// True when the inline directory holds no name (a damaged one counts as
// not empty, with the damage reported).
bool empty_inline_dir(inode* dir);
// The record's buffer of an inline directory (nullptr with *err) and,
// in *parent_de, its parent field: the first 4 bytes of the block map as
// the inode holds it, which the record follows when the directory is
// marked dirty.
buffer_head* ext4_get_first_inline_block(inode* dir, u8** parent_de, int* err);
// Lays the saved inline bytes of a directory out as its block 0 (".",
// "..", then the entries, the last one stretched to the block's end); the
// inline storage is already dropped.
int ext4_inline_dir_to_block(inode* dir, const u8* data, u32 size);
// Stretches the last record of the entries in region[0, old_size) to end
// at new_size; with old_size 0, one empty record spans new_size.
void ext4_update_final_de(u8* region, u32 old_size, u32 new_size);

// Directories.
// File-type codes of directory entries (volumes with incompat_filetype).
enum ext4_file_type : u8 {
  ft_unknown = 0,
  ft_reg_file = 1,
  ft_dir = 2,
  ft_chrdev = 3,
  ft_blkdev = 4,
  ft_fifo = 5,
  ft_sock = 6,
  ft_symlink = 7,
  ft_max = 8,
};
// The file-type byte of a leaf block's checksum tail.
inline constexpr u8 ft_dir_csum = 0xDE;
// The code an entry for an inode of this mode carries (0 without
// incompat_filetype).
u8 ext4_dirent_type_of(super_block* sb, u16 mode);
// The type readdir reports for an entry's code.
u8 ext4_readdir_type(super_block* sb, u8 file_type);
// The last 12 bytes of a leaf block on volumes with metadata checksums:
// to readers of the entries, an unused record with no name.
struct ext4_dir_entry_tail {
  le32_field det_reserved_zero1;  // the record's inode: 0
  le16_field det_rec_len;         // 12
  u8 det_reserved_zero2;          // name length 0
  u8 det_reserved_ft;             // ft_dir_csum
  le32_field det_checksum;
};
static_assert(sizeof(ext4_dir_entry_tail) == 12);
inline ext4_dir_entry_tail* ext4_dirent_tail(u8* block, u32 blocksize) {
  return reinterpret_cast<ext4_dir_entry_tail*>(block + blocksize - sizeof(ext4_dir_entry_tail));
}
inline const ext4_dir_entry_tail* ext4_dirent_tail(const u8* block, u32 blocksize) {
  return reinterpret_cast<const ext4_dir_entry_tail*>(block + blocksize - sizeof(ext4_dir_entry_tail));
}
// Writes a fresh checksum tail (checksum 0) over the last 12 bytes of a
// leaf block.
void initialize_dirent_tail(u8* block, u32 blocksize);
// Reports a directory block that has no room for its checksum.
void warn_no_space_for_csum(inode* dir);
// A directory entry as read from a leaf block.
struct ext4_dir_entry {
  u32 inode;
  u16 rec_len;
  u8 name_len;
  u8 file_type;
  const char* name;
};
ext4_dir_entry ext4_dirent_at(const u8* p);
int __ext4_check_dir_entry(const char* function, u32 line, inode* dir, file* filp, const u8* de, const u8* buf,
                           u32 size, u32 offset, u64 block);
#define ext4_check_dir_entry(dir, filp, de, buf, size, offset, block) \
  ::zelvo::__ext4_check_dir_entry(__func__, __LINE__, (dir), (filp), (de), (buf), (size), (offset), (block))
bool ext4_dirent_csum_verify(inode* dir, const u8* block);
dentry* ext4_lookup(inode* dir, dentry* d, u32 flags);
u32 ext4_dir_leaf_end(inode* dir, const u8* block);
inline constexpr u32 dir_rec_len(u32 name_len) { return (name_len + 8 + 3) & ~3u; }

// Name hashes of indexed directories.
enum dx_hash_version : int {
  dx_hash_legacy = 0,
  dx_hash_half_md4 = 1,
  dx_hash_tea = 2,
  dx_hash_legacy_unsigned = 3,
  dx_hash_half_md4_unsigned = 4,
  dx_hash_tea_unsigned = 5,
};
inline constexpr u32 EXT4_HTREE_EOF_32BIT = 0x7FFFFFFF;
struct dx_hash_info {
  u32 hash;
  u32 minor_hash;
  int hash_version;
  const u32* seed;
};
// Fills hash (even) and minor_hash; -1 with hash 0 for an unknown version.
int ext4fs_dirhash(const char* name, u32 len, dx_hash_info* hinfo);
// Packs the next chunk of a name (len bytes remain in all) into num hash
// input words, its bytes taken as signed or as unsigned chars.
void str2hashbuf_signed(const char* msg, u32 len, u32* buf, int num);
void str2hashbuf_unsigned(const char* msg, u32 len, u32* buf, int num);

// Directory updates shared by linear and indexed directories.
// The internal error of an index found unusable: callers fall back to a
// linear walk of the blocks.
inline constexpr int err_bad_dx_dir = -75000;
void ext4_handle_dirty_dirent_node(inode* dir, buffer_head* bh);
buffer_head* ext4_append(inode* dir, int* err);
// Finds a record in the entries buf[0, size) of bh with room for a name
// of len bytes: 0 with *dest_de set, -ENOSPC, -EEXIST when the name is
// there before such a record, or -EIO for a damaged entry.
int ext4_find_dest_de(inode* dir, buffer_head* bh, u8* buf, u32 size, const char* name, u32 len, u8** dest_de);
// Writes the entry into the record at de, which has room for it: a live
// record keeps the room for its own name and the new entry takes the rest.
void ext4_insert_dentry(u8* de, const char* name, u32 len, u32 ino, u8 type);
// Removes the entry at off of a run of entries in buf: its record joins
// the previous entry's (prev; ~0 when it is the run's first, which is only
// marked unused).
void ext4_generic_delete_entry(u8* buf, u32 off, u32 prev);
// Writes "." (inode) and ".." (parent_ino) at de, both of type directory;
// ".." takes the rest of the block up to a tail of csum_size bytes, or
// just its own 12 bytes with dotdot_real_len. Returns the place after "..".
u8* ext4_init_dot_dotdot(inode* inode, u8* de, u32 blocksize, u32 csum_size, u32 parent_ino, bool dotdot_real_len);
// Adds the entry at place (an entry with room after its name), or where
// the leaf has room: 0, -ENOSPC, -EEXIST or -EIO.
int add_dirent_to_buf(inode* dir, buffer_head* bh, const char* name, u32 len, u32 ino, u8 type, u8* place);
// Searches one leaf for name: 1 (with its offset and the previous entry's,
// ~0 for the first), 0 when absent, -1 for a damaged entry.
int search_dir(inode* dir, buffer_head* bh, const char* name, u32 len, u32* offset, u32* prev);
// Stores an index block (root or node): its checksum, then the buffer
// dirtied.
void ext4_handle_dirty_dx_node(inode* dir, buffer_head* bh);
bool ext4_is_dx_dir(inode* dir);
// Reading a directory in hash order: a directory with an index, or of one
// block on a volume that indexes directories.
bool is_dx_dir(inode* dir);
// Copies the entry de with its hash pair into the open directory's name
// tree; 0 or -ENOMEM.
int ext4_htree_store_dirent(file* dir_file, u32 hash, u32 minor_hash, const u8* de);
// Collects the names of the next hash range from (start_hash,
// start_minor_hash) into the open directory's name tree; the count or an
// error. *next_hash is where the following range starts (0xFFFFFFFF: none).
int ext4_htree_fill_tree(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash);
int ext4_dx_readdir(file* filp, void* dirent, filldir_t filldir);
s64 ext4_dir_llseek(file* f, s64 offset, int whence);
int ext4_release_dir(inode* dir, file* f);
struct htree_dir_info;
void ext4_htree_free_dir_info(htree_dir_info* info);
int ext4_dx_find_entry(inode* dir, const char* name, u32 len, buffer_head** bh, u32* offset, u32* prev);
int ext4_dx_add_entry(inode* dir, const char* name, u32 len, u32 ino, u8 type);
// Turns the full one-block directory (block 0 in bh, consumed) into an
// indexed one and adds the name.
int make_indexed_dir(inode* dir, buffer_head* bh, const char* name, u32 len, u32 ino, u8 type);

// Operation tables.
extern const inode_operations ext4_dir_inode_operations;
extern const file_operations ext4_dir_operations;
extern const inode_operations ext4_file_inode_operations;
extern const file_operations ext4_file_operations;
extern const inode_operations ext4_symlink_inode_operations;
extern const inode_operations ext4_fast_symlink_inode_operations;
extern const inode_operations ext4_special_inode_operations;
extern const address_space_operations ext4_ordered_aops;
extern const address_space_operations ext4_writeback_aops;
extern const address_space_operations ext4_da_aops;
extern const address_space_operations ext4_journalled_aops;
extern const super_operations ext4_sops;
extern const export_operations ext4_export_ops;

// Starts writeback of the file's delayed blocks, if it has any.
int ext4_alloc_da_blocks(inode* inode);
// The inode number of name in dir, 0 when absent, or a negative error.
s64 ext4_find_entry(inode* dir, const char* name, u32 len);
// The block a linear search of dir (nblocks blocks) for name starts at:
// where the last search found its name, as lookups of nearby names come
// in runs; block 0 for "." and "..". The search wraps around to it.
u32 ext4_dir_lookup_first(inode* dir, const char* name, u32 len, u32 nblocks);
// The inode a file handle names: ESTALE for numbers outside the volume's
// inodes and for a generation that is not the inode's.
inode* ext4_nfs_get_inode(super_block* sb, u64 ino, u32 generation);

}  // namespace zelvo
