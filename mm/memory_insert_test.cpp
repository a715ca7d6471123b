// Kernel pages in user areas: a user-mappable vmalloc area mapped into an
// address space page by page, and the refusals of the insertion.
#include <asm/pgtable.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/vmalloc.h>

#include "ktest_mmap.h"

namespace zelvo {
namespace {

KTEST(vm_insert_page, a_user_mappable_area_appears_in_the_address_space) {
  ktest::mm_fixture f;
  KEXPECT_EQ(f.map(0x300000, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 0x300000u);
  vm_area_struct* vma = find_vma(f.mm, 0x300000);
  KASSERT(vma != nullptr);
  auto* buf = static_cast<u8*>(vmalloc_user(4 * PAGE_SIZE));
  KASSERT(buf != nullptr);
  KEXPECT_EQ(remap_vmalloc_range(vma, buf, 2), -EINVAL);  // 2 + 3 pages do not fit in 4
  KEXPECT_EQ(remap_vmalloc_range(vma, buf + 1, 0), -EINVAL);
  KEXPECT_EQ(remap_vmalloc_range(vma, buf, 1), 0);
  KEXPECT(vma->vm_flags & VM_MIXEDMAP);
  KEXPECT(vma->vm_flags & VM_DONTEXPAND);
  pte_t* pte = pte_offset(f.mm->pgd, 0x301000);
  KASSERT(pte != nullptr);
  KEXPECT_EQ(pte_frame(*pte), page_to_pfn(vmalloc_to_page(buf + 2 * PAGE_SIZE)));
  KEXPECT_EQ(get_mm_counter(f.mm, MM_FILEPAGES), 3l);
  KEXPECT_EQ(vm_insert_page(vma, 0x300000, vmalloc_to_page(buf)), -EBUSY);
  KEXPECT_EQ(vm_insert_page(vma, 0x400000, vmalloc_to_page(buf)), -EFAULT);
  down_write(&f.mm->mmap_sem);
  KEXPECT_EQ(do_munmap(f.mm, 0x300000, 3 * PAGE_SIZE), 0);
  up_write(&f.mm->mmap_sem);
  vfree(buf);
}

}  // namespace
}  // namespace zelvo
