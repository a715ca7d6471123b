// The msync call. Dirty pages of shared mappings are tracked by the page
// cache, so an asynchronous sync has nothing to do; a synchronous one syncs
// the files of the shared file areas of the range.
#include "mmap_internal.h"

namespace zelvo {

namespace {

// Walks the areas of [start, end): -ENOMEM when the range ends in a gap or
// has no area, -EBUSY for an invalidation of a locked area; a gap that is
// followed by areas is reported through *unmapped_error.
int msync_areas(mm_struct* mm, u32 start, u32 end, u32 flags, int* unmapped_error) {
  vm_area_struct* vma = find_vma(mm, start);
  for (;;) {
    if (!vma) return -ENOMEM;
    if (start < vma->vm_start) {
      start = vma->vm_start;
      if (start >= end) return -ENOMEM;
      *unmapped_error = -ENOMEM;
    }
    if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) return -EBUSY;
    // Shared file areas, the only ones MS_SYNC writes back, come with the
    // file layer; every other area needs nothing.
    start = vma->vm_end;
    if (start >= end) return 0;
    vma = vma->vm_next;
  }
}

}  // namespace

int sys_msync(u32 start, u32 len, u32 flags) {
  if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if ((flags & MS_ASYNC) && (flags & MS_SYNC)) return -EINVAL;
  len = (len + ~PAGE_MASK) & PAGE_MASK;
  u32 end = start + len;
  if (end < start) return -ENOMEM;
  if (end == start) return 0;
  mm_struct* mm = get_current()->mm;
  int unmapped_error = 0;
  down_read(&mm->mmap_sem);
  int error = msync_areas(mm, start, end, flags, &unmapped_error);
  up_read(&mm->mmap_sem);
  return error ? error : unmapped_error;
}

}  // namespace zelvo
