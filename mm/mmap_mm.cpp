// The life of an address space: creation with an empty area set and a new
// directory, the copy of its areas at fork, and release by users and
// references.
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/aio.h>
#include <zelvo/file.h>
#include <zelvo/rmap.h>
#include <zelvo/slab.h>
#include <zelvo/fs.h>
#include <zelvo/string.h>
#include <zelvo/swapfile.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

constexpr u32 MMF_DUMP_FILTER_MASK = 0x1ff;
// The dump filter occupies bits 2 to 8: anonymous private and shared
// memory and ELF headers by default, or what "coredump_filter=" says.
u32 default_dump_filter = 0x8C;

int coredump_filter_setup(char* s) {
  default_dump_filter = static_cast<u32>(simple_strtoull(s, nullptr, 0) << 2) & 0x1FC;
  return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

mm_struct* mm_init_fields(mm_struct* mm) {
  memset(mm, 0, sizeof(*mm));
  atomic_set(&mm->mm_users, 1);
  atomic_set(&mm->mm_count, 1);
  init_rwsem(&mm->mmap_sem);
  INIT_LIST_HEAD(&mm->swap_mm_link);
  mm_struct* parent = get_current()->mm;
  mm->mm_flags = parent ? parent->mm_flags & MMF_DUMP_FILTER_MASK : default_dump_filter;
  mm->cached_hole_size = 0xffffffffu;
  mm->free_area_cache = LEGACY_MMAP_BASE;
  mm->task_size = USER_SPACE_LIMIT;
  INIT_HLIST_HEAD(&mm->ioctx_list);
  init_new_context(mm);
  mm->pgd = pgd_alloc(mm);
  if (!mm->pgd) {
    kmem_cache_free(mm_cachep, mm);
    return nullptr;
  }
  return mm;
}

}  // namespace

void mmap_init() {
  vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, SLAB_PANIC, nullptr);
  mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_PANIC, nullptr);
  mmap_commit_init();
}

mm_struct* mm_alloc() {
  auto* mm = static_cast<mm_struct*>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
  if (!mm) return nullptr;
  return mm_init_fields(mm);
}

void mmdrop(mm_struct* mm) {
  if (atomic_dec_return(&mm->mm_count)) return;
  BUG_ON(mm == &init_mm);
  pgd_free(mm, mm->pgd);
  destroy_context(mm);
  kmem_cache_free(mm_cachep, mm);
}

void mmput(mm_struct* mm) {
  if (atomic_dec_return(&mm->mm_users)) return;
  exit_aio(mm);
  exit_mmap(mm);
  // Off the list swapoff walks for swap entries.
  if (!list_empty(&mm->swap_mm_link)) {
    spin_lock(&mmlist_lock);
    list_del_init(&mm->swap_mm_link);
    spin_unlock(&mmlist_lock);
  }
  if (mm->exe_file) {
    fput(mm->exe_file);
    mm->exe_file = nullptr;
  }
  mmdrop(mm);
}

int dup_mmap(mm_struct* mm, mm_struct* oldmm) {
  down_write(&oldmm->mmap_sem);
  mm->locked_vm = 0;
  mm->vma_list = nullptr;
  mm->vma_cache = nullptr;
  mm->free_area_cache = oldmm->mmap_base;
  mm->cached_hole_size = 0xffffffffu;
  mm->map_count = 0;
  mm->vma_tree = rb_root{};
  mm->highest_vm_end = 0;
  mm->get_unmapped_area = oldmm->get_unmapped_area;
  mm->unmap_area = oldmm->unmap_area;
  mm->mmap_base = oldmm->mmap_base;
  mm->total_vm = oldmm->total_vm;
  mm->shared_vm = oldmm->shared_vm;
  mm->exec_vm = oldmm->exec_vm;
  mm->stack_vm = oldmm->stack_vm;
  mm->default_flags = oldmm->default_flags;
  mm->code_start = oldmm->code_start;
  mm->code_end = oldmm->code_end;
  mm->data_start = oldmm->data_start;
  mm->data_end = oldmm->data_end;
  mm->brk_start = oldmm->brk_start;
  mm->brk = oldmm->brk;
  mm->stack_start = oldmm->stack_start;
  // The rest of what the program set up at exec: a forked child returns
  // from its signal handlers through the same signal-return page and shows
  // the same arguments, environment and auxiliary vector.
  mm->task_size = oldmm->task_size;
  mm->arg_start = oldmm->arg_start;
  mm->arg_end = oldmm->arg_end;
  mm->env_start = oldmm->env_start;
  mm->env_end = oldmm->env_end;
  memcpy(mm->saved_auxv, oldmm->saved_auxv, sizeof(mm->saved_auxv));
  mm->mm_binfmt = oldmm->mm_binfmt;
  mm->vdso = oldmm->vdso;

  vm_area_struct** pprev = &mm->vma_list;
  vm_area_struct* prev = nullptr;
  rb_node** rb_link = &mm->vma_tree.rb_node;
  rb_node* rb_parent = nullptr;
  int retval = 0;
  for (vm_area_struct* mpnt = oldmm->vma_list; mpnt; mpnt = mpnt->vm_next) {
    if (mpnt->vm_flags & VM_DONTCOPY) {
      vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -static_cast<long>(vma_pages(mpnt)));
      continue;
    }
    u32 charge = 0;
    if (mpnt->vm_flags & VM_ACCOUNT) {
      charge = vma_pages(mpnt);
      if (security_vm_enough_memory_mm(oldmm, charge)) {
        retval = -ENOMEM;
        break;
      }
    }
    vm_area_struct* tmp = vm_area_alloc_zeroed();
    if (!tmp) {
      if (charge) vm_unacct_memory(charge);
      retval = -ENOMEM;
      break;
    }
    *tmp = *mpnt;
    INIT_LIST_HEAD(&tmp->anon_vma_chain);
    tmp->vm_mm = mm;
    tmp->anon_vma = nullptr;
    if (anon_vma_fork(tmp, mpnt)) {
      vm_area_free(tmp);
      if (charge) vm_unacct_memory(charge);
      retval = -ENOMEM;
      break;
    }
    tmp->vm_flags &= ~VM_LOCKED;
    tmp->vm_next = tmp->vm_prev = nullptr;
    if (file* f = tmp->vm_file) {
      // The child's area holds the file too and joins its mapping's tree.
      address_space* mapping = f->f_mapping;
      get_file(f);
      mutex_lock(&mapping->i_mmap_mutex);
      if (tmp->vm_flags & VM_SHARED) mapping->i_mmap_writable++;
      vma_file_tree_insert(tmp, mapping);
      mutex_unlock(&mapping->i_mmap_mutex);
    }

    // Areas are copied in order: each goes after the previous one.
    *pprev = tmp;
    pprev = &tmp->vm_next;
    tmp->vm_prev = prev;
    prev = tmp;
    rb_link_node(&tmp->vm_rb, rb_parent, rb_link);
    tmp->rb_subtree_gap = 0;
    mm->highest_vm_end = tmp->vm_end;
    vma_gap_update(tmp);
    vma_rb_insert_public(tmp, &mm->vma_tree);
    rb_link = &tmp->vm_rb.rb_right;
    rb_parent = &tmp->vm_rb;
    mm->map_count++;

    retval = copy_page_range(mm, oldmm, mpnt);
    if (tmp->vm_ops && tmp->vm_ops->open) tmp->vm_ops->open(tmp);
    if (retval) break;
  }
  up_write(&oldmm->mmap_sem);
  return retval;
}

}  // namespace zelvo
