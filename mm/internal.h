// What the files of the memory manager share among themselves.
#pragma once

#include <asm/irqflags.h>
#include <zelvo/config.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>

namespace zelvo {

extern per_cpu_pageset boot_pageset[NR_CPUS];
extern u32 highest_memmap_pfn;
extern unsigned long vm_total_pages;

// Allocation flags passed down the page allocator.
inline constexpr int ALLOC_WMARK_MIN = 0;
inline constexpr int ALLOC_WMARK_LOW = 1;
inline constexpr int ALLOC_WMARK_HIGH = 2;
inline constexpr int ALLOC_NO_WATERMARKS = 0x4;
inline constexpr int ALLOC_WMARK_MASK = ALLOC_NO_WATERMARKS - 1;
inline constexpr int ALLOC_HARDER = 0x10;
inline constexpr int ALLOC_HIGH = 0x20;
inline constexpr int ALLOC_CPUSET = 0x40;

void mminit_validate_memmodel_limits(u32* start_pfn, u32* end_pfn);

// Bursts of bad-state reports: 60 are shown, then the rest are only
// counted until 60 s after the burst began; the first report shown after
// that logs how many were held back ("BUG: Bad <what>: ...").
struct bad_report_burst {
  unsigned long resume;
  unsigned long nr_shown;
  unsigned long nr_unshown;
};
bool bad_report_may_show(bad_report_burst* burst, const char* what);

// The per-CPU record defaults for a batch size.
void setup_pageset(per_cpu_pageset* p, u32 batch);

// Marks freed memory unusable, and memory handed out usable again, for the
// sanitizers of the hosted build; nothing in other builds.
#if defined(ZELVO_HOSTED) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_POISON_FREED 1
#endif
#endif
#ifdef ZELVO_POISON_FREED
inline void kernel_poison_pages(const void* addr, size_t size) {
  if (size) zs_poison(to_kaddr(addr), static_cast<u32>(size));
}
inline void kernel_unpoison_pages(const void* addr, size_t size) {
  if (size) zs_unpoison(to_kaddr(addr), static_cast<u32>(size));
}
#else
inline void kernel_poison_pages(const void*, size_t) {}
inline void kernel_unpoison_pages(const void*, size_t) {}
#endif

// The fast paths of the per-CPU lists and arrays (one pop or push, no lock,
// no call out) run with local interrupts off. On the board that is two
// Status writes. In the hosted build an interrupt reaches native code only
// at a check point, and these few instructions pass none, so they are
// already atomic on their CPU: the Status round trip through the board is
// skipped there.
struct fastpath_irq_guard {
#ifdef ZELVO_HOSTED
  fastpath_irq_guard() {}
#else
  fastpath_irq_guard() : flags(arch_local_irq_save()) {}
  ~fastpath_irq_guard() { arch_local_irq_restore(flags); }
  u32 flags;
#endif
};

inline page* lru_to_page(list_head* l) {
  return reinterpret_cast<page*>(reinterpret_cast<u8*>(l) - __builtin_offsetof(page, lru));
}

}  // namespace zelvo
