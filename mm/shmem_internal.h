// What the tmpfs files share among themselves.
#pragma once

#include <zelvo/mm_types.h>
#include <zelvo/shmem_fs.h>

namespace zelvo {

extern backing_dev_info shmem_backing_dev_info;
extern const super_operations shmem_ops;
extern const address_space_operations shmem_aops;
extern const file_operations shmem_file_operations;
extern const vm_operations_struct shmem_vm_ops;
struct export_operations;
extern const export_operations shmem_export_ops;

inode* shmem_get_inode(super_block* sb, const inode* dir, u16 mode, u32 dev, u32 flags);
int shmem_reserve_inode(super_block* sb);
void shmem_free_inode(super_block* sb);
// Gives back to the instance the pages the file no longer has.
void shmem_recalc_inode(inode* ino);

// Memory commit of a file: one without VM_NORESERVE commits its whole size
// when it is made and uncommits it when it goes; one with it commits each
// page as it is allocated and uncommits the pages as they are freed.
int shmem_acct_size(u32 flags, s64 size);
void shmem_unacct_size(u32 flags, s64 size);

// A preallocation in progress, published through the inode's i_private
// under its i_lock: the range [start, end) and how far it has got.
struct shmem_falloc_range {
  u32 start;
  u32 next;
  unsigned long nr_falloced;   // pages it allocated
  unsigned long nr_unswapped;  // of its pages, those reclaim had to keep
};

void shmem_swap_init();
ssize_t shmem_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos);
ssize_t shmem_file_splice_read(file* in, s64* ppos, pipe_inode_info* pipe, size_t len, u32 flags);
s64 shmem_file_llseek(file* f, s64 offset, int whence);
s32 shmem_fallocate(file* f, int mode, s64 offset, s64 len);
int shmem_writepage(page* pg, writeback_control* wbc);
// Swaps the locked swap-cache page *pagep for a copy allocated with gfp in
// the swap cache; the caller's reference and lock pass to the copy. 0, or
// -ENOMEM, or -ENOENT when the cache no longer holds the page (the caller
// keeps it then).
int shmem_replace_page(page** pagep, gfp_t gfp);
// Drops pages and swap entries of [lstart, lend] and zeroes partial pages;
// with unfalloc only the pages a failed preallocation left not up to date.
void shmem_undo_range(inode* ino, s64 lstart, s64 lend, bool unfalloc);
// Takes an evicted inode off the list swapoff searches.
void shmem_swaplist_forget(inode* ino);

}  // namespace zelvo
