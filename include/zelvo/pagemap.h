// The page cache: each file's pages in a radix tree of its address_space,
// the page lock and the waits on page bits, lookup, insertion and removal,
// the reads through a filler, the pages for writing and the writeback of a
// byte range.
#pragma once

#include <zelvo/address_space.h>
#include <zelvo/mm.h>

namespace zelvo {

struct waitqueue_head;
struct waitqueue_entry;
struct vm_area_struct;
struct vm_fault;
struct vm_operations_struct;
struct kiocb;
struct iovec;
struct file;
struct dentry;
struct nameidata;

inline constexpr u32 PAGE_CACHE_SHIFT = PAGE_SHIFT;
inline constexpr u32 PAGE_CACHE_SIZE = PAGE_SIZE;
inline constexpr u32 PAGE_CACHE_MASK = PAGE_MASK;

// ---- Page states -------------------------------------------------------------

inline bool PageLocked(const page* pg) { return test_page_flag(pg, PG_locked); }
inline bool PageUptodate(const page* pg) {
  bool r = test_page_flag(pg, PG_uptodate);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);  // the data before the flag
  return r;
}
inline void SetPageUptodate(page* pg) {
  __atomic_thread_fence(__ATOMIC_RELEASE);
  set_page_flag(pg, PG_uptodate);
}
inline void ClearPageUptodate(page* pg) { clear_page_flag(pg, PG_uptodate); }
inline bool PageDirty(const page* pg) { return test_page_flag(pg, PG_dirty); }
inline bool PageWriteback(const page* pg) { return test_page_flag(pg, PG_writeback); }
inline bool PageError(const page* pg) { return test_page_flag(pg, PG_error); }
inline void SetPageError(page* pg) { set_page_flag(pg, PG_error); }
inline void ClearPageError(page* pg) { clear_page_flag(pg, PG_error); }
inline bool PagePrivate(const page* pg) { return test_page_flag(pg, PG_private); }
inline bool page_has_private(const page* pg) {
  return pg->flags & ((1u << PG_private) | (1u << PG_private_2));
}
inline bool PageSwapBacked(const page* pg) { return test_page_flag(pg, PG_swapbacked); }
inline bool PageReclaim(const page* pg) { return test_page_flag(pg, PG_reclaim); }
// The readahead mark shares the reclaim bit: it counts only while the page
// is not under writeback.
inline bool PageReadahead(const page* pg) {
  return (pg->flags & ((1u << PG_reclaim) | (1u << PG_writeback))) == (1u << PG_reclaim);
}
inline void SetPageReadahead(page* pg) { set_page_flag(pg, PG_reclaim); }
inline void ClearPageReadahead(page* pg) { clear_page_flag(pg, PG_reclaim); }
inline bool TestSetPageDirty(page* pg) {
  return __atomic_fetch_or(&pg->flags, 1u << PG_dirty, __ATOMIC_RELAXED) & (1u << PG_dirty);
}
inline bool TestClearPageDirty(page* pg) {
  return __atomic_fetch_and(&pg->flags, ~(1u << PG_dirty), __ATOMIC_RELAXED) & (1u << PG_dirty);
}
inline address_space* page_mapping_cache(const page* pg) {
  uintptr_t m = reinterpret_cast<uintptr_t>(pg->mapping);
  return (m & 1) ? nullptr : reinterpret_cast<address_space*>(m);
}
inline void page_cache_get(page* pg) { get_page(pg); }
inline void page_cache_release(page* pg) { put_page(pg); }

// Writes the page's data cache lines back, for user mappings that may see
// the page under another colour.
void flush_dcache_page(page* pg);

// Radix-tree tags of the page cache.
inline constexpr u32 PAGECACHE_TAG_DIRTY = 0;
inline constexpr u32 PAGECACHE_TAG_WRITEBACK = 1;
inline constexpr u32 PAGECACHE_TAG_TOWRITE = 2;

// Flags of write_begin.
inline constexpr u32 AOP_FLAG_UNINTERRUPTIBLE = 0x1;
inline constexpr u32 AOP_FLAG_CONT_EXPAND = 0x2;
inline constexpr u32 AOP_FLAG_NOFS = 0x4;
// Results of readpage and writepage.
inline constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;
inline constexpr int AOP_TRUNCATED_PAGE = 0x80001;

// ---- The page lock and waits -------------------------------------------------------

// Takes the lock without waiting: true when it was free.
inline bool trylock_page(page* pg) {
  return !(__atomic_fetch_or(&pg->flags, 1u << PG_locked, __ATOMIC_ACQUIRE) & (1u << PG_locked));
}

// The wait queue of a page's bits.
waitqueue_head* page_waitqueue(page* pg);
// Waits (uninterruptibly) until the lock is free and takes it.
void __lock_page(page* pg);
// The same in the killable state: 0, or -EINTR when a fatal signal ended
// the wait.
int __lock_page_killable(page* pg);
inline void lock_page(page* pg) {
  if (!trylock_page(pg)) __lock_page(pg);
}
inline int lock_page_killable(page* pg) { return trylock_page(pg) ? 0 : __lock_page_killable(pg); }
// Releases the lock and wakes a waiter.
void unlock_page(page* pg);
// For the fault path: 1 with the page locked, or 0 when the fault must be
// retried (mmap_sem may have been released then, by the fault flags).
int __lock_page_or_retry(page* pg, mm_struct* mm, u32 fault_flags);
inline int lock_page_or_retry(page* pg, mm_struct* mm, u32 fault_flags) {
  return trylock_page(pg) || __lock_page_or_retry(pg, mm, fault_flags);
}

// Waits until bit of the page's flags is clear.
void wait_on_page_bit(page* pg, int bit);
int wait_on_page_bit_killable(page* pg, int bit);
inline void wait_on_page_locked(page* pg) {
  if (PageLocked(pg)) wait_on_page_bit(pg, PG_locked);
}
inline void wait_on_page_writeback(page* pg) {
  if (PageWriteback(pg)) wait_on_page_bit(pg, PG_writeback);
}
// Ends the writeback of a page and wakes its waiters.
void end_page_writeback(page* pg);
void add_page_wait_queue(page* pg, waitqueue_entry* waiter);

// ---- Lookup, insertion and removal ------------------------------------------------

page* find_get_page(address_space* mapping, u32 index);
page* find_lock_page(address_space* mapping, u32 index);
page* find_or_create_page(address_space* mapping, u32 index, gfp_t gfp_mask);
u32 find_get_pages(address_space* mapping, u32 start, u32 nr_pages, page** pages);
u32 find_get_pages_contig(address_space* mapping, u32 index, u32 nr_pages, page** pages);
u32 find_get_pages_tag(address_space* mapping, u32* index, u32 tag, u32 nr_pages, page** pages);
bool mapping_tagged(address_space* mapping, u32 tag);

int add_to_page_cache_locked(page* pg, address_space* mapping, u32 index, gfp_t gfp_mask);
int add_to_page_cache_lru(page* pg, address_space* mapping, u32 index, gfp_t gfp_mask);
void __delete_from_page_cache(page* pg);
void delete_from_page_cache(page* pg);
int replace_page_cache_page(page* old, page* fresh, gfp_t gfp_mask);
int try_to_release_page(page* pg, gfp_t gfp_mask);
// Removes a locked, clean page that only its cache and the caller hold;
// 1 if it did (the reclaimers' removal).
int remove_mapping(address_space* mapping, page* pg);

// ---- Reading through a filler, pages for writing -------------------------------

using filler_t = int (*)(void* data, page* pg);
page* read_cache_page_async(address_space* mapping, u32 index, filler_t filler, void* data);
page* read_cache_page(address_space* mapping, u32 index, filler_t filler, void* data);
page* read_cache_page_gfp(address_space* mapping, u32 index, gfp_t gfp);
// The page read through the mapping's readpage, or an error pointer.
page* read_mapping_page(address_space* mapping, u32 index, file* f);

page* grab_cache_page_write_begin(address_space* mapping, u32 index, u32 flags);
page* grab_cache_page_nowait(address_space* mapping, u32 index);
int pagecache_write_begin(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep,
                          void** fsdata);
int pagecache_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata);

// ---- Writeback of a byte range ------------------------------------------------------

int __filemap_fdatawrite_range(address_space* mapping, s64 start, s64 end, int sync_mode);
int filemap_fdatawrite(address_space* mapping);
int filemap_flush(address_space* mapping);
int filemap_fdatawrite_range(address_space* mapping, s64 start, s64 end);
int filemap_fdatawait_range(address_space* mapping, s64 start, s64 end);
int filemap_fdatawait(address_space* mapping);
int filemap_write_and_wait(address_space* mapping);
int filemap_write_and_wait_range(address_space* mapping, s64 start, s64 end);

// ---- File reads, writes and mappings through the cache ---------------------------

// An iterator over a user iovec: the current segment, the segments left
// (the current one included), the bytes of it already used and the bytes
// left in all.
struct iov_iter {
  const iovec* iov;
  unsigned long nr_segs;
  size_t iov_offset;
  size_t count;
};
void iov_iter_advance(iov_iter* i, size_t bytes);
size_t iov_iter_single_seg_count(const iov_iter* i);
int iov_iter_fault_in_readable(iov_iter* i, size_t bytes);
size_t iov_iter_copy_from_user_atomic(page* pg, iov_iter* i, unsigned long offset, size_t bytes);
size_t iov_iter_copy_from_user(page* pg, iov_iter* i, unsigned long offset, size_t bytes);
size_t __iovec_copy_from_user_inatomic(char* vaddr, const iovec* iov, size_t base, size_t bytes);
inline void iov_iter_init(iov_iter* i, const iovec* iov, unsigned long nr_segs, size_t count, size_t written) {
  i->iov = iov;
  i->nr_segs = nr_segs;
  i->iov_offset = 0;
  i->count = count + written;
  iov_iter_advance(i, written);
}
int file_remove_suid(file* f);

// One segment of a buffered read.
struct read_descriptor {
  size_t written;
  size_t count;
  u32 buf;  // user address
  int error;
};
using read_actor_t = int (*)(read_descriptor* desc, page* pg, unsigned long offset, unsigned long size);
int file_read_actor(read_descriptor* desc, page* pg, unsigned long offset, unsigned long size);

int generic_segment_checks(const iovec* iov, unsigned long* nr_segs, size_t* count, int access_flags);
int generic_write_checks(file* f, s64* pos, size_t* count, int isblk);
ssize_t generic_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos);
ssize_t __generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64* ppos);
ssize_t generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos);
ssize_t generic_file_buffered_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos, s64* ppos,
                                    size_t count, ssize_t written);
ssize_t generic_file_direct_write(kiocb* iocb, const iovec* iov, unsigned long* nr_segs, s64 pos, s64* ppos,
                                  size_t count, size_t ocount);

extern const vm_operations_struct generic_file_vm_ops;
int filemap_fault(vm_area_struct* vma, vm_fault* vmf);
int filemap_page_mkwrite(vm_area_struct* vma, vm_fault* vmf);
int generic_file_mmap(file* f, vm_area_struct* vma);
int generic_file_readonly_mmap(file* f, vm_area_struct* vma);

// ---- Truncation and invalidation -----------------------------------------------------

void truncate_inode_pages_range(address_space* mapping, s64 lstart, s64 lend);
void truncate_inode_pages(address_space* mapping, s64 lstart);
int truncate_inode_page(address_space* mapping, page* pg);
void truncate_pagecache(inode* inode, s64 oldsize, s64 newsize);
void truncate_setsize(inode* inode, s64 newsize);
void truncate_pagecache_range(inode* inode, s64 lstart, s64 lend);
void cancel_dirty_page(page* pg, u32 account_size);
void do_invalidatepage(page* pg, unsigned long offset);
int generic_error_remove_page(address_space* mapping, page* pg);
int invalidate_inode_page(page* pg);
u32 invalidate_mapping_pages(address_space* mapping, u32 start, u32 end);
int invalidate_inode_pages2_range(address_space* mapping, u32 start, u32 end);
int invalidate_inode_pages2(address_space* mapping);

// ---- Readahead -------------------------------------------------------------------------

struct file_ra_state;
void file_ra_state_init(file_ra_state* ra, address_space* mapping);
void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, file* f, u32 index, u32 req_size);
void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, file* f, page* pg, u32 index,
                                u32 req_size);
u32 max_sane_readahead(u32 nr);
int __do_page_cache_readahead(address_space* mapping, file* f, u32 offset, u32 nr_to_read, u32 lookahead_size);
int force_page_cache_readahead(address_space* mapping, file* f, u32 offset, u32 nr_to_read);
int ra_submit(file_ra_state* ra, address_space* mapping, file* f);
int read_cache_pages(address_space* mapping, list_head* pages, filler_t filler, void* data);
s32 sys_readahead(u32 fd, u32 unused, u32 offset_low, u32 offset_high, u32 count);
s32 sys_fadvise64_64(u32 fd, u32 unused, u32 offset_low, u32 offset_high, u32 len_low, u32 len_high, u32 advice);
int vfs_fadvise(file* f, s64 offset, s64 len, int advice);

// ---- Page-cache symbolic links -------------------------------------------------------

int __page_symlink(inode* inode, const char* symname, int len, int nofs);
int page_symlink(inode* inode, const char* symname, int len);
void* page_follow_link_light(dentry* d, nameidata* nd);
void page_put_link(dentry* d, nameidata* nd, void* cookie);
int page_readlink(dentry* d, u32 buffer, int buflen);
extern const struct inode_operations page_symlink_inode_operations;

// ---- Pages of the in-memory file systems ------------------------------------------

int simple_readpage(file* f, page* pg);
int simple_write_begin(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep,
                       void** fsdata);
int simple_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata);

}  // namespace zelvo
