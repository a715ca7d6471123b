// Pages: the per-frame records, their conversions to and from kernel
// addresses, and the page allocator.
#pragma once

#include <asm/atomic.h>
#include <zelvo/gfp.h>
#include <zelvo/kaddr.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 PAGE_SHIFT = 12;
inline constexpr u32 PAGE_SIZE = 1u << PAGE_SHIFT;
inline constexpr u32 PAGE_MASK = ~(PAGE_SIZE - 1);

inline constexpr u32 PAGE_ALIGN(u32 x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }
inline u32 offset_in_page(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)) & (PAGE_SIZE - 1); }

// The record of one 4 KB frame. Records are 4-byte aligned, so users may
// keep marks in the low two bits of a record's address.
struct page {
  u32 flags;
  atomic_t _count;    // references; 0 for a free frame
  kaddr_t first_page;  // a compound tail page's head
};

// Bits of a page record's flags.
enum : u32 {
  PG_reserved = 10,
  PG_compound = 14,
  PG_reclaim = 17,  // with PG_compound: a tail page
};

inline bool PageReserved(const page* pg) { return pg->flags & (1u << PG_reserved); }
inline bool PageTail(const page* pg) {
  constexpr u32 tail = (1u << PG_compound) | (1u << PG_reclaim);
  return (pg->flags & tail) == tail;
}
inline page* compound_head(page* pg) { return PageTail(pg) ? from_kaddr<page>(pg->first_page) : pg; }
// The references of a page; a tail page counts with its head.
inline int page_count(page* pg) { return atomic_read(&compound_head(pg)->_count); }

// Physical addresses and the kernel addresses they are seen at: below
// 0x20000000 at 0x80000000 + physical (cached), above it at 0xA0000000 +
// physical (the wired window at 0xC0000000).
inline u32 __pa(const void* p) {
  kaddr_t k = to_kaddr(p);
  return k < 0xA0000000u ? k - 0x80000000u : k - 0xA0000000u;
}
inline void* __va(u32 phys) { return from_kaddr(phys < 0x20000000u ? 0x80000000u + phys : 0xA0000000u + phys); }

page* pfn_to_page(u32 pfn);
u32 page_to_pfn(const page* pg);
inline page* virt_to_page(const void* p) { return pfn_to_page(__pa(p) >> PAGE_SHIFT); }
inline void* page_address(const page* pg) { return __va(page_to_pfn(pg) << PAGE_SHIFT); }
inline page* nth_page(page* pg, u32 n) { return pfn_to_page(page_to_pfn(pg) + n); }

// 2^order contiguous pages: their kernel address (as a number), or 0.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }
void free_pages(unsigned long addr, unsigned int order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

// Logs the free-area report and the page counts of the whole machine.
void show_mem(unsigned int filter);

// Start-up steps: the fallback order of the memory zones, and the page
// allocator's CPU hotplug handling.
void build_all_zonelists();
void page_alloc_init();

}  // namespace zelvo
