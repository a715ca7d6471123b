// The 32-bit page-table entry. Present, read, write, accessed and modified
// are kept by software; global, valid, dirty and the cache attribute are the
// hardware's EntryLo bits, so that EntryLo is the entry shifted right by 5.
// Cores with read/execute inhibit use a second layout, in which EntryLo is
// the entry rotated right by 6 (no-execute and no-read land in bits 30, 31).
#pragma once

#include <asm/cpu-info.h>
#include <zelvo/types.h>

namespace zelvo {

using pte_t = u32;

inline constexpr u32 _PAGE_PRESENT = 1u << 0;
inline constexpr u32 _PAGE_READ = 1u << 1;
inline constexpr u32 _PAGE_WRITE = 1u << 2;
inline constexpr u32 _PAGE_ACCESSED = 1u << 3;
inline constexpr u32 _PAGE_MODIFIED = 1u << 4;
inline constexpr u32 _PAGE_GLOBAL = 1u << 5;
inline constexpr u32 _PAGE_VALID = 1u << 6;
inline constexpr u32 _PAGE_DIRTY = 1u << 7;
inline constexpr u32 _CACHE_SHIFT = 8;
inline constexpr u32 _PFN_SHIFT = 11;
inline constexpr u32 _PTE_TO_ENTRYLO_SHIFT = 5;

// The layout with read/execute inhibit.
inline constexpr u32 _PAGE_RIXI_PRESENT = 1u << 0;
inline constexpr u32 _PAGE_RIXI_WRITE = 1u << 1;
inline constexpr u32 _PAGE_RIXI_ACCESSED = 1u << 2;
inline constexpr u32 _PAGE_RIXI_MODIFIED = 1u << 3;
inline constexpr u32 _PAGE_RIXI_NO_EXEC = 1u << 4;
inline constexpr u32 _PAGE_RIXI_NO_READ = 1u << 5;
inline constexpr u32 _PAGE_RIXI_GLOBAL = 1u << 6;
inline constexpr u32 _PAGE_RIXI_VALID = 1u << 7;
inline constexpr u32 _PAGE_RIXI_DIRTY = 1u << 8;
inline constexpr u32 _CACHE_RIXI_SHIFT = 9;
inline constexpr u32 _PFN_RIXI_SHIFT = 12;

// Cache-attribute values of the entry's cache field.
inline constexpr u32 _CACHE_UNCACHED_VALUE = 2;
inline constexpr u32 _CACHE_CACHABLE_VALUE = 3;

// The bits of the layout the boot CPU uses, for code that serves both.
struct pte_layout {
  u32 present, write, accessed, modified, global, valid, dirty;
  u32 cache_shift, pfn_shift;
};

inline constexpr pte_layout pte_layout_plain = {_PAGE_PRESENT, _PAGE_WRITE,  _PAGE_ACCESSED, _PAGE_MODIFIED,
                                                _PAGE_GLOBAL,  _PAGE_VALID,  _PAGE_DIRTY,    _CACHE_SHIFT,
                                                _PFN_SHIFT};
inline constexpr pte_layout pte_layout_rixi = {
    _PAGE_RIXI_PRESENT, _PAGE_RIXI_WRITE, _PAGE_RIXI_ACCESSED, _PAGE_RIXI_MODIFIED, _PAGE_RIXI_GLOBAL,
    _PAGE_RIXI_VALID,   _PAGE_RIXI_DIRTY, _CACHE_RIXI_SHIFT,   _PFN_RIXI_SHIFT};

inline const pte_layout& current_pte_layout() { return cpu_has_rixi() ? pte_layout_rixi : pte_layout_plain; }

// The EntryLo form of an entry.
inline u32 pte_to_entrylo(pte_t pte) {
  if (!cpu_has_rixi()) return pte >> _PTE_TO_ENTRYLO_SHIFT;
  return (pte >> 6) | ((pte & (_PAGE_RIXI_NO_EXEC | _PAGE_RIXI_NO_READ)) << 26);
}

}  // namespace zelvo
