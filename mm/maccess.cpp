// Copies of kernel memory that may not be there: each page is checked
// before it is touched (RAM behind the direct and wired windows, a present
// entry in mapped kernel space), so that a bad address gives -EFAULT instead
// of a fault.
#include <asm/kpgtable.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

bool kernel_page_present(u32 addr) {
  if (addr < 0x80000000u) return false;  // user space is not kernel memory
  if (addr < 0xE0000000u) {
    u32 phys = addr < 0xA0000000u ? addr - 0x80000000u : addr - 0xA0000000u;
    // Between the RAM banks lies the SoC's register space.
    return pfn_valid(phys >> PAGE_SHIFT);
  }
  pte_t* pte = kernel_pte_lookup(addr, false);
  return pte && pte_present(*pte);
}

bool range_present(u32 addr, size_t size) {
  if (!size) return true;
  if (u64{addr} + size > 0x100000000ull) return false;
  for (u32 page = addr & PAGE_MASK; page <= static_cast<u32>(addr + size - 1); page += PAGE_SIZE) {
    if (!kernel_page_present(page)) return false;
    if (page >= PAGE_MASK) break;
  }
  return true;
}

}  // namespace

long probe_kernel_read(void* dst, const void* src, size_t size) {
  if (!range_present(to_kaddr(src), size)) return -EFAULT;
  memcpy(dst, src, size);
  return 0;
}

long probe_kernel_write(void* dst, const void* src, size_t size) {
  if (!range_present(to_kaddr(dst), size)) return -EFAULT;
  memcpy(dst, src, size);
  return 0;
}

}  // namespace zelvo
