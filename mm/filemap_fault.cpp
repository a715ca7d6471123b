// Memory-mapped files: the fault operation that finds or reads the page of
// a fault in the page cache, the write-fault operation that dirties it, and
// the mmap operation that installs both.
#include <zelvo/fremap.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "filemap_internal.h"

namespace zelvo {

namespace {

constexpr u32 MMAP_LOTSAMISS = 100;
constexpr u32 MMAP_MISS_MAX = 1000;

u32 size_in_pages(const inode* inode) {
  return static_cast<u32>((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// A page found in the cache: read ahead asynchronously when it carries the
// mark, and count the hit against the misses.
void do_async_mmap_readahead(vm_area_struct* vma, file_ra_state* ra, file* f, page* pg, u32 offset) {
  if (vma->vm_flags & VM_RAND_READ) return;
  if (ra->mmap_miss > 0) ra->mmap_miss--;
  if (PageReadahead(pg)) page_cache_async_readahead(f->f_mapping, ra, f, pg, offset, ra->ra_pages);
}

// A miss: read around the fault, unless the file keeps missing.
void do_sync_mmap_readahead(vm_area_struct* vma, file_ra_state* ra, file* f, u32 offset) {
  if ((vma->vm_flags & VM_RAND_READ) || !ra->ra_pages) return;
  address_space* mapping = f->f_mapping;
  if (vma->vm_flags & VM_SEQ_READ) {
    page_cache_sync_readahead(mapping, ra, f, offset, ra->ra_pages);
    return;
  }
  if (ra->mmap_miss < MMAP_MISS_MAX) ra->mmap_miss++;
  if (ra->mmap_miss > MMAP_LOTSAMISS) return;
  u32 n = max_sane_readahead(ra->ra_pages);
  ra->start = offset > n / 2 ? offset - n / 2 : 0;
  ra->size = n;
  ra->async_size = n / 4;
  ra_submit(ra, mapping, f);
}

// Reads the page at offset into the cache when readahead did not.
int page_cache_read(file* f, u32 offset) {
  address_space* mapping = f->f_mapping;
  int ret;
  do {
    page* pg = alloc_page(mapping_gfp_mask(mapping) | __GFP_COLD);
    if (!pg) return -ENOMEM;
    ret = add_to_page_cache_lru(pg, mapping, offset, GFP_KERNEL);
    if (ret == 0) ret = mapping->a_ops->readpage(f, pg);
    else if (ret == -EEXIST) ret = 0;  // somebody else added it
    put_page(pg);
  } while (ret == AOP_TRUNCATED_PAGE);
  return ret;
}

}  // namespace

int filemap_fault(vm_area_struct* vma, vm_fault* vmf) {
  file* f = vma->vm_file;
  address_space* mapping = f->f_mapping;
  file_ra_state* ra = &f->f_ra;
  inode* inode = mapping->host;
  u32 offset = vmf->pgoff;
  int ret = 0;
  if (offset >= size_in_pages(inode)) return VM_FAULT_SIGBUS;

  page* pg = find_get_page(mapping, offset);
  if (pg && !(vmf->flags & FAULT_FLAG_TRIED)) {
    do_async_mmap_readahead(vma, ra, f, pg, offset);
  } else if (!pg) {
    do_sync_mmap_readahead(vma, ra, f, offset);
    count_vm_event(PGMAJFAULT);
    ret = VM_FAULT_MAJOR;
  retry_find:
    pg = find_get_page(mapping, offset);
    if (!pg) goto no_cached_page;
  }

  if (!lock_page_or_retry(pg, vma->vm_mm, vmf->flags)) {
    put_page(pg);
    return ret | VM_FAULT_RETRY;
  }
  if (pg->mapping != mapping) {
    // Truncated meanwhile.
    unlock_page(pg);
    put_page(pg);
    goto retry_find;
  }
  if (!PageUptodate(pg)) goto page_not_uptodate;

  // The size again, under the page lock: a truncation may have run.
  if (offset >= size_in_pages(inode)) {
    unlock_page(pg);
    put_page(pg);
    return VM_FAULT_SIGBUS;
  }
  vmf->page = pg;
  return ret | VM_FAULT_LOCKED;

no_cached_page : {
  int error = page_cache_read(f, offset);
  if (error >= 0) goto retry_find;
  return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
}

page_not_uptodate : {
  ClearPageError(pg);
  int error = mapping->a_ops->readpage(f, pg);
  if (!error) {
    wait_on_page_locked(pg);
    if (!PageUptodate(pg)) error = -EIO;
  }
  put_page(pg);
  if (!error || error == AOP_TRUNCATED_PAGE) goto retry_find;
  ra->ra_pages /= 4;
  return VM_FAULT_SIGBUS;
}
}

int filemap_page_mkwrite(vm_area_struct* vma, vm_fault* vmf) {
  page* pg = vmf->page;
  inode* inode = file_inode(vma->vm_file);
  int ret = VM_FAULT_LOCKED;
  __sb_start_write(inode->i_sb, SB_FREEZE_PAGEFAULT, true);
  file_update_time(vma->vm_file);
  lock_page(pg);
  if (pg->mapping != inode->i_mapping) {
    unlock_page(pg);
    ret = VM_FAULT_NOPAGE;
  } else {
    // Dirty before returning, so that a freeze in progress sees the page.
    set_page_dirty(pg);
    wait_for_stable_page(pg);
  }
  __sb_end_write(inode->i_sb, SB_FREEZE_PAGEFAULT);
  return ret;
}

const vm_operations_struct generic_file_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = filemap_fault,
    .page_mkwrite = filemap_page_mkwrite,
    .access = nullptr,
    .remap_pages = generic_file_remap_pages,
};

int generic_file_mmap(file* f, vm_area_struct* vma) {
  address_space* mapping = f->f_mapping;
  if (!mapping->a_ops->readpage) return -ENOEXEC;
  file_accessed(f);
  vma->vm_ops = &generic_file_vm_ops;
  return 0;
}

int generic_file_readonly_mmap(file* f, vm_area_struct* vma) {
  if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE)) return -EINVAL;
  return generic_file_mmap(f, vma);
}

}  // namespace zelvo
