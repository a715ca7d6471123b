// The cache of attribute blocks that inodes may share: every block read
// and checked, and every block written, is entered under its block hash,
// so that an update whose result equals a block already on the volume
// takes a reference to it instead of writing another copy.
#include "xattr.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mbcache.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

using namespace ext4_xattr_fmt;

mb_cache* ext4_xattr_cache;

// Entry e of a block of size bytes lies inside it, with its name and value.
bool entry_inside(const u8* block, const u8* e, u32 size) {
  const u8* end = block + size;
  return e + 4 <= end && (is_last(e) || (e + entry_len(e[ext4_xattr_entry::name_len]) + 4 <= end &&
                                          static_cast<u64>(value_offs(e)) + value_size(e) <= size));
}

// Same entries in the same order with the same names and values.
bool entries_equal(const u8* a, const u8* b, u32 size) {
  const u8* ea = a + ext4_xattr_block_header::size;
  const u8* eb = b + ext4_xattr_block_header::size;
  for (;; ea = next_entry(ea), eb = next_entry(eb)) {
    if (!entry_inside(a, ea, size) || !entry_inside(b, eb, size)) return false;
    if (is_last(ea) || is_last(eb)) return is_last(ea) && is_last(eb);
    if (ext4_le32(ea + ext4_xattr_entry::hash) != ext4_le32(eb + ext4_xattr_entry::hash) || ea[ext4_xattr_entry::name_index] != eb[ext4_xattr_entry::name_index] ||
        ea[ext4_xattr_entry::name_len] != eb[ext4_xattr_entry::name_len] || value_size(ea) != value_size(eb) ||
        ext4_le32(ea + ext4_xattr_entry::value_block) || ext4_le32(eb + ext4_xattr_entry::value_block) ||
        memcmp(ea + ext4_xattr_entry::name, eb + ext4_xattr_entry::name, ea[ext4_xattr_entry::name_len]) ||
        memcmp(a + value_offs(ea), b + value_offs(eb), value_size(ea)))
      return false;
  }
}

// The candidate block, read; nullptr when it cannot serve (unreadable, no
// longer an attribute block, or shared by the most inodes already).
buffer_head* read_candidate(inode* inode, u64 block) {
  buffer_head* bh = sb_bread(inode->i_sb, block);
  if (!bh) {
    ext4_error_inode(inode, block, "block %lu read error", static_cast<unsigned long>(block));
    return nullptr;
  }
  const u8* b = bh->b_data;
  if (ext4_le32(b + ext4_xattr_block_header::magic) != xattr_magic || ext4_le32(b + ext4_xattr_block_header::blocks) != 1 ||
      ext4_le32(b + ext4_xattr_block_header::refcount) >= xattr_refcount_max) {
    brelse(bh);
    return nullptr;
  }
  return bh;
}

}  // namespace

int ext4_init_xattr() {
  if (!ext4_xattr_cache) ext4_xattr_cache = mb_cache_create("ext4_xattr", 6);
  return ext4_xattr_cache ? 0 : -ENOMEM;
}

void ext4_exit_xattr() {
  mb_cache_destroy(ext4_xattr_cache);
  ext4_xattr_cache = nullptr;
}

void ext4_xattr_put_super(super_block* sb) {
  if (ext4_xattr_cache) mb_cache_shrink(ext4_xattr_cache, sb->s_bdev);
}

void ext4_xattr_cache_insert(buffer_head* bh) {
  if (!ext4_xattr_cache) return;
  // Not being able to cache only means the block is not shared.
  mb_cache_entry* ce = mb_cache_entry_alloc(ext4_xattr_cache, GFP_NOFS);
  if (!ce) return;
  if (mb_cache_entry_insert(ce, bh->b_bdev, bh->b_blocknr, ext4_le32(bh->b_data + ext4_xattr_block_header::hash)))
    mb_cache_entry_free(ce);
  else
    mb_cache_entry_release(ce);
}

mb_cache_entry* ext4_xattr_cache_get(buffer_head* bh) {
  return ext4_xattr_cache ? mb_cache_entry_get(ext4_xattr_cache, bh->b_bdev, bh->b_blocknr) : nullptr;
}

buffer_head* ext4_xattr_cache_find(inode* inode, const u8* image, u64 skip, mb_cache_entry** ce) {
  u32 hash = ext4_le32(image + ext4_xattr_block_header::hash);
  *ce = nullptr;
  if (!hash || !ext4_xattr_cache) return nullptr;
  block_device* bdev = inode->i_sb->s_bdev;
  mb_cache_entry* e = mb_cache_entry_find_first(ext4_xattr_cache, bdev, hash);
  while (e) {
    if (IS_ERR(e)) {
      if (PTR_ERR(e) != -EAGAIN) return nullptr;
      e = mb_cache_entry_find_first(ext4_xattr_cache, bdev, hash);
      continue;
    }
    if (e->e_block != skip) {
      buffer_head* bh = read_candidate(inode, e->e_block);
      if (bh && entries_equal(image, bh->b_data, static_cast<u32>(bh->b_size))) {
        *ce = e;
        return bh;
      }
      brelse(bh);
    }
    e = mb_cache_entry_find_next(e, bdev, hash);
  }
  return nullptr;
}

}  // namespace zelvo
