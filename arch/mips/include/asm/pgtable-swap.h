// The two non-present forms of a user page-table entry. Both keep the
// present bit and the hardware valid bit clear, so that a TLB entry loaded
// from them is invalid and an access faults into the kernel, and both keep
// the global bit clear, which an empty entry may carry.
//
// A swap entry: the area number in bits 8-12, the page offset in bits
// 13-31 (so offsets below 0x80000 only).
// A file offset (a page of a nonlinear area): the file bit 4 set, a 28-bit
// page offset in bits 1-3, one spare bit below bit 8 and bits 8-31. The
// spare bit is the dirty bit 7 in the plain layout and the no-read bit 5
// in the layout with read/execute inhibit (where bit 7 is valid).
#pragma once

#include <asm/pgtable.h>

namespace zelvo {

inline constexpr u32 _PAGE_FILE = 1u << 4;
inline constexpr u32 PTE_SWAP_TYPE_SHIFT = 8;
inline constexpr u32 PTE_SWAP_TYPE_BITS = 5;
inline constexpr u32 PTE_SWAP_OFFSET_SHIFT = 13;
inline constexpr u32 PTE_SWAP_OFFSET_LIMIT = 1u << (32 - PTE_SWAP_OFFSET_SHIFT);  // 0x80000
inline constexpr u32 PTE_FILE_MAX_BITS = 28;

inline u32 __swp_type_of_pte(pte_t pte) { return (pte >> PTE_SWAP_TYPE_SHIFT) & ((1u << PTE_SWAP_TYPE_BITS) - 1); }
inline u32 __swp_offset_of_pte(pte_t pte) { return pte >> PTE_SWAP_OFFSET_SHIFT; }
inline pte_t __swp_pte(u32 type, u32 offset) {
  return (type << PTE_SWAP_TYPE_SHIFT) | (offset << PTE_SWAP_OFFSET_SHIFT);
}

inline u32 pte_file_spare_bit() { return cpu_has_rixi() ? 5u : 7u; }
inline bool pte_file(pte_t pte) { return !(pte & current_pte_layout().present) && (pte & _PAGE_FILE); }
inline pte_t pgoff_to_pte(u32 off) {
  return ((off & 7) << 1) | (((off >> 3) & 1) << pte_file_spare_bit()) | ((off >> 4) << 8) | _PAGE_FILE;
}
inline u32 pte_to_pgoff(pte_t pte) {
  return ((pte >> 1) & 7) | (((pte >> pte_file_spare_bit()) & 1) << 3) | ((pte >> 8) << 4);
}

}  // namespace zelvo
