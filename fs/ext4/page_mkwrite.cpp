// Shared writable mappings of regular files: a page about to be written
// through a mapping gets its blocks at fault time, reserved for delayed
// allocation or allocated, so that running out of space is a bus error for
// the writer and never a failure of writeback under the page lock.
#include <zelvo/buffer_head.h>
#include <zelvo/fremap.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>

#include "ext4.h"

namespace zelvo {

namespace {

bool ext4_bh_unmapped(const buffer_head* bh) { return !buffer_mapped(bh); }

// True when every buffer of the page up to len bytes is mapped: the page
// can be written without allocating.
bool mapped_up_to(page* pg, u32 len) {
  if (!page_has_buffers(pg)) return false;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  u32 start = 0;
  do {
    if (start >= len) break;
    if (ext4_bh_unmapped(bh)) return false;
    start += bh->b_size;
    bh = bh->b_next_in_page;
  } while (bh != head);
  return true;
}

// Delayed allocation: the page's holes are reserved, retried while
// committing the journal may free space.
int reserve_delayed(vm_area_struct* vma, vm_fault* vmf, super_block* sb) {
  int retries = 0;
  for (;;) {
    int err = __block_page_mkwrite(vma, vmf, ext4_da_get_block_prep);
    if (err != -ENOSPC || !ext4_should_retry_alloc(sb, &retries)) return err;
  }
}

// Immediate allocation inside a handle. A page already backed everywhere
// is returned locked without one. 1 stands for "page locked" here. The
// blocks are mapped as buffered writes prepare them: with
// "dioread_nolock", unwritten space stays unwritten until the page's
// writeback completes. Converting it here could zero a neighbouring block
// whose completed write still waits for its own conversion.
int allocate_now(vm_area_struct* vma, vm_fault* vmf, inode* inode) {
  page* pg = vmf->page;
  lock_page(pg);
  s64 size = i_size_read(inode);
  s64 start = static_cast<s64>(pg->index) << PAGE_SHIFT;
  if (page_mapping_cache(pg) != inode->i_mapping || start >= size) {
    unlock_page(pg);
    return -EFAULT;
  }
  u32 len = start + static_cast<s64>(PAGE_SIZE) > size ? static_cast<u32>(size & (PAGE_SIZE - 1)) : PAGE_SIZE;
  if (mapped_up_to(pg, len)) {
    wait_for_stable_page(pg);
    return 1;
  }
  unlock_page(pg);
  super_block* sb = inode->i_sb;
  int credits = ext4_writepage_trans_blocks(inode);
  int retries = 0;
  for (;;) {
    int err;
    {
      ext4_handle_guard handle(sb, 2, credits);
      if (handle.err) return handle.err;
      err = __block_page_mkwrite(vma, vmf, ext4_get_block_prepare);
    }
    if (err != -ENOSPC || !ext4_should_retry_alloc(sb, &retries)) return err;
  }
}

int fault_code(int err) {
  switch (err) {
    case 0:
    case 1: return static_cast<int>(VM_FAULT_LOCKED);
    case -EFAULT: return static_cast<int>(VM_FAULT_NOPAGE);
    case -ENOMEM: return static_cast<int>(VM_FAULT_OOM);
    case -EAGAIN: return static_cast<int>(VM_FAULT_RETRY);
    default: return static_cast<int>(VM_FAULT_SIGBUS);
  }
}

int ext4_page_mkwrite(vm_area_struct* vma, vm_fault* vmf) {
  inode* inode = file_inode(vma->vm_file);
  // Data kept inside the inode move into a block first. A writer holding
  // i_mutex may be faulting on its own buffer under mmap_sem: rather than
  // wait for it, the fault is taken again.
  if (EXT4_I(inode)->i_inode_flags & inode_flag_inline_data) {
    if (!mutex_trylock(&inode->i_mutex)) return static_cast<int>(VM_FAULT_NOPAGE);
    int err = ext4_convert_inline_data(inode);
    mutex_unlock(&inode->i_mutex);
    if (err) return fault_code(err);
  }
  super_block* sb = inode->i_sb;
  __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true);
  file_update_time(vma->vm_file);
  int err;
  if (ext4_should_use_delalloc(inode) && !ext4_nonda_switch(sb)) err = reserve_delayed(vma, vmf, sb);
  else err = allocate_now(vma, vmf, inode);
  __sb_end_write(sb, SB_FREEZE_PAGEFAULT);
  return fault_code(err);
}

const vm_operations_struct ext4_file_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = filemap_fault,
    .page_mkwrite = ext4_page_mkwrite,
    .access = nullptr,
    .remap_pages = generic_file_remap_pages,
};

}  // namespace

int ext4_file_mmap(file* f, vm_area_struct* vma) {
  int err = generic_file_mmap(f, vma);
  if (!err) vma->vm_ops = &ext4_file_vm_ops;
  return err;
}

}  // namespace zelvo
