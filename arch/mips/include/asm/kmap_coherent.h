// Temporary coherent mappings: a user page reached by the kernel at the
// user address's cache colour, through one wired TLB entry in the top of
// the kernel's mapped segment, so that the virtually indexed data cache
// holds its lines where the user mapping finds them. And the copies of
// user pages built on them.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct page;
struct vm_area_struct;

// The 16 slots: 8 colours (user address bits 12-14) for process context
// at KMAP_COHERENT_BASE, 8 more for interrupt context above them.
inline constexpr u32 KMAP_COHERENT_BASE = 0xFFFD0000u;
inline constexpr u32 KMAP_COHERENT_COLOURS = 8;
inline constexpr u32 KMAP_COHERENT_SLOTS = 2 * KMAP_COHERENT_COLOURS;

// The slot address for a user address in the given context.
inline constexpr u32 kmap_coherent_slot(u32 uaddr, bool in_irq) {
  return 0xFFFE0000u - (KMAP_COHERENT_SLOTS - ((uaddr >> 12) & 7) - (in_irq ? KMAP_COHERENT_COLOURS : 0)) * 4096u;
}

// Maps pg at the colour of user address uaddr and returns its kernel
// address there. Until the matching kunmap_coherent the caller may neither
// sleep nor fault (the preemption count stays raised). A page whose data
// cache lines are marked dirty under its kernel address is refused (bug).
void* kmap_coherent(page* pg, u32 uaddr);
// Releases the most recent mapping of the calling CPU.
void kunmap_coherent();

// The copy-on-write copy of from into to for the user address vaddr of
// area vma: read at the user's colour when the source is mapped in user
// space, written back before the copy is used.
void copy_user_highpage(page* to, page* from, u32 vaddr, vm_area_struct* vma);

// A page is clean when it is mapped in user space and holds no data cache
// lines marked dirty under its kernel address: it may be reached at the
// user's colour.
bool page_user_coherent(const page* pg);

}  // namespace zelvo
