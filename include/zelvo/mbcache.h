// A cache of metadata blocks by content key: file systems enter blocks
// that others may share (ext4's attribute blocks, keyed by their hash) and
// look for a block with a given key before writing an identical one. Each
// entry names a block of a device; it is used exclusively (to change the
// block's reference count) or shared (to compare its contents).
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct block_device;

struct mb_cache {
  const char* c_name;
  u32 c_bucket_bits;
  hlist_head* c_block_hash;  // by (device, block)
  hlist_head* c_index_hash;  // by key
  spinlock c_lock;
  waitqueue_head c_wait;     // tasks waiting for an entry to be free
  u32 c_entry_count;
};

struct mb_cache_entry {
  hlist_node e_block_list;
  hlist_node e_index_list;
  mb_cache* e_cache;
  block_device* e_bdev;
  u64 e_block;
  u32 e_key;
  u32 e_refcnt;  // holders, waiters included: freed at 0 once unhashed
  s32 e_used;    // -1 exclusive, else the number of shared users
};

// A cache with two hash tables of 2^bucket_bits buckets; nullptr on failure.
mb_cache* mb_cache_create(const char* name, u32 bucket_bits);
// Frees the cache and every entry (none may be in use).
void mb_cache_destroy(mb_cache* cache);
// Forgets every entry of the device (those in use go at their release).
void mb_cache_shrink(mb_cache* cache, block_device* bdev);
// A free entry held exclusively by the caller; nullptr on failure.
mb_cache_entry* mb_cache_entry_alloc(mb_cache* cache, gfp_t gfp);
// Hashes the caller's entry; -EBUSY when the block is already cached.
int mb_cache_entry_insert(mb_cache_entry* e, block_device* bdev, u64 block, u32 key);
// The block's entry taken exclusively, waiting while others use it;
// nullptr when the block is not cached.
mb_cache_entry* mb_cache_entry_get(mb_cache* cache, block_device* bdev, u64 block);
// Walk the entries with the key on the device, each taken shared (the
// next call releases the previous one): nullptr at the end, or
// ERR_PTR(-EAGAIN) when the walk must start again.
mb_cache_entry* mb_cache_entry_find_first(mb_cache* cache, block_device* bdev, u32 key);
mb_cache_entry* mb_cache_entry_find_next(mb_cache_entry* prev, block_device* bdev, u32 key);
// Ends a use of the entry.
void mb_cache_entry_release(mb_cache_entry* e);
// Unhashes the entry and ends the use.
void mb_cache_entry_free(mb_cache_entry* e);

}  // namespace zelvo
