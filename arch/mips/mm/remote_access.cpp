// Access to another process's page through the kernel's mapping of it
// (ptrace and the other remote readers and writers): what is written must
// reach the caches the owner reads it through, the instruction cache too
// when the page holds code.
#include <asm/cacheflush.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/string.h>

namespace zelvo {

void copy_to_user_page(vm_area_struct* vma, page* pg, u32 vaddr, void* dst, const void* src, u32 len) {
  memcpy(dst, src, len);
  // The kernel's alias may differ in colour from the owner's mapping:
  // write it back so the owner's view sees the bytes.
  if (flush_data_cache_page) flush_data_cache_page(to_kaddr(page_address(pg)));
  // Code: also drop what the instruction side holds of the page.
  if ((vma->vm_flags & VM_EXEC) && flush_cache_page) flush_cache_page(vma, vaddr & PAGE_MASK, page_to_pfn(pg));
}

void copy_from_user_page(vm_area_struct*, page*, u32, void* dst, const void* src, u32 len) { memcpy(dst, src, len); }

}  // namespace zelvo
