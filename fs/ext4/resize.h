// Growing a mounted volume: filling up the last group, adding one group
// whose layout the caller gives, or growing to a block count with groups
// laid out here (resize*.cpp). The file control requests (resize_ioctl.cpp)
// bracket each request with ext4_resize_begin and ext4_resize_end.
#pragma once

#include "../jbd2/jbd2.h"
#include "ext4.h"

namespace zelvo {

// The group record of the add-one-group request (40 bytes, as user
// programs pass it).
struct group_add_request {
  u32 group;
  u32 pad;
  u64 block_bitmap;
  u64 inode_bitmap;
  u64 inode_table;
  u32 blocks_count;
  u16 reserved_blocks;
  u16 unused;
};
static_assert(sizeof(group_add_request) == 40, "the group record user programs pass");
static_assert(__builtin_offsetof(group_add_request, block_bitmap) == 8, "the group record user programs pass");
static_assert(__builtin_offsetof(group_add_request, blocks_count) == 32, "the group record user programs pass");

// One group to add, as laid out here or by the caller.
struct resize_group_data {
  u32 group;
  u64 block_bitmap;
  u64 inode_bitmap;
  u64 inode_table;
  u32 blocks_count;
  u16 reserved_blocks;
  u16 unused;
  s32 free_blocks_count;  // always computed, never taken from the caller
};

// Consecutive new groups added in one transaction (at most a flex group).
struct resize_flex_batch {
  resize_group_data* groups;
  u16* bg_flags;
  u32 count;
};

inline constexpr u32 resize_in_progress = 0;  // bit of ext4_sb_info::resize_flags
inline constexpr int resize_handle = 7;  // handle type of resize updates
// Credits of a resize handle: a batch of groups dirties their bitmaps,
// descriptors and backups, so it takes what one transaction can hold.
inline int resize_credits(super_block* sb) { return ext4_credits_within_journal(sb, 0x7FFFFFFF); }
inline constexpr u32 resize_ino = 7;     // the inode owning the descriptor reserve
inline constexpr u32 resize_dind_slot = 13;  // its double-indirect block-map word

// Descriptor blocks kept in reserve after the classic table.
inline u32 ext4_reserved_gdt(super_block* sb) { return ext4_le16(EXT4_SB(sb)->s_disk_super + s_reserved_gdt_blocks); }

int ext4_resize_begin(super_block* sb);
void ext4_resize_end(super_block* sb);
int ext4_group_add(super_block* sb, group_add_request* input);
int ext4_group_extend(super_block* sb, u8* es, u64 n_blocks_count);
int ext4_resize_fs(super_block* sb, u64 n_blocks_count);
int ext4_group_extend_no_check(super_block* sb, u64 o_blocks_count, u64 add);

// Batches (resize_batch.cpp).
int ext4_flex_group_add(super_block* sb, inode* resize_inode, resize_flex_batch* batch);
void update_backups(super_block* sb, u64 blk_off, const u8* data, u32 size, bool meta_bg);

// Superblock counts (both halves when the volume has 64-bit counts).
void ext4_set_blocks_count(super_block* sb, u64 n);
u64 ext4_reserved_count(super_block* sb);
void ext4_set_reserved_count(super_block* sb, u64 n);

// Geometry shared by the two files.
// The next backup group in ascending order; *three, *five and *seven hold
// the walk's state (start at 1, 5, 7).
u32 ext4_list_backups(super_block* sb, u32* three, u32* five, u32* seven);
// Descriptor blocks a group holds (copies included).
u32 ext4_bg_num_gdb(super_block* sb, u32 group);
// Blocks at the start of a group for its superblock copy, its descriptor
// blocks and their reserve.
u32 ext4_group_overhead_blocks(super_block* sb, u32 group);
// Checks the copy list of a primary reserved descriptor block against the
// backup groups below end_group: their count, or -EINVAL / -EFBIG.
int verify_reserved_gdb(super_block* sb, u32 end_group, buffer_head* primary);
// Frees a run of new blocks at the end of the last group into its bitmap,
// descriptor and counters.
int ext4_group_add_blocks(jbd2_journal_handle* handle, super_block* sb, u64 block, u64 count);
// The requests of ioctl.cpp: the three resize commands.
s32 ext4_resize_ioctl(file* f, u32 cmd, u32 arg);
inline constexpr u32 ioc_group_extend = 0x80046607;
inline constexpr u32 ioc_group_add = 0x80286608;
inline constexpr u32 ioc_resize_fs = 0x80086610;

}  // namespace zelvo
