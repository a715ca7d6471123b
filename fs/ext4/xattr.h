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

// Byte offsets of the fields of one entry, in the in-inode area and in
// attribute blocks alike.
struct ext4_xattr_entry {
  enum : u32 {
    name_len = 0,
    name_index = 1,
    value_offset = 2,
    value_block = 4,
    value_size = 8,
    hash = 12,
    name = 16,
  };
};

// Byte offsets of the fields of an attribute block's header; entries
// start at size.
struct ext4_xattr_block_header {
  enum : u32 {
    magic = 0,
    refcount = 4,
    blocks = 8,
    hash = 12,
    checksum = 16,
    size = 32,
  };
};

// The header of the in-inode area, right behind the inode's extra fields;
// entries start at size.
struct ext4_xattr_inode_header {
  enum : u32 {
    magic = 0,
    size = 4,
  };
};

constexpr u32 entry_len(u32 name_len) { return (name_len + 19) & ~3u; }
constexpr u32 value_pad(u32 size) { return (size + 3) & ~3u; }
inline bool is_last(const u8* e) { return ext4_le32(e) == 0; }
inline u8* next_entry(u8* e) { return e + entry_len(e[ext4_xattr_entry::name_len]); }
inline const u8* next_entry(const u8* e) { return e + entry_len(e[ext4_xattr_entry::name_len]); }
inline u32 value_size(const u8* e) { return ext4_le32(e + ext4_xattr_entry::value_size); }
inline u32 value_offs(const u8* e) { return ext4_le16(e + ext4_xattr_entry::value_offset); }
// An entry whose value lies in the area (rather than nowhere).
inline bool has_value(const u8* e) { return ext4_le32(e + ext4_xattr_entry::value_block) == 0 && value_size(e) != 0; }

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
