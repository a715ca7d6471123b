// Merging, resizing and splitting of areas.
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/rmap.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

bool is_mergeable_vma(const vm_area_struct* vma, file* filp, u32 vm_flags) {
  if (vma->vm_flags != vm_flags) return false;
  if (vma->vm_file != filp) return false;
  if (vma->vm_ops && vma->vm_ops->close) return false;
  return true;
}

bool list_is_singular(const list_head* head) { return head->next != head && head->next == head->prev; }

// The anon_vmas fit: the same, or one none while the area has at most one
// link.
bool is_mergeable_anon_vma(struct anon_vma* a, struct anon_vma* b, const vm_area_struct* vma) {
  if ((!a || !b) && (list_empty(&vma->anon_vma_chain) || list_is_singular(&vma->anon_vma_chain))) return true;
  return a == b;
}

// vma can absorb a range ending where it starts (pgoff of the range's start).
bool can_vma_merge_before(const vm_area_struct* vma, u32 vm_flags, struct anon_vma* anon, file* filp, u32 pgoff,
                          u32 pglen) {
  return is_mergeable_vma(vma, filp, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
         vma->vm_pgoff == pgoff + pglen;
}

// vma can absorb a range starting where it ends.
bool can_vma_merge_after(const vm_area_struct* vma, u32 vm_flags, struct anon_vma* anon, file* filp, u32 pgoff) {
  return is_mergeable_vma(vma, filp, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
         vma->vm_pgoff + vma_pages(vma) == pgoff;
}

// Whether a (lower) and b (upper) may share an anon_vma.
bool anon_vma_compatible(const vm_area_struct* a, const vm_area_struct* b) {
  return a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
         !((a->vm_flags ^ b->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC)) &&
         b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> 12);
}

struct anon_vma* reusable_anon_vma(const vm_area_struct* old, const vm_area_struct* a, const vm_area_struct* b) {
  if (anon_vma_compatible(a, b) && old->anon_vma && list_is_singular(&old->anon_vma_chain)) return old->anon_vma;
  return nullptr;
}

void anon_vma_interval_tree_pre_update(vm_area_struct* vma) {
  for (list_head* pos = vma->anon_vma_chain.next; pos != &vma->anon_vma_chain; pos = pos->next) {
    anon_vma_chain* avc = list_entry(pos, anon_vma_chain, same_vma);
    anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
  }
}
void anon_vma_interval_tree_post_update(vm_area_struct* vma) {
  for (list_head* pos = vma->anon_vma_chain.next; pos != &vma->anon_vma_chain; pos = pos->next) {
    anon_vma_chain* avc = list_entry(pos, anon_vma_chain, same_vma);
    anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
  }
}

}  // namespace

struct anon_vma* find_mergeable_anon_vma(vm_area_struct* vma) {
  vm_area_struct* near = vma->vm_next;
  if (near) {
    struct anon_vma* anon = reusable_anon_vma(near, vma, near);
    if (anon) return anon;
  }
  near = vma->vm_prev;
  if (near) return reusable_anon_vma(near, near, vma);
  return nullptr;
}

int vma_adjust(vm_area_struct* vma, u32 start, u32 end, u32 pgoff, vm_area_struct* insert) {
  mm_struct* mm = vma->vm_mm;
  int remove_next = 0;
  for (;;) {
    vm_area_struct* next = vma->vm_next;
    vm_area_struct* importer = nullptr;
    long adjust = 0;
    if (next && !insert) {
      vm_area_struct* exporter = nullptr;
      if (end >= next->vm_end) {
        remove_next = end > next->vm_end ? 2 : 1;
        end = next->vm_end;
        exporter = next;
        importer = vma;
      } else if (end > next->vm_start) {
        adjust = static_cast<long>((end - next->vm_start) >> 12);
        exporter = next;
        importer = vma;
      } else if (end < vma->vm_end) {
        adjust = -static_cast<long>((vma->vm_end - end) >> 12);
        exporter = vma;
        importer = next;
      }
      if (exporter && exporter->anon_vma && !importer->anon_vma) {
        if (anon_vma_clone(importer, exporter)) return -ENOMEM;
        importer->anon_vma = exporter->anon_vma;
      }
    }
    bool boundary_moves = adjust != 0;

    // A file area is keyed by its page offsets in the mapping's tree: it
    // leaves the tree while they change.
    address_space* mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    if (mapping) {
      mutex_lock(&mapping->i_mmap_mutex);
      vma_file_tree_remove(vma, mapping);
      if (boundary_moves) vma_file_tree_remove(next, mapping);
    }

    struct anon_vma* anon = vma->anon_vma;
    if (!anon && boundary_moves) anon = next->anon_vma;
    if (anon) {
      down_write(&anon->root->rwsem);
      anon_vma_interval_tree_pre_update(vma);
      if (boundary_moves) anon_vma_interval_tree_pre_update(next);
    }

    bool start_changed = start != vma->vm_start, end_changed = end != vma->vm_end;
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_pgoff = pgoff;
    if (boundary_moves) {
      next->vm_start += static_cast<u32>(adjust) << 12;
      next->vm_pgoff += static_cast<u32>(adjust);
    }

    if (remove_next) {
      vma_rb_erase(next, &mm->vma_tree);
      vma->vm_next = next->vm_next;
      if (next->vm_next) next->vm_next->vm_prev = vma;
      if (mm->vma_cache == next) mm->vma_cache = vma;
    } else if (insert) {
      vm_area_struct* prev;
      rb_node** rb_link;
      rb_node* rb_parent;
      find_vma_links(mm, insert->vm_start, insert->vm_end, &prev, &rb_link, &rb_parent);
      __vma_link(mm, insert, prev, rb_link, rb_parent);
      mm->map_count++;
    } else {
      if (start_changed) vma_gap_update(vma);
      if (end_changed) {
        if (!next) mm->highest_vm_end = end;
        else if (!boundary_moves) vma_gap_update(next);
      }
    }
    if (start_changed && (remove_next || insert)) vma_gap_update(vma);

    if (anon) {
      anon_vma_interval_tree_post_update(vma);
      if (boundary_moves) anon_vma_interval_tree_post_update(next);
      up_write(&anon->root->rwsem);
    }
    if (mapping) {
      if (boundary_moves) vma_file_tree_insert(next, mapping);
      vma_file_tree_insert(vma, mapping);
      if (insert && insert->vm_file) {
        if (insert->vm_flags & VM_SHARED) mapping->i_mmap_writable++;
        vma_file_tree_insert(insert, mapping);
      }
      if (remove_next) {
        if (next->vm_flags & VM_SHARED) mapping->i_mmap_writable--;
        vma_file_tree_remove(next, mapping);
      }
      mutex_unlock(&mapping->i_mmap_mutex);
    }

    if (!remove_next) return 0;
    if (next->anon_vma) unlink_anon_vmas(next);
    if (next->vm_file) fput(next->vm_file);
    mm->map_count--;
    vm_area_free(next);
    if (remove_next == 2) {
      // The range also covered the area after next: remove it too.
      remove_next = 0;
      end = vma->vm_next->vm_end;
      continue;
    }
    if (vma->vm_next) vma_gap_update(vma->vm_next);
    else mm->highest_vm_end = end;
    return 0;
  }
}

vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, u32 addr, u32 end, u32 vm_flags,
                          struct anon_vma* anon, file* filp, u32 pgoff) {
  u32 pglen = (end - addr) >> 12;
  if (vm_flags & VM_SPECIAL) return nullptr;
  vm_area_struct* next = prev ? prev->vm_next : mm->vma_list;
  vm_area_struct* area = next;
  if (next && next->vm_end == end) next = next->vm_next;

  if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon, filp, pgoff)) {
    int err;
    if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon, filp, pgoff, pglen) &&
        (!prev->anon_vma || !next->anon_vma || prev->anon_vma == next->anon_vma))
      err = vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr);
    else
      err = vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr);
    return err ? nullptr : prev;
  }

  if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon, filp, pgoff, pglen)) {
    int err;
    if (prev && addr < prev->vm_end)
      err = vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr);
    else
      err = vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr);
    if (err) return nullptr;
    return (prev && addr < prev->vm_end) ? prev->vm_next : area;
  }
  return nullptr;
}

int __split_vma(mm_struct* mm, vm_area_struct* vma, u32 addr, int new_below) {
  vm_area_struct* fresh = vm_area_alloc_zeroed();
  if (!fresh) return -ENOMEM;
  *fresh = *vma;
  INIT_LIST_HEAD(&fresh->anon_vma_chain);
  if (new_below) {
    fresh->vm_end = addr;
  } else {
    fresh->vm_start = addr;
    fresh->vm_pgoff += (addr - vma->vm_start) >> 12;
  }
  if (anon_vma_clone(fresh, vma)) {
    vm_area_free(fresh);
    return -ENOMEM;
  }
  if (fresh->vm_file) get_file(fresh->vm_file);
  if (fresh->vm_ops && fresh->vm_ops->open) fresh->vm_ops->open(fresh);
  int err;
  if (new_below)
    err = vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - fresh->vm_start) >> 12), fresh);
  else
    err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, fresh);
  if (!err) return 0;
  if (fresh->vm_ops && fresh->vm_ops->close) fresh->vm_ops->close(fresh);
  if (fresh->vm_file) fput(fresh->vm_file);
  unlink_anon_vmas(fresh);
  vm_area_free(fresh);
  return err;
}

int split_vma(mm_struct* mm, vm_area_struct* vma, u32 addr, int new_below) {
  if (mm->map_count >= sysctl_max_map_count) return -ENOMEM;
  return __split_vma(mm, vma, addr, new_below);
}

}  // namespace zelvo
