// Access advice on ranges of the address space: flag advice that changes
// areas (read pattern, copying on fork, dumping), dropping pages
// (MADV_DONTNEED), punching holes in shared file mappings (MADV_REMOVE) and
// reading ahead (MADV_WILLNEED).
#include <zelvo/file.h>
#include <zelvo/mman.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>

#include "mmap_internal.h"
#include "shmem_internal.h"

namespace zelvo {

namespace {

constexpr u32 MADV_NORMAL = 0;
constexpr u32 MADV_RANDOM = 1;
constexpr u32 MADV_SEQUENTIAL = 2;
constexpr u32 MADV_WILLNEED = 3;
constexpr u32 MADV_DONTNEED = 4;
constexpr u32 MADV_REMOVE = 9;
constexpr u32 MADV_DONTFORK = 10;
constexpr u32 MADV_DOFORK = 11;
constexpr u32 MADV_DONTDUMP = 16;
constexpr u32 MADV_DODUMP = 17;

bool madvise_behavior_valid(u32 behavior) {
  switch (behavior) {
    case MADV_NORMAL:
    case MADV_RANDOM:
    case MADV_SEQUENTIAL:
    case MADV_WILLNEED:
    case MADV_DONTNEED:
    case MADV_REMOVE:
    case MADV_DONTFORK:
    case MADV_DOFORK:
    case MADV_DONTDUMP:
    case MADV_DODUMP:
      return true;
    default:
      return false;
  }
}

// Advice that only looks at pages needs mmap_sem for reading; advice that
// changes areas needs it for writing.
bool madvise_need_mmap_write(u32 behavior) {
  return behavior != MADV_WILLNEED && behavior != MADV_DONTNEED && behavior != MADV_REMOVE;
}

// The area flags after the advice, or a negative errno.
long advised_flags(const vm_area_struct* vma, u32 behavior) {
  u32 flags = vma->vm_flags;
  switch (behavior) {
    case MADV_NORMAL:
      return flags & ~(VM_SEQ_READ | VM_RAND_READ);
    case MADV_SEQUENTIAL:
      return (flags & ~VM_RAND_READ) | VM_SEQ_READ;
    case MADV_RANDOM:
      return (flags & ~VM_SEQ_READ) | VM_RAND_READ;
    case MADV_DONTFORK:
      return flags | VM_DONTCOPY;
    case MADV_DOFORK:
      if (flags & VM_IO) return -EINVAL;
      return flags & ~VM_DONTCOPY;
    case MADV_DONTDUMP:
      return flags | VM_DONTDUMP;
    case MADV_DODUMP:
      if (flags & VM_SPECIAL) return -EINVAL;
      return flags & ~VM_DONTDUMP;
  }
  return flags;
}

int madvise_behavior(vm_area_struct* vma, vm_area_struct** prev, u32 start, u32 end, u32 behavior) {
  mm_struct* mm = vma->vm_mm;
  long flags = advised_flags(vma, behavior);
  u32 new_flags = static_cast<u32>(flags);
  if (flags < 0 || new_flags == vma->vm_flags) {
    *prev = vma;
    return flags < 0 ? static_cast<int>(flags) : 0;
  }
  u32 pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
  vm_area_struct* merged = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff);
  if (merged) {
    vma = merged;
  } else {
    int error = 0;
    if (start != vma->vm_start) error = split_vma(mm, vma, start, 1);
    if (!error && end != vma->vm_end) error = split_vma(mm, vma, end, 0);
    if (error) {
      *prev = vma;
      return error == -ENOMEM ? -EAGAIN : error;
    }
  }
  vma->vm_flags = new_flags;
  *prev = vma;
  return 0;
}

int madvise_dontneed(vm_area_struct* vma, vm_area_struct** prev, u32 start, u32 end) {
  *prev = vma;
  if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP)) return -EINVAL;
  zap_page_range(vma, start, end - start, nullptr);
  return 0;
}

// An anonymous area gets the swapped-out pages of the range read back
// into the swap cache (tmpfs files keep their pages in memory); other files
// get their pages of the range read ahead, unless mapped in place.
int madvise_willneed(vm_area_struct* vma, vm_area_struct** prev, u32 start, u32 end) {
  *prev = vma;
  if (!vma->vm_file) {
    for (u32 addr = start; addr < end; addr += PAGE_SIZE) {
      mm_struct* mm = vma->vm_mm;
      spin_lock(&mm->page_table_lock);
      pte_t* ptep = pte_offset(mm->pgd, addr);
      pte_t pte = ptep ? *ptep : 0;
      spin_unlock(&mm->page_table_lock);
      if (!is_swap_pte(pte)) continue;
      if (page* pg = read_swap_cache_async(pte_to_swp_entry(pte), GFP_HIGHUSER_MOVABLE, vma, addr)) put_page(pg);
    }
    lru_add_drain();
    return 0;
  }
  file* f = vma->vm_file;
  address_space* mapping = f ? f->f_mapping : nullptr;
  if (mapping && mapping->bdi != &shmem_backing_dev_info && !(mapping->a_ops && mapping->a_ops->get_xip_mem)) {
    u32 first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    u32 last = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    force_page_cache_readahead(mapping, f, first, last - first);
  }
  lru_add_drain();
  return 0;
}

// Punches a hole in the file under the range, keeping its size. The file
// system may sleep on the area's pages, so mmap_sem is let go meanwhile and
// the caller's walk looks the next area up afresh.
int madvise_remove(vm_area_struct* vma, vm_area_struct** prev, u32 start, u32 end) {
  *prev = nullptr;
  if (vma->vm_flags & (VM_LOCKED | VM_NONLINEAR | VM_HUGETLB)) return -EINVAL;
  file* f = vma->vm_file;
  if (!f || !f->f_mapping || !f->f_mapping->host) return -EINVAL;
  if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE)) return -EACCES;
  s64 offset = static_cast<s64>(start - vma->vm_start) + (static_cast<s64>(vma->vm_pgoff) << PAGE_SHIFT);
  mm_struct* mm = vma->vm_mm;
  get_file(f);
  up_read(&mm->mmap_sem);
  int error = do_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, end - start);
  fput(f);
  down_read(&mm->mmap_sem);
  return error;
}

int madvise_vma(vm_area_struct* vma, vm_area_struct** prev, u32 start, u32 end, u32 behavior) {
  switch (behavior) {
    case MADV_REMOVE:
      return madvise_remove(vma, prev, start, end);
    case MADV_WILLNEED:
      return madvise_willneed(vma, prev, start, end);
    case MADV_DONTNEED:
      return madvise_dontneed(vma, prev, start, end);
    default:
      return madvise_behavior(vma, prev, start, end, behavior);
  }
}

// Applies the advice to the mapped parts of [start, end); a gap makes the
// result -ENOMEM once the rest is done.
int madvise_range(mm_struct* mm, u32 start, u32 end, u32 behavior) {
  vm_area_struct* prev;
  vm_area_struct* vma = find_vma_prev(mm, start, &prev);
  if (vma && start > vma->vm_start) prev = vma;
  int unmapped_error = 0;
  for (;;) {
    if (!vma) return -ENOMEM;
    if (start < vma->vm_start) {
      unmapped_error = -ENOMEM;
      start = vma->vm_start;
      if (start >= end) return -ENOMEM;
    }
    u32 tmp = vma->vm_end < end ? vma->vm_end : end;
    int error = madvise_vma(vma, &prev, start, tmp, behavior);
    if (error) return error;
    start = tmp;
    if (prev && start < prev->vm_end) start = prev->vm_end;
    if (start >= end) return unmapped_error;
    vma = prev ? prev->vm_next : find_vma(mm, start);
  }
}

}  // namespace

int sys_madvise(u32 start, u32 len_in, u32 behavior) {
  if (!madvise_behavior_valid(behavior)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  u32 len = PAGE_ALIGN(len_in);
  if (len_in && !len) return -EINVAL;
  u32 end = start + len;
  if (end < start) return -EINVAL;
  if (end == start) return 0;
  mm_struct* mm = get_current()->mm;
  bool write = madvise_need_mmap_write(behavior);
  if (write) down_write(&mm->mmap_sem);
  else down_read(&mm->mmap_sem);
  int error = madvise_range(mm, start, end, behavior);
  if (write) up_write(&mm->mmap_sem);
  else up_read(&mm->mmap_sem);
  return error;
}

}  // namespace zelvo
