// Buffer heads: one block held in memory inside a page of the page cache,
// either a block of a block device (metadata read through the device's
// own cache) or a block of a file mapped to the disk through get_block.
// The page operations of block-mapped files are built on them.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct page;
struct inode;
struct file;
struct address_space;
struct block_device;
struct writeback_control;
struct read_descriptor;
struct buffer_head;
struct vm_area_struct;
struct vm_fault;

using bh_end_io_t = void (*)(buffer_head* bh, int uptodate);

// State bits of b_state; 14 and up belong to the buffer's owner.
enum bh_state_bits : u32 {
  BHF_UPTODATE = 0,
  BHF_DIRTY = 1,
  BHF_LOCKED = 2,
  BHF_REQUESTED = 3,
  BHF_PAGE_UPDATE_LOCK = 4,
  BHF_MAPPED = 5,
  BHF_NEW = 6,
  BHF_ASYNC_READ = 7,
  BHF_ASYNC_WRITE = 8,
  BHF_DELAYED = 9,
  BHF_BOUNDARY = 10,
  BHF_WRITE_ERROR = 11,
  BHF_UNWRITTEN = 12,
  BHF_QUIET = 13,
  BHF_PRIVATE_START = 14,
};

struct buffer_head {
  u32 b_state;
  buffer_head* b_next_in_page;  // ring of the page's buffers, by offset
  page* b_page;
  u64 b_blocknr;  // in units of b_size; all ones while unmapped
  u32 b_size;
  u8* b_data;
  block_device* b_bdev;
  bh_end_io_t b_end_io;
  void* b_private;
  list_head b_assoc_link;
  address_space* b_assoc_mapping;
  s32 b_count;
};

// One test, set and clear per state bit, all atomic.
inline bool bh_test(const buffer_head* bh, u32 bit) { return (__atomic_load_n(&bh->b_state, __ATOMIC_RELAXED) >> bit) & 1; }
inline void bh_set(buffer_head* bh, u32 bit) { __atomic_fetch_or(&bh->b_state, 1u << bit, __ATOMIC_RELAXED); }
inline void bh_clear(buffer_head* bh, u32 bit) { __atomic_fetch_and(&bh->b_state, ~(1u << bit), __ATOMIC_RELAXED); }
inline bool bh_test_set(buffer_head* bh, u32 bit) { return (__atomic_fetch_or(&bh->b_state, 1u << bit, __ATOMIC_ACQ_REL) >> bit) & 1; }
inline bool bh_test_clear(buffer_head* bh, u32 bit) { return (__atomic_fetch_and(&bh->b_state, ~(1u << bit), __ATOMIC_ACQ_REL) >> bit) & 1; }

inline bool buffer_uptodate(const buffer_head* bh) { return bh_test(bh, BHF_UPTODATE); }
inline void set_buffer_uptodate(buffer_head* bh) { bh_set(bh, BHF_UPTODATE); }
inline void clear_buffer_uptodate(buffer_head* bh) { bh_clear(bh, BHF_UPTODATE); }
inline bool buffer_dirty(const buffer_head* bh) { return bh_test(bh, BHF_DIRTY); }
inline void clear_buffer_dirty(buffer_head* bh) { bh_clear(bh, BHF_DIRTY); }
inline bool buffer_locked(const buffer_head* bh) { return bh_test(bh, BHF_LOCKED); }
inline bool buffer_mapped(const buffer_head* bh) { return bh_test(bh, BHF_MAPPED); }
inline void set_buffer_mapped(buffer_head* bh) { bh_set(bh, BHF_MAPPED); }
inline void clear_buffer_mapped(buffer_head* bh) { bh_clear(bh, BHF_MAPPED); }
inline bool buffer_new(const buffer_head* bh) { return bh_test(bh, BHF_NEW); }
inline void set_buffer_new(buffer_head* bh) { bh_set(bh, BHF_NEW); }
inline void clear_buffer_new(buffer_head* bh) { bh_clear(bh, BHF_NEW); }
inline bool buffer_delay(const buffer_head* bh) { return bh_test(bh, BHF_DELAYED); }
inline bool buffer_unwritten(const buffer_head* bh) { return bh_test(bh, BHF_UNWRITTEN); }
inline bool buffer_boundary(const buffer_head* bh) { return bh_test(bh, BHF_BOUNDARY); }
inline bool buffer_write_io_error(const buffer_head* bh) { return bh_test(bh, BHF_WRITE_ERROR); }
inline bool buffer_req(const buffer_head* bh) { return bh_test(bh, BHF_REQUESTED); }

inline void map_bh(buffer_head* bh, block_device* bdev, u64 block) {
  bh_set(bh, BHF_MAPPED);
  bh->b_bdev = bdev;
  bh->b_blocknr = block;
}

inline void get_bh(buffer_head* bh) { __atomic_fetch_add(&bh->b_count, 1, __ATOMIC_RELAXED); }
inline void put_bh(buffer_head* bh) { __atomic_fetch_sub(&bh->b_count, 1, __ATOMIC_RELEASE); }
bool page_has_buffers(const page* pg);
buffer_head* page_buffers(page* pg);

// The buffer lock (BHF_LOCKED), a sleeping bit lock.
void __lock_buffer(buffer_head* bh);
void unlock_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);
inline bool trylock_buffer(buffer_head* bh) { return !bh_test_set(bh, BHF_LOCKED); }
inline void lock_buffer(buffer_head* bh) {
  if (!trylock_buffer(bh)) __lock_buffer(bh);
}
inline void wait_on_buffer(buffer_head* bh) {
  if (buffer_locked(bh)) __wait_on_buffer(bh);
}

// Records, pages and lookup.
void buffer_init();
buffer_head* alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head* bh);
void init_buffer(buffer_head* bh, bh_end_io_t end_io, void* priv);
void set_bh_page(buffer_head* bh, page* pg, u32 offset);
buffer_head* alloc_page_buffers(page* pg, u32 size, int retry);
void create_empty_buffers(page* pg, u32 blocksize, u32 bits);
buffer_head* create_page_buffers(page* pg, inode* inode, u32 bits);
void touch_buffer(buffer_head* bh);
buffer_head* __find_get_block(block_device* bdev, u64 block, u32 size);
buffer_head* __getblk(block_device* bdev, u64 block, u32 size);
buffer_head* __bread(block_device* bdev, u64 block, u32 size);
void __breadahead(block_device* bdev, u64 block, u32 size);
int bh_uptodate_or_lock(buffer_head* bh);
int bh_submit_read(buffer_head* bh);
void __brelse(buffer_head* bh);
void __bforget(buffer_head* bh);
inline void brelse(buffer_head* bh) {
  if (bh) __brelse(bh);
}
inline void bforget(buffer_head* bh) {
  if (bh) __bforget(bh);
}
void invalidate_bh_lrus();
// 1 while more buffer heads exist than the start-up limit allows.
extern int buffer_heads_over_limit;
extern u32 max_buffer_heads;

// Frees the buffers of a clean, idle page; 1 when the page has none left.
int try_to_free_buffers(page* pg);

// I/O.
int submit_bh(u32 rw, buffer_head* bh);
void ll_rw_block(u32 rw, int nr, buffer_head* bhs[]);
void end_buffer_read_sync(buffer_head* bh, int uptodate);
void end_buffer_read_nobh(buffer_head* bh, int uptodate);
void end_buffer_write_sync(buffer_head* bh, int uptodate);
void end_buffer_async_read(buffer_head* bh, int uptodate);
void end_buffer_async_write(buffer_head* bh, int uptodate);
void mark_buffer_async_write_endio(buffer_head* bh, bh_end_io_t handler);
void mark_buffer_async_write(buffer_head* bh);
void mark_buffer_dirty(buffer_head* bh);
int __set_page_dirty_buffers(page* pg);
void mark_buffer_dirty_inode(buffer_head* bh, inode* inode);
int sync_mapping_buffers(address_space* mapping);
int inode_has_buffers(inode* inode);
void invalidate_inode_buffers(inode* inode);
int remove_inode_buffers(inode* inode);
void write_dirty_buffer(buffer_head* bh, u32 rw);
int __sync_dirty_buffer(buffer_head* bh, u32 rw);
int sync_dirty_buffer(buffer_head* bh);
void write_boundary_block(block_device* bdev, u64 block, u32 size);
void unmap_underlying_metadata(block_device* bdev, u64 block);
s32 sys_bdflush(s32 func, s32 data);

// Block-mapped pages. get_block maps one file block (and, for a larger
// b_size, the contiguous run after it) to the disk, allocating on create.
using get_block_t = int (*)(inode* inode, u64 iblock, buffer_head* bh_result, int create);
int block_read_full_page(page* pg, get_block_t get_block);
int block_write_full_page(page* pg, get_block_t get_block, writeback_control* wbc);
int block_write_full_page_endio(page* pg, get_block_t get_block, writeback_control* wbc, bh_end_io_t handler);
// Writes a page as one multi-page bio where it can, else by its buffers.
int nobh_writepage(page* pg, get_block_t get_block, writeback_control* wbc);
void block_invalidatepage(page* pg, unsigned long offset);
int block_is_partially_uptodate(page* pg, read_descriptor* desc, unsigned long from);
u64 generic_block_bmap(address_space* mapping, u64 block, get_block_t get_block);

// Buffered writes through block-mapped pages.
int __block_write_begin(page* pg, s64 pos, u32 len, get_block_t get_block);
int block_write_begin(address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, get_block_t get_block);
// As block_write_begin, mapping each contiguous run of a page's unmapped
// buffers with one get_block call: for a get_block that maps as many
// blocks as b_size asks for and reports in b_size how many it mapped.
int block_write_begin_runs(address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep,
                           get_block_t get_block);
void page_zero_new_buffers(page* pg, u32 from, u32 to);
int block_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata);
int generic_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata);
int block_commit_write(page* pg, u32 from, u32 to);
int block_truncate_page(address_space* mapping, s64 from, get_block_t get_block);
// For file systems without holes: *bytes is how far the file has been
// written; everything from there up to pos is first written as zeros.
int cont_write_begin(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata,
                     get_block_t get_block, s64* bytes);
int generic_cont_expand_simple(inode* inode, s64 size);
// Prepares a page for a write through a shared mapping: 0 with the page
// locked, or an error (-EFAULT: truncated meanwhile) with it unlocked.
int __block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t get_block);
// The same under the freeze protection, as VM_FAULT_* bits.
int block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t get_block);
// Writes that leave no buffer heads on pages whose blocks are all mapped.
int nobh_write_begin(address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata,
                     get_block_t get_block);
int nobh_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata);
int nobh_truncate_page(address_space* mapping, s64 from, get_block_t get_block);

// Buffers of the super block's device, in its block size.
struct super_block;
buffer_head* sb_bread(super_block* sb, u64 block);
buffer_head* sb_getblk(super_block* sb, u64 block);
buffer_head* sb_find_get_block(super_block* sb, u64 block);
void sb_breadahead(super_block* sb, u64 block);

}  // namespace zelvo
