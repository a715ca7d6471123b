// Finding free address ranges: the lowest and highest gap of a length over
// the area tree, whose subtree gaps let the searches skip every subtree
// without room; the hint upkeep after an unmap; and the checked entry
// point the mapping calls use.
#include <zelvo/fs.h>
#include <zelvo/sched.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

vm_area_struct* vma_of(rb_node* rb) {
  return rb ? reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(rb) - offsetof(vm_area_struct, vm_rb))
            : nullptr;
}
u32 subtree_gap(rb_node* rb) { return rb ? vma_of(rb)->rb_subtree_gap : 0; }
u32 prev_end(const vm_area_struct* vma) { return vma->vm_prev ? vma->vm_prev->vm_end : 0; }

mm_struct* current_mm() { return get_current()->mm; }

}  // namespace

u32 unmapped_area(const unmapped_area_request* info) {
  mm_struct* mm = current_mm();
  u32 length = info->length + info->align_mask;
  if (length < info->length || info->high_limit < length) return static_cast<u32>(-ENOMEM);
  u32 high_limit = info->high_limit - length;
  if (info->low_limit > high_limit) return static_cast<u32>(-ENOMEM);
  u32 low_limit = info->low_limit + length;
  u32 gap_start, gap_end;
  vm_area_struct* vma = vma_of(mm->vma_tree.rb_node);
  rb_node* prev;

  if (!vma || vma->rb_subtree_gap < length) goto check_highest;
  for (;;) {
    // The lowest fit lies to the left when the left subtree has room.
    gap_end = vma->vm_start;
    if (gap_end >= low_limit && subtree_gap(vma->vm_rb.rb_left) >= length) {
      vma = vma_of(vma->vm_rb.rb_left);
      continue;
    }
    gap_start = prev_end(vma);
  check_current:
    if (gap_start > high_limit) return static_cast<u32>(-ENOMEM);
    if (gap_end >= low_limit && gap_end - gap_start >= length) goto found;
    if (subtree_gap(vma->vm_rb.rb_right) >= length) {
      vma = vma_of(vma->vm_rb.rb_right);
      continue;
    }
    // Climb until arriving from a left child, and test that parent.
    for (;;) {
      prev = &vma->vm_rb;
      rb_node* parent = rb_parent(prev);
      if (!parent) goto check_highest;
      vma = vma_of(parent);
      if (prev == vma->vm_rb.rb_left) {
        gap_start = prev_end(vma);
        gap_end = vma->vm_start;
        goto check_current;
      }
    }
  }
check_highest:
  gap_start = mm->highest_vm_end;
  if (gap_start > high_limit) return static_cast<u32>(-ENOMEM);
found:
  if (gap_start < info->low_limit) gap_start = info->low_limit;
  gap_start += (info->align_offset - gap_start) & info->align_mask;
  return gap_start;
}

u32 unmapped_area_topdown(const unmapped_area_request* info) {
  mm_struct* mm = current_mm();
  u32 length = info->length + info->align_mask;
  if (length < info->length || info->high_limit < length) return static_cast<u32>(-ENOMEM);
  u32 high_limit = info->high_limit - length;
  if (info->low_limit > high_limit) return static_cast<u32>(-ENOMEM);
  u32 low_limit = info->low_limit + length;
  u32 gap_start, gap_end = info->high_limit;
  vm_area_struct* vma = vma_of(mm->vma_tree.rb_node);
  rb_node* prev;

  if (mm->highest_vm_end <= high_limit) goto found_highest;
  if (!vma || vma->rb_subtree_gap < length) return static_cast<u32>(-ENOMEM);
  for (;;) {
    // The highest fit lies to the right when the right subtree has room.
    gap_start = prev_end(vma);
    if (gap_start <= high_limit && subtree_gap(vma->vm_rb.rb_right) >= length) {
      vma = vma_of(vma->vm_rb.rb_right);
      continue;
    }
  check_current:
    gap_end = vma->vm_start;
    if (gap_end < low_limit) return static_cast<u32>(-ENOMEM);
    if (gap_start <= high_limit && gap_end - gap_start >= length) goto found;
    if (subtree_gap(vma->vm_rb.rb_left) >= length) {
      vma = vma_of(vma->vm_rb.rb_left);
      continue;
    }
    // Climb until arriving from a right child, and test that parent.
    for (;;) {
      prev = &vma->vm_rb;
      rb_node* parent = rb_parent(prev);
      if (!parent) return static_cast<u32>(-ENOMEM);
      vma = vma_of(parent);
      if (prev == vma->vm_rb.rb_right) {
        gap_start = prev_end(vma);
        goto check_current;
      }
    }
  }
found:
  if (gap_end > info->high_limit) gap_end = info->high_limit;
found_highest:
  gap_end -= info->length;
  gap_end -= (gap_end - info->align_offset) & info->align_mask;
  return gap_end;
}

void arch_unmap_area(mm_struct* mm, u32 addr) {
  if (addr >= LEGACY_MMAP_BASE && addr < mm->free_area_cache) mm->free_area_cache = addr;
}

void arch_unmap_area_topdown(mm_struct* mm, u32 addr) {
  if (addr > mm->free_area_cache) mm->free_area_cache = addr;
  if (mm->free_area_cache > mm->mmap_base) mm->free_area_cache = mm->mmap_base;
}

// A file whose operations place their own mappings decides; everything
// else takes the address space's own search.
u32 get_unmapped_area(file* filp, u32 addr, u32 len, u32 pgoff, u32 flags) {
  if (len > USER_SPACE_LIMIT) return static_cast<u32>(-ENOMEM);
  auto search = current_mm()->get_unmapped_area;
  if (filp && filp->f_op && filp->f_op->get_unmapped_area) search = filp->f_op->get_unmapped_area;
  u32 result = search(filp, addr, len, pgoff, flags);
  if (addr_is_error(result)) return result;
  if (result > USER_SPACE_LIMIT - len) return static_cast<u32>(-ENOMEM);
  if (result & ~PAGE_MASK) return static_cast<u32>(-EINVAL);
  int err = security_mmap_addr(result);
  return err ? static_cast<u32>(err) : result;
}

}  // namespace zelvo
