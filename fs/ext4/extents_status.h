// The extent status cache: per inode, what is known of its logical blocks
// (written, unwritten, delayed or hole ranges), kept in a red-black tree.
// Delayed entries are the only record of data not yet given blocks and
// are never reclaimed; the others are a cache a per-volume shrinker frees.
#pragma once

#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/types.h>

namespace zelvo {

struct inode;
struct super_block;
struct shrinker;
struct shrink_control;

// One cached range. es_pblock carries the status in bits 60-63 and the
// first physical block in bits 0-59.
struct ext4_extent_status {
  rb_node rb_node;  // ordered by es_lblock
  u32 es_lblock;
  u32 es_len;  // never 0 in a tree
  u64 es_pblock;
};

struct ext4_es_tree {
  rb_root root;
  // The entry last inserted, merged into or found as delayed: a lookup
  // hint, or null.
  ext4_extent_status* es_recent;
};

inline constexpr u64 es_status_written = 1ull << 63;
inline constexpr u64 es_status_unwritten = 1ull << 62;
inline constexpr u64 es_status_delayed = 1ull << 61;
inline constexpr u64 es_status_hole = 1ull << 60;
inline constexpr u64 es_status_mask = 0xFull << 60;
inline constexpr u64 es_pblock_mask = ~es_status_mask;

inline u64 ext4_es_status(const ext4_extent_status* es) { return es->es_pblock & es_status_mask; }
inline u64 ext4_es_pblock(const ext4_extent_status* es) { return es->es_pblock & es_pblock_mask; }
inline bool ext4_es_is_written(const ext4_extent_status* es) { return es->es_pblock & es_status_written; }
inline bool ext4_es_is_unwritten(const ext4_extent_status* es) { return es->es_pblock & es_status_unwritten; }
// Written or unwritten entries may also carry the delayed bit; they count
// as delayed then.
inline bool ext4_es_is_delayed(const ext4_extent_status* es) { return es->es_pblock & es_status_delayed; }
inline bool ext4_es_is_hole(const ext4_extent_status* es) { return es->es_pblock & es_status_hole; }
inline void ext4_es_store_status(ext4_extent_status* es, u64 status) {
  es->es_pblock = (es->es_pblock & es_pblock_mask) | (status & es_status_mask);
}
inline void ext4_es_store_pblock(ext4_extent_status* es, u64 pblock) {
  es->es_pblock = (es->es_pblock & es_status_mask) | (pblock & es_pblock_mask);
}

int ext4_init_es();
void ext4_exit_es();
void ext4_es_init_tree(ext4_es_tree* tree);

// Replaces whatever is known of [lblk, lblk + len - 1] by one entry.
int ext4_es_insert_extent(inode* inode, u32 lblk, u32 len, u64 pblk, u64 status);
// Forgets [lblk, lblk + len - 1].
int ext4_es_remove_extent(inode* inode, u32 lblk, u32 len);
// 1 with *es filled when an entry covers lblk, else 0 with *es zeroed.
int ext4_es_lookup_extent(inode* inode, u32 lblk, ext4_extent_status* es);
// *es = the first delayed entry covering lblk or lying after it; length 0
// when there is none.
void ext4_es_find_delayed_extent(inode* inode, u32 lblk, ext4_extent_status* es);
// Records an on-disk extent (12 bytes) whose blocks were zeroed as written.
int ext4_es_zeroout(inode* inode, const u8* extent);

void ext4_es_lru_add(inode* inode);
void ext4_es_lru_del(inode* inode);
void ext4_es_register_shrinker(super_block* sb);
void ext4_es_unregister_shrinker(super_block* sb);
int ext4_es_shrink(shrinker* s, shrink_control* sc);

}  // namespace zelvo
