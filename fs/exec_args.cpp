// The argument area of an exec: the stack area of the new address space,
// the argument and environment strings copied into it from the top down,
// and its move to the program's final stack top.
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/rwsem.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>

#include "exec_internal.h"

namespace zelvo {

namespace {

// Flags of the argument area: a growing, accounted stack that may be
// executed, with the marker of an unfinished stack set-up (reads and
// writes of both kinds).
constexpr u32 VM_STACK_INCOMPLETE_SETUP = VM_RAND_READ | VM_SEQ_READ;
constexpr u32 VM_STACK_FLAGS = VM_GROWSDOWN | VM_ACCOUNT | VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD |
                               VM_MAYWRITE | VM_MAYEXEC;
// Room the stack may grow into at once, and the size up to which the
// argument area is not held to the stack limit.
constexpr u32 STACK_EXPAND = 131072;
constexpr u32 ARG_MAX = 131072;

}  // namespace

int bprm_mm_init(zelvo_binprm* bprm) {
  mm_struct* mm = mm_alloc();
  if (!mm) return -ENOMEM;
  bprm->mm = mm;
  init_new_context(mm);
  auto* vma = static_cast<vm_area_struct*>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  if (!vma) return -ENOMEM;
  INIT_LIST_HEAD(&vma->anon_vma_chain);
  vma->vm_mm = mm;
  vma->vm_end = EXEC_STACK_TOP;
  vma->vm_start = vma->vm_end - PAGE_SIZE;
  vma->vm_flags = VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
  vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
  down_write(&mm->mmap_sem);
  int err = insert_vm_struct(mm, vma);
  up_write(&mm->mmap_sem);
  if (err) {
    kmem_cache_free(vm_area_cachep, vma);
    return err;
  }
  bprm->vma = vma;
  mm->stack_vm = mm->total_vm = 1;
  bprm->p = vma->vm_end - 4;
  return 0;
}

void acct_arg_size(zelvo_binprm* bprm, u32 pages) {
  mm_struct* mm = get_current()->mm;
  long diff = static_cast<long>(pages) - static_cast<long>(bprm->vma_pages);
  bprm->vma_pages = pages;
  if (mm && diff) add_mm_counter(mm, MM_ANONPAGES, diff);
}

namespace {

// The page of the argument area holding pos, with a reference; a write
// grows the area and charges it, and refuses an area beyond the stack
// limit. Null when the page cannot be had.
page* get_arg_page(zelvo_binprm* bprm, u32 pos, bool write) {
  page* pg;
  down_read(&bprm->mm->mmap_sem);
  long got = get_user_pages(get_current(), bprm->mm, pos, 1, write, 1, &pg, nullptr);
  up_read(&bprm->mm->mmap_sem);
  if (got <= 0) return nullptr;
  if (write) {
    u32 size = bprm->vma->vm_end - bprm->vma->vm_start;
    acct_arg_size(bprm, size / PAGE_SIZE);
    if (size > ARG_MAX && size > rlimit(RLIMIT_STACK) / 4) {
      put_page(pg);
      return nullptr;
    }
  }
  return pg;
}

// Where the strings come from: user memory, or kernel memory.
struct string_source {
  bool kernel;
  u32 user_vector;
  const char* const* kernel_vector;
};

// The address and length (terminator included) of string i; 0 and an
// error on failure.
int string_at(const string_source& src, int i, u32* addr, const char** kaddr, u32* len) {
  if (src.kernel) {
    *kaddr = src.kernel_vector[i];
    *len = static_cast<u32>(strnlen(*kaddr, MAX_ARG_STRLEN)) + 1;
    return *len > MAX_ARG_STRLEN ? -E2BIG : 0;
  }
  if (get_user(*addr, src.user_vector + 4 * static_cast<u32>(i))) return -EFAULT;
  // One byte more than the limit tells a string of exactly the limit from
  // a longer one.
  *len = strnlen_user(*addr, MAX_ARG_STRLEN + 1);
  if (!*len) return -EFAULT;
  return *len > MAX_ARG_STRLEN ? -E2BIG : 0;
}

int copy_piece(const string_source& src, char* to, u32 addr, const char* kaddr, u32 offset, u32 n) {
  if (src.kernel) {
    memcpy(to, kaddr + offset, n);
    return 0;
  }
  return copy_from_user(to, addr + offset, n) ? -EFAULT : 0;
}

// Copies the strings from the last to the first, each downwards from the
// argument top in pieces that never cross a page.
int copy_string_list(int argc, const string_source& src, zelvo_binprm* bprm) {
  page* held = nullptr;
  u32 held_pos = 0;
  int ret = 0;
  while (argc-- > 0) {
    u32 addr = 0;
    const char* kaddr = nullptr;
    u32 len;
    ret = string_at(src, argc, &addr, &kaddr, &len);
    if (ret) break;
    u32 pos = bprm->p;
    bprm->p -= len;
    while (len > 0) {
      if (fatal_signal_pending(get_current())) {
        ret = -ERESTARTNOHAND;
        goto out;
      }
      cond_resched();
      u32 offset = pos % PAGE_SIZE;
      if (offset == 0) offset = PAGE_SIZE;
      u32 bytes = offset < len ? offset : len;
      offset -= bytes;
      pos -= bytes;
      len -= bytes;
      if (!held || held_pos != (pos & PAGE_MASK)) {
        page* pg = get_arg_page(bprm, pos, true);
        if (!pg) {
          ret = -E2BIG;
          goto out;
        }
        if (held) put_page(held);
        held = pg;
        held_pos = pos & PAGE_MASK;
        flush_cache_page(bprm->vma, held_pos, page_to_pfn(held));
      }
      ret = copy_piece(src, static_cast<char*>(page_address(held)) + offset, addr, kaddr, len, bytes);
      if (ret) goto out;
    }
  }
out:
  if (held) put_page(held);
  return ret;
}

}  // namespace

int copy_strings(int argc, u32 argv, zelvo_binprm* bprm) {
  return copy_string_list(argc, string_source{false, argv, nullptr}, bprm);
}

int copy_strings_kernel(int argc, const char* const* argv, zelvo_binprm* bprm) {
  return copy_string_list(argc, string_source{true, 0, argv}, bprm);
}

int remove_arg_zero(zelvo_binprm* bprm) {
  if (!bprm->argc) return 0;
  u32 offset;
  do {
    offset = bprm->p & ~PAGE_MASK;
    page* pg = get_arg_page(bprm, bprm->p, false);
    if (!pg) return -EFAULT;
    const char* kaddr = static_cast<const char*>(page_address(pg));
    for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++) {
    }
    put_page(pg);
  } while (offset == PAGE_SIZE);
  bprm->p++;
  bprm->argc--;
  return 0;
}

int bprm_change_interp(const char* interp, zelvo_binprm* bprm) {
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  bprm->interp = kstrdup(interp, GFP_KERNEL);
  if (!bprm->interp) return -ENOMEM;
  return 0;
}

namespace {

// Moves the stack area down by shift bytes with its pages: widen it, move
// the page tables, free the tables of the part no longer used, shrink it.
int shift_arg_pages(vm_area_struct* vma, u32 shift) {
  mm_struct* mm = vma->vm_mm;
  u32 old_start = vma->vm_start, old_end = vma->vm_end;
  u32 length = old_end - old_start;
  u32 new_start = old_start - shift, new_end = old_end - shift;
  if (vma != find_vma(mm, new_start)) return -EFAULT;
  if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr)) return -ENOMEM;
  if (move_page_tables(vma, old_start, vma, new_start, length, false) != length) return -ENOMEM;
  lru_add_drain();
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, false);
  u32 ceiling = vma->vm_next ? vma->vm_next->vm_start : 0;
  if (new_end > old_start) free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
  else free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
  tlb_finish_mmu(&tlb, new_end, old_end);
  vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr);
  return 0;
}

}  // namespace

int setup_arg_pages(zelvo_binprm* bprm, u32 stack_top, int executable_stack) {
  mm_struct* mm = get_current()->mm;
  vm_area_struct* vma = bprm->vma;
  stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
  if (stack_top < mmap_min_addr || vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr) return -ENOMEM;
  u32 stack_shift = vma->vm_end - stack_top;
  bprm->p -= stack_shift;
  mm->arg_start = bprm->p;
  if (bprm->loader) bprm->loader -= stack_shift;
  bprm->exec -= stack_shift;

  down_write(&mm->mmap_sem);
  u32 vm_flags = VM_STACK_FLAGS;
  if (executable_stack == EXSTACK_DISABLE_X) vm_flags &= ~VM_EXEC;
  vm_flags |= mm->default_flags | VM_STACK_INCOMPLETE_SETUP;
  vm_area_struct* prev = nullptr;
  int ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
  if (!ret && stack_shift) ret = shift_arg_pages(vma, stack_shift);
  if (!ret) {
    vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
    u32 stack_size = vma->vm_end - vma->vm_start;
    u32 rlim_stack = rlimit(RLIMIT_STACK) & PAGE_MASK;
    u32 stack_base = stack_size + STACK_EXPAND > rlim_stack ? vma->vm_end - rlim_stack : vma->vm_start - STACK_EXPAND;
    mm->stack_start = bprm->p;
    if (expand_stack(vma, stack_base)) ret = -EFAULT;
  }
  up_write(&mm->mmap_sem);
  return ret;
}

}  // namespace zelvo
