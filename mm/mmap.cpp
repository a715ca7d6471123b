// The areas of an address space: the address-ordered list, the tree that
// keeps the largest free gap of each subtree, lookup, linking and removal,
// and the accounting shared by the mapping calls.
#include <asm/pgtable.h>
#include <zelvo/file.h>
#include <zelvo/bug.h>
#include <zelvo/fs.h>
#include <zelvo/rbtree_augmented.h>
#include <zelvo/rmap.h>
#include <zelvo/slab.h>

#include "mmap_internal.h"

namespace zelvo {

kmem_cache* vm_area_cachep;
kmem_cache* mm_cachep;

namespace {

vm_area_struct* vma_of(rb_node* rb) {
  return rb ? reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(rb) - offsetof(vm_area_struct, vm_rb))
            : nullptr;
}

// The gap below an area: from the previous area's end (0 for the lowest).
u32 vma_compute_gap(const vm_area_struct* vma) {
  return vma->vm_start - (vma->vm_prev ? vma->vm_prev->vm_end : 0);
}

u32 vma_compute_subtree_gap(vm_area_struct* vma) {
  u32 max = vma_compute_gap(vma);
  if (vma->vm_rb.rb_left && vma_of(vma->vm_rb.rb_left)->rb_subtree_gap > max)
    max = vma_of(vma->vm_rb.rb_left)->rb_subtree_gap;
  if (vma->vm_rb.rb_right && vma_of(vma->vm_rb.rb_right)->rb_subtree_gap > max)
    max = vma_of(vma->vm_rb.rb_right)->rb_subtree_gap;
  return max;
}

void gap_propagate(rb_node* rb, rb_node* stop) {
  while (rb != stop) {
    vm_area_struct* vma = vma_of(rb);
    u32 gap = vma_compute_subtree_gap(vma);
    if (vma->rb_subtree_gap == gap) break;
    vma->rb_subtree_gap = gap;
    rb = rb_parent(rb);
  }
}
void gap_copy(rb_node* old_node, rb_node* new_node) { vma_of(new_node)->rb_subtree_gap = vma_of(old_node)->rb_subtree_gap; }
void gap_rotate(rb_node* old_node, rb_node* new_node) {
  vma_of(new_node)->rb_subtree_gap = vma_of(old_node)->rb_subtree_gap;
  vma_of(old_node)->rb_subtree_gap = vma_compute_subtree_gap(vma_of(old_node));
}
const rb_augment_callbacks gap_callbacks = {gap_propagate, gap_copy, gap_rotate};

void vma_rb_insert(vm_area_struct* vma, rb_root* root) { rb_insert_augmented(&vma->vm_rb, root, &gap_callbacks); }

void __vma_link_list(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev) {
  vma->vm_prev = prev;
  vm_area_struct* next;
  if (prev) {
    next = prev->vm_next;
    prev->vm_next = vma;
  } else {
    next = mm->vma_list;
    mm->vma_list = vma;
  }
  vma->vm_next = next;
  if (next) next->vm_prev = vma;
}

void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent) {
  // The next area's gap changes first; the new area starts from 0.
  if (vma->vm_next) vma_gap_update(vma->vm_next);
  else mm->highest_vm_end = vma->vm_end;
  rb_link_node(&vma->vm_rb, rb_parent, rb_link);
  vma->rb_subtree_gap = 0;
  vma_gap_update(vma);
  vma_rb_insert(vma, &mm->vma_tree);
}

}  // namespace

void vma_gap_update(vm_area_struct* vma) { gap_propagate(&vma->vm_rb, nullptr); }

void vma_rb_insert_public(vm_area_struct* vma, rb_root* root) { vma_rb_insert(vma, root); }

void vma_rb_erase(vm_area_struct* vma, rb_root* root) { rb_erase_augmented(&vma->vm_rb, root, &gap_callbacks); }

vm_area_struct* vm_area_alloc_zeroed() {
  auto* vma = static_cast<vm_area_struct*>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  if (vma) INIT_LIST_HEAD(&vma->anon_vma_chain);
  return vma;
}

void vm_area_free(vm_area_struct* vma) { kmem_cache_free(vm_area_cachep, vma); }

vm_area_struct* find_vma(mm_struct* mm, u32 addr) {
  if (!mm) {
    WARN_ON_ONCE(true);
    return nullptr;
  }
  vm_area_struct* vma = mm->vma_cache;
  if (vma && vma->vm_start <= addr && addr < vma->vm_end) return vma;
  vm_area_struct* candidate = nullptr;
  for (rb_node* rb = mm->vma_tree.rb_node; rb;) {
    vm_area_struct* tmp = vma_of(rb);
    if (tmp->vm_end > addr) {
      candidate = tmp;
      if (tmp->vm_start <= addr) break;
      rb = rb->rb_left;
    } else {
      rb = rb->rb_right;
    }
  }
  if (candidate) mm->vma_cache = candidate;
  return candidate;
}

vm_area_struct* find_vma_prev(mm_struct* mm, u32 addr, vm_area_struct** pprev) {
  vm_area_struct* vma = find_vma(mm, addr);
  if (vma) {
    *pprev = vma->vm_prev;
  } else {
    rb_node* last = rb_last(&mm->vma_tree);
    *pprev = vma_of(last);
  }
  return vma;
}

vm_area_struct* find_vma_intersection(mm_struct* mm, u32 start, u32 end) {
  vm_area_struct* vma = find_vma(mm, start);
  if (vma && end <= vma->vm_start) vma = nullptr;
  return vma;
}

int find_vma_links(mm_struct* mm, u32 addr, u32 end, vm_area_struct** pprev, rb_node*** rb_link,
                   rb_node** rb_parent) {
  rb_node** link = &mm->vma_tree.rb_node;
  rb_node* parent = nullptr;
  *pprev = nullptr;
  while (*link) {
    parent = *link;
    vm_area_struct* tmp = vma_of(parent);
    if (tmp->vm_end > addr) {
      if (tmp->vm_start < end) return -ENOMEM;
      link = &parent->rb_left;
    } else {
      *pprev = tmp;
      link = &parent->rb_right;
    }
  }
  *rb_link = link;
  *rb_parent = parent;
  return 0;
}

void __vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link, rb_node* rb_parent) {
  __vma_link_list(mm, vma, prev);
  __vma_link_rb(mm, vma, rb_link, rb_parent);
}

// An area of a file joins its mapping's interval tree, through which
// truncation and writeback find the page-table entries of the file's pages.
void vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link, rb_node* rb_parent) {
  address_space* mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
  if (mapping) mutex_lock(&mapping->i_mmap_mutex);
  __vma_link(mm, vma, prev, rb_link, rb_parent);
  if (mapping) {
    if (vma->vm_flags & VM_SHARED) mapping->i_mmap_writable++;
    vma_file_tree_insert(vma, mapping);
    mutex_unlock(&mapping->i_mmap_mutex);
  }
  mm->map_count++;
}

void vma_file_tree_insert(vm_area_struct* vma, address_space* mapping) {
  if (vma->vm_flags & VM_NONLINEAR) list_add_tail(&vma->shared.nonlinear, &mapping->i_mmap_nonlinear);
  else vma_interval_tree_insert(vma, &mapping->i_mmap);
}

void vma_file_tree_remove(vm_area_struct* vma, address_space* mapping) {
  if (vma->vm_flags & VM_NONLINEAR) list_del_init(&vma->shared.nonlinear);
  else vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void unlink_file_vma(vm_area_struct* vma) {
  if (!vma->vm_file) return;
  address_space* mapping = vma->vm_file->f_mapping;
  mutex_lock(&mapping->i_mmap_mutex);
  if (vma->vm_flags & VM_SHARED) mapping->i_mmap_writable--;
  vma_file_tree_remove(vma, mapping);
  mutex_unlock(&mapping->i_mmap_mutex);
}

int insert_vm_struct(mm_struct* mm, vm_area_struct* vma) {
  if (!vma->vm_file) vma->vm_pgoff = vma->vm_start >> 12;
  vm_area_struct* prev;
  rb_node** rb_link;
  rb_node* rb_parent;
  if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent)) return -ENOMEM;
  if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, vma_pages(vma))) return -ENOMEM;
  vma_link(mm, vma, prev, rb_link, rb_parent);
  return 0;
}

vm_area_struct* remove_vma(vm_area_struct* vma) {
  vm_area_struct* next = vma->vm_next;
  if (vma->vm_ops && vma->vm_ops->close) vma->vm_ops->close(vma);
  if (vma->vm_file) fput(vma->vm_file);
  vm_area_free(vma);
  return next;
}

u32 vm_get_page_prot(u32 vm_flags) { return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)]; }

void vm_stat_account(mm_struct* mm, u32 flags, file* filp, long pages) {
  u32 n = static_cast<u32>(pages);
  mm->total_vm += n;
  if (filp) {
    mm->shared_vm += n;
    if ((flags & (VM_EXEC | VM_WRITE)) == VM_EXEC) mm->exec_vm += n;
  } else if (flags & VM_GROWSDOWN) {
    mm->stack_vm += n;
  }
}

bool may_expand_vm(mm_struct* mm, u32 npages) { return u64{mm->total_vm} + npages <= rlimit_as_pages(); }

}  // namespace zelvo
