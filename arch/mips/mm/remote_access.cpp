// Access to another process's page (ptrace and the other remote readers and
// writers). A page mapped in user space is reached at the owner's cache
// colour, so the owner's mapping sees the bytes at once; any other is
// reached through the kernel's address and marked, so that its lines are
// written back when a user mapping appears. A write into code also drops
// what the instruction cache holds of the page.
#include <asm/cacheflush.h>
#include <asm/kmap_coherent.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 page_offset_of(u32 vaddr) { return vaddr & (PAGE_SIZE - 1); }

}  // namespace

void copy_to_user_page(vm_area_struct* vma, page* pg, u32 vaddr, void* dst, const void* src, u32 len) {
  if (page_user_coherent(pg)) {
    memcpy(static_cast<u8*>(kmap_coherent(pg, vaddr)) + page_offset_of(vaddr), src, len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    set_page_flag(pg, PG_dcache_dirty);
  }
  if ((vma->vm_flags & VM_EXEC) && flush_cache_page) flush_cache_page(vma, vaddr, page_to_pfn(pg));
}

void copy_from_user_page(vm_area_struct*, page* pg, u32 vaddr, void* dst, const void* src, u32 len) {
  if (page_user_coherent(pg)) {
    memcpy(dst, static_cast<const u8*>(kmap_coherent(pg, vaddr)) + page_offset_of(vaddr), len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    set_page_flag(pg, PG_dcache_dirty);
  }
}

}  // namespace zelvo
