// The on-disk layout of extended attributes (entries of the in-inode area
// and of attribute blocks, the block header) and the cache through which
// inodes with equal attribute sets share one block.
#pragma once

#include "ext4.h"

namespace zelvo {

struct mb_cache_entry;

namespace ext4_xattr_fmt {

inline constexpr u32 xattr_magic = 0xEA020000;
// A block is shared by at most this many inodes.
inline constexpr u32 xattr_refcount_max = 1024;

// Entry fields.
enum : u32 {
  e_name_len = 0,
  e_name_index = 1,
  e_value_offs = 2,
  e_value_block = 4,
  e_value_size = 8,
  e_hash = 12,
  e_name = 16,
};

// Block header fields.
enum : u32 {
  h_magic = 0,
  h_refcount = 4,
  h_blocks = 8,
  h_hash = 12,
  h_checksum = 16,
  h_size = 32,
};

constexpr u32 entry_len(u32 name_len) { return (name_len + 19) & ~3u; }
constexpr u32 value_pad(u32 size) { return (size + 3) & ~3u; }
inline bool is_last(const u8* e) { return ext4_le32(e) == 0; }
inline u8* next_entry(u8* e) { return e + entry_len(e[e_name_len]); }
inline const u8* next_entry(const u8* e) { return e + entry_len(e[e_name_len]); }
inline u32 value_size(const u8* e) { return ext4_le32(e + e_value_size); }
inline u32 value_offs(const u8* e) { return ext4_le16(e + e_value_offs); }
// An entry whose value lies in the area (rather than nowhere).
inline bool has_value(const u8* e) { return ext4_le32(e + e_value_block) == 0 && value_size(e) != 0; }

}  // namespace ext4_xattr_fmt

// The shared-block cache (xattr_cache.cpp): one for all volumes, keyed by
// the block hash.
int ext4_init_xattr();
void ext4_exit_xattr();
// Forgets the cached blocks of a volume being unmounted.
void ext4_xattr_put_super(super_block* sb);
// Offers a checked attribute block for sharing.
void ext4_xattr_cache_insert(buffer_head* bh);
// The cache entry of the block, taken exclusively (its reference count
// is about to be read or changed); nullptr when it is not cached.
mb_cache_entry* ext4_xattr_cache_get(buffer_head* bh);
// A cached block of the volume other than skip holding exactly the
// entries and values of image and shared by fewer than the most inodes;
// its entry stays taken (shared) in *ce until the caller releases it.
buffer_head* ext4_xattr_cache_find(inode* inode, const u8* image, u64 skip, mb_cache_entry** ce);

}  // namespace zelvo
