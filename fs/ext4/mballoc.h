// The multi-block allocator: per-group summaries and buddy bitmaps kept in
// the page cache of an internal inode, the search for free extents, the
// preallocations that keep files contiguous, and frees that wait for their
// transaction to commit before the space is handed out again.
#pragma once

#include <zelvo/rbtree.h>
#include <zelvo/rcupdate.h>

#include "../jbd2/jbd2.h"
#include "ext4.h"

namespace zelvo {

struct page;
struct kmem_cache;

// Orders 0..b+1 for block sizes up to 4 KiB (b = 12).
inline constexpr u32 mb_max_orders = 14;

// ext4_groupinfo state bits.
inline constexpr u32 group_need_init = 0;
inline constexpr u32 group_was_trimmed = 1;

struct ext4_groupinfo {
  u32 state;
  rb_root pending_free_root;  // ext4_free_data of uncommitted frees, by start
  s32 first_free;
  s32 free_clusters;
  s32 fragments;
  s32 largest_free_order;
  list_head prealloc_list;
  rw_semaphore alloc_sem;
  s32 order_counts[mb_max_orders];
};

inline bool mb_group_test(const ext4_groupinfo* grp, u32 bit) {
  return __atomic_load_n(&grp->state, __ATOMIC_ACQUIRE) & (1u << bit);
}
inline void mb_group_set(ext4_groupinfo* grp, u32 bit) { __atomic_fetch_or(&grp->state, 1u << bit, __ATOMIC_ACQ_REL); }
inline void mb_group_clear(ext4_groupinfo* grp, u32 bit) {
  __atomic_fetch_and(&grp->state, ~(1u << bit), __ATOMIC_ACQ_REL);
}

// A loaded group: its bitmap copy and buddy, pinned until unloaded.
struct ext4_buddy {
  page* buddy_page;
  u8* buddy_data;
  page* bitmap_page;
  u8* bitmap_data;
  ext4_groupinfo* group_info;
  super_block* sb;
  u16 block_bits;
  u32 group;
};

struct ext4_free_extent {
  u32 fe_logical;
  s32 fe_start;
  u32 fe_group;
  s32 fe_len;
};

// A free waiting for the commit of the transaction that made it.
struct ext4_free_data {
  ext4_journal_cb_entry fd_callback;  // on the transaction's callback list
  rb_node fd_tree_node;               // in the group's pending_free_root, by start
  u32 fd_group;
  s32 fd_start;
  s32 fd_count;
  u32 fd_tid;
};

inline constexpr u16 pa_kind_inode = 0;
inline constexpr u16 pa_kind_group = 1;

// Where a record being released is held: on a discard's private list
// while the discard collects it, then queued for freeing once no
// lock-free list walker can still be standing on it.
union ext4_pa_deferred {
  list_head collected;
  rcu_head rcu;
};

// Space kept for a file beyond what it asked for. i_preallocs and the
// locality-group lists are walked under RCU without their locks.
struct ext4_prealloc_space {
  list_head pa_inode_link;  // in the inode's i_preallocs or a locality-group list
  list_head pa_group_link;  // in the group's prealloc_list
  ext4_pa_deferred pa_deferred;
  spinlock pa_lock;
  s32 pa_refcount;
  u32 pa_deleted;
  u64 pa_physical;
  u32 pa_logical;
  s32 pa_len;
  s32 pa_free;
  u16 pa_kind;
  spinlock* pa_owner_lock;
  inode* pa_inode;
};

// Allocation flags.
inline constexpr u32 mb_hint_merge = 0x1;
inline constexpr u32 mb_hint_first = 0x8;
inline constexpr u32 mb_hint_data = 0x20;
inline constexpr u32 mb_hint_noprealloc = 0x40;
inline constexpr u32 mb_hint_group_alloc = 0x80;
inline constexpr u32 mb_hint_goal_only = 0x100;
inline constexpr u32 mb_hint_try_goal = 0x200;
inline constexpr u32 mb_delalloc_reserved = 0x400;
inline constexpr u32 mb_stream_alloc = 0x800;
inline constexpr u32 mb_use_root_blocks = 0x1000;

// Lists of a locality group: a group preallocation with f free clusters
// sits in list min(floor(log2 f), 9), ordered by free clusters.
inline constexpr u32 prealloc_table_size = 10;

// The small files written on one CPU share its locality group: their data
// is handed out from the front of common preallocations, which packs them
// together.
struct ext4_locality_group {
  mutex lg_mutex;  // held for the whole of an allocation through the group
  list_head lg_prealloc_lists[prealloc_table_size];
  spinlock lg_prealloc_lock;
};

struct ext4_alloc_request {
  inode* inode;
  u32 len;  // clusters: wanted in, allocated out
  u32 logical;
  u32 left_logical;
  u32 right_logical;
  u64 goal;
  u64 left_physical;
  u64 right_physical;
  u32 flags;
};

enum ac_status : u8 { ac_status_continue = 1, ac_status_found = 2, ac_status_break = 3 };

struct ext4_allocation_context {
  inode* inode;
  super_block* sb;
  ext4_free_extent requested;
  ext4_free_extent goal;
  ext4_free_extent best;
  ext4_free_extent allocated;
  u16 groups_scanned;
  u16 extents_found;
  u16 split_len;
  u16 split_order;
  u16 flags;
  u8 status;
  u8 criterion;
  u8 request_order;
  u8 operation;
  page* bitmap_page;
  page* buddy_page;
  ext4_prealloc_space* pa;
  ext4_locality_group* locality_group;
};

// ---- Bits of on-disk bitmaps, bitmap copies and buddy orders ----

inline bool mb_test_bit(u32 bit, const u8* map) { return (map[bit >> 3] >> (bit & 7)) & 1; }
inline void mb_set_bit(u32 bit, u8* map) { map[bit >> 3] = static_cast<u8>(map[bit >> 3] | (1u << (bit & 7))); }
inline void mb_clear_bit(u32 bit, u8* map) { map[bit >> 3] = static_cast<u8>(map[bit >> 3] & ~(1u << (bit & 7))); }
// The first bit at or after from (below max) that is clear, or set; max
// when there is none.
u32 mb_find_next_zero_bit(const u8* map, u32 max, u32 from);
u32 mb_find_next_bit(const u8* map, u32 max, u32 from);
void ext4_set_bits(u8* map, u32 first, u32 count);
void mb_clear_bits(u8* map, u32 first, u32 count);

// ---- Record caches (mballoc_caches.cpp) ----

// Group records: one cache per block size from 1 KiB to 128 KiB.
inline constexpr u32 ext4_groupinfo_cache_count = 8;
extern kmem_cache* ext4_pspace_cachep;
extern kmem_cache* ext4_ac_cachep;
extern kmem_cache* ext4_free_data_cachep;
extern kmem_cache* ext4_groupinfo_caches[ext4_groupinfo_cache_count];
extern const char* const ext4_groupinfo_slab_names[ext4_groupinfo_cache_count];
int ext4_init_mballoc();
void ext4_exit_mballoc();
// The group-record cache of a block size (log2), made on first use.
int ext4_groupinfo_create_slab(u32 blocksize_bits);
void ext4_groupinfo_destroy_slabs();
kmem_cache* ext4_groupinfo_cache(super_block* sb);

// ---- Groups, buddy cache (mballoc_buddy.cpp) ----

int ext4_mb_init(super_block* sb);
// The record of a group, made at mount or when a resize adds the group;
// growing the table of records first for a resize.
int ext4_mb_add_groupinfo(super_block* sb, u32 group, const u8* gd);
int ext4_mb_alloc_groupinfo(super_block* sb, u32 ngroups);
void ext4_mb_release(super_block* sb);
ext4_groupinfo* ext4_get_group_info(super_block* sb, u32 group);
void ext4_lock_group(super_block* sb, u32 group);
void ext4_unlock_group(super_block* sb, u32 group);
__attribute__((format(printf, 5, 6))) void __ext4_grp_locked_error(const char* function, u32 line, super_block* sb,
                                                                    u32 group, const char* fmt, ...);
#define ext4_grp_locked_error(sb, group, ...) \
  ::zelvo::__ext4_grp_locked_error(__func__, __LINE__, (sb), (group), __VA_ARGS__)
u32 ext4_group_clusters(super_block* sb, u32 group);
u64 ext4_group_first_block(super_block* sb, u32 group);
int ext4_mb_init_group(super_block* sb, u32 group);
int ext4_mb_load_buddy(super_block* sb, u32 group, ext4_buddy* e4b);
void ext4_mb_unload_buddy(ext4_buddy* e4b);
void ext4_mb_generate_buddy(super_block* sb, u8* buddy, u8* bitmap, u32 group);

// ---- Operations on a loaded buddy (group lock held) ----

u8* mb_find_buddy(ext4_buddy* e4b, int order, u32* max);
int mb_find_order_for_block(ext4_buddy* e4b, u32 block);
int mb_find_extent(ext4_buddy* e4b, u32 block, s32 needed, ext4_free_extent* ex);
u32 mb_mark_used(ext4_buddy* e4b, ext4_free_extent* ex);
void mb_free_blocks(inode* inode, ext4_buddy* e4b, u32 first, s32 count);

// ---- Allocation (mballoc.cpp) and preallocation (mballoc_prealloc.cpp) ----

// The first block of an extent inside its group.
inline u64 ext4_grp_offs_to_block(super_block* sb, const ext4_free_extent* ex) {
  return ext4_group_first_block(sb, ex->fe_group) + (static_cast<u64>(ex->fe_start) << EXT4_SB(sb)->s_cluster_bits);
}

u64 ext4_mb_new_blocks(ext4_alloc_request* ar, int* err);
void ext4_mb_initialize_context(ext4_allocation_context* ac, ext4_alloc_request* ar);
// Writes the found extent into the on-disk bitmap and descriptor; -EAGAIN
// when the extent had to be refused and another search is needed.
int ext4_mb_mark_diskspace_used(ext4_allocation_context* ac);
// Drops what the context holds, unlocks its locality group and counts the
// request in the statistics.
void ext4_mb_release_context(ext4_allocation_context* ac);
int ext4_mb_use_preallocated(ext4_allocation_context* ac);
void ext4_mb_new_inode_pa(ext4_allocation_context* ac);
void ext4_mb_put_pa(ext4_allocation_context* ac);
void ext4_mb_normalize_request(ext4_allocation_context* ac, ext4_alloc_request* ar);
void ext4_mb_generate_from_pa(super_block* sb, u8* bitmap, u32 group);
void ext4_mb_generate_from_pending(super_block* sb, u8* bitmap, u32 group);
// Frees waiting for their transaction: queued with the group lock held,
// applied to the buddy by the commit callback.
void ext4_mb_free_metadata(jbd2_journal_handle* h, ext4_buddy* e4b, ext4_free_data* fd);
void ext4_free_data_callback(super_block* sb, ext4_journal_cb_entry* jce, int error);
// The first pending free of a group (in cluster order) that ends after
// cluster, and the one after a given one; null past the last. Group lock
// held.
ext4_free_data* ext4_mb_first_pending_free_after(ext4_groupinfo* grp, u32 cluster);
ext4_free_data* ext4_mb_next_pending_free(ext4_free_data* fd);
u32 ext4_mb_discard_group_preallocations(super_block* sb, u32 group, s32 needed);
// Unlinks a released record from its owner's list and frees it after a
// grace period (ext4_mb_pa_callback).
void ext4_mb_forget_pa(ext4_prealloc_space* pa);
void ext4_mb_pa_callback(rcu_head* head);
void ext4_mb_use_inode_pa(ext4_allocation_context* ac, ext4_prealloc_space* pa);
void ext4_mb_release_inode_pa(ext4_buddy* e4b, const u8* disk_bitmap, ext4_prealloc_space* pa);
void ext4_mb_release_group_pa(ext4_buddy* e4b, ext4_prealloc_space* pa);

// ---- Group scan (mballoc_scan.cpp) ----

// Finds one free extent for the context's goal and marks it used in the
// buddy; the outcome is in ac->status. Errors come from loading buddies.
int ext4_mb_regular_allocator(ext4_allocation_context* ac);
// These two load the group into the given handle and unload it again.
int ext4_mb_find_by_goal(ext4_allocation_context* ac, ext4_buddy* e4b);
int ext4_mb_try_best_found(ext4_allocation_context* ac, ext4_buddy* e4b);
bool ext4_mb_good_group(ext4_allocation_context* ac, u32 group, int cr);
// Scans of a loaded group, its lock held.
void ext4_mb_simple_scan_group(ext4_allocation_context* ac, ext4_buddy* e4b);
void ext4_mb_scan_aligned(ext4_allocation_context* ac, ext4_buddy* e4b);
void ext4_mb_complex_scan_group(ext4_allocation_context* ac, ext4_buddy* e4b);
void ext4_mb_check_limits(ext4_allocation_context* ac, ext4_buddy* e4b, bool finish_group);
void ext4_mb_use_best_found(ext4_allocation_context* ac, ext4_buddy* e4b);

// ---- Discard and trim (mballoc_trim.cpp) ----

// A trim request: byte offset and length on the volume (the length
// becomes the bytes discarded) and the shortest free run worth discarding.
struct ext4_trim_range {
  u64 start;
  u64 len;
  u64 minlen;
};

// Discards clusters [cluster, cluster+count) of a group on the device.
int ext4_issue_discard(super_block* sb, u32 group, u32 cluster, u32 count);
int ext4_trim_fs(super_block* sb, ext4_trim_range* range);

// /proc/fs/ext4/<device>/mb_groups (mballoc_proc.cpp).
void ext4_mb_proc_init(super_block* sb);
void ext4_mb_proc_release(super_block* sb);

// ---- Locality groups (mballoc_group_pa.cpp) ----

int ext4_mb_init_locality_groups(super_block* sb);
void ext4_mb_release_locality_groups(super_block* sb);
// Routes a small data request through this CPU's locality group (taking
// its mutex until ext4_mb_put_locality_group).
void ext4_mb_group_or_file(ext4_allocation_context* ac);
void ext4_mb_put_locality_group(ext4_allocation_context* ac);
int ext4_mb_use_group_pa(ext4_allocation_context* ac);
void ext4_mb_new_group_pa(ext4_allocation_context* ac);
// At context release: moves a group preallocation past what was handed
// out and files it under its new size.
void ext4_mb_advance_group_pa(ext4_allocation_context* ac);
void ext4_mb_discard_lg_preallocations(super_block* sb, ext4_locality_group* lg, u32 order, u32 total);

}  // namespace zelvo
