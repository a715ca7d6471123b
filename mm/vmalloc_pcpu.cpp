// Groups of areas for the per-CPU allocator: every area of a group starts at
// one common base plus its own offset, so that the units of all CPUs stay
// congruent. Placed from the top of the range downwards, below the hole
// the last placement left.
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/utility.h>

#include "vmalloc_internal.h"

namespace zelvo {

namespace {

vmap_area* va_prev(vmap_area* va) { return va ? va_of_node(rb_prev(&va->rb)) : nullptr; }

// The areas around end: next is the lowest ending above it, prev the one
// before next; false when there are no areas at all.
bool pvm_find_next_prev(u32 end, vmap_area** pnext, vmap_area** pprev) {
  rb_node* n = vmap_area_root.rb_node;
  vmap_area* va = nullptr;
  while (n) {
    va = va_of_node(n);
    if (end < va->va_end) n = n->rb_left;
    else if (end > va->va_end) n = n->rb_right;
    else break;
  }
  if (!va) return false;
  if (va->va_end > end) {
    *pnext = va;
    *pprev = va_prev(va);
  } else {
    *pprev = va;
    *pnext = va_of_node(rb_next(&va->rb));
  }
  return true;
}

// The highest aligned end at or below both the range's end and next's start,
// moving next and prev down while prev reaches above it.
u32 pvm_determine_end(vmap_area** pnext, vmap_area** pprev, u32 align) {
  const u32 vmalloc_end = VMALLOC_END & ~(align - 1);
  u32 addr = vmalloc_end;
  if (*pnext) addr = min((*pnext)->va_start & ~(align - 1), vmalloc_end);
  while (*pprev && (*pprev)->va_end > addr) {
    *pnext = *pprev;
    *pprev = va_prev(*pnext);
  }
  return addr;
}

// The checks of the request; the index of the area with the highest offset.
int check_group(const u32* offsets, const u32* sizes, int nr_vms, u32 align) {
  BUG_ON(!align || (align & ~PAGE_MASK) || (align & (align - 1)));
  int last_area = 0;
  for (int area = 0; area < nr_vms; area++) {
    u32 start = offsets[area], end = start + sizes[area];
    BUG_ON(start & (align - 1));
    BUG_ON(sizes[area] & (align - 1));
    if (start > offsets[last_area]) last_area = area;
    for (int area2 = 0; area2 < nr_vms; area2++) {
      if (area2 == area) continue;
      u32 start2 = offsets[area2], end2 = start2 + sizes[area2];
      BUG_ON(start2 >= start && start2 < end);
      BUG_ON(end2 <= end && end2 > start);
    }
  }
  return last_area;
}

// Finds the base for the group under vmap_area_lock; false when the range
// has no room.
bool place_group(const u32* offsets, const u32* sizes, int nr_vms, u32 align, int last_area, u32* basep) {
  const u32 vmalloc_start = (VMALLOC_START + align - 1) & ~(align - 1);
  const u32 last_end = offsets[last_area] + sizes[last_area];
  int area = last_area, term_area = last_area;
  u32 start = offsets[area], end = start + sizes[area];
  vmap_area *next = nullptr, *prev = nullptr;
  if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
    *basep = (VMALLOC_END & ~(align - 1)) - last_end;
    return true;
  }
  u32 base = pvm_determine_end(&next, &prev, align) - end;
  for (;;) {
    if (base + last_end < vmalloc_start + last_end) return false;  // ran below the range
    if (next && next->va_start < base + end) {
      // Overlaps the area above: move below it.
      base = pvm_determine_end(&next, &prev, align) - end;
      term_area = area;
      continue;
    }
    if (prev && prev->va_end > base + start) {
      // Overlaps the area below: move below that one.
      next = prev;
      prev = va_prev(next);
      base = pvm_determine_end(&next, &prev, align) - end;
      term_area = area;
      continue;
    }
    // This one fits; the others must fit at the same base.
    area = (area + nr_vms - 1) % nr_vms;
    if (area == term_area) break;
    start = offsets[area];
    end = start + sizes[area];
    pvm_find_next_prev(base + end, &next, &prev);
  }
  *basep = base;
  return true;
}

void free_records(vmap_area** vas, vm_area** vms, int nr_vms) {
  for (int area = 0; area < nr_vms; area++) {
    if (vas) kfree(vas[area]);
    if (vms) kfree(vms[area]);
  }
  kfree(vas);
  kfree(vms);
}

}  // namespace

vm_area** pcpu_get_vm_areas(const u32* offsets, const u32* sizes, int nr_vms, u32 align) {
  int last_area = check_group(offsets, sizes, nr_vms, align);
  const u32 vmalloc_start = (VMALLOC_START + align - 1) & ~(align - 1);
  const u32 vmalloc_end = VMALLOC_END & ~(align - 1);
  if (vmalloc_end - vmalloc_start < offsets[last_area] + sizes[last_area]) {
    WARN_ON(true);
    return nullptr;
  }
  auto** vms = static_cast<vm_area**>(kcalloc(static_cast<size_t>(nr_vms), sizeof(vm_area*), GFP_KERNEL));
  auto** vas = static_cast<vmap_area**>(kcalloc(static_cast<size_t>(nr_vms), sizeof(vmap_area*), GFP_KERNEL));
  bool ok = vms && vas;
  for (int area = 0; ok && area < nr_vms; area++) {
    vas[area] = static_cast<vmap_area*>(kzalloc(sizeof(vmap_area), GFP_KERNEL));
    vms[area] = static_cast<vm_area*>(kzalloc(sizeof(vm_area), GFP_KERNEL));
    ok = vas[area] && vms[area];
  }
  u32 base = 0;
  for (bool purged = false; ok;) {
    spin_lock(&vmap_area_lock);
    if (place_group(offsets, sizes, nr_vms, align, last_area, &base)) break;
    spin_unlock(&vmap_area_lock);
    if (purged) ok = false;
    else {
      purge_vmap_area_lazy();
      purged = true;
    }
  }
  if (!ok) {
    free_records(vas, vms, nr_vms);
    return nullptr;
  }
  for (int area = 0; area < nr_vms; area++) {
    vmap_area* va = vas[area];
    va->va_start = base + offsets[area];
    va->va_end = va->va_start + sizes[area];
    __insert_vmap_area(va);
  }
  vmap_area_pcpu_hole = base + offsets[last_area];
  spin_unlock(&vmap_area_lock);
  for (int area = 0; area < nr_vms; area++) {
    setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, reinterpret_cast<const void*>(&pcpu_get_vm_areas));
    insert_vmalloc_vmlist(vms[area]);
  }
  kfree(vas);
  return vms;
}

void pcpu_free_vm_areas(vm_area** vms, int nr_vms) {
  for (int i = 0; i < nr_vms; i++) free_vm_area(vms[i]);
  kfree(vms);
}

}  // namespace zelvo
