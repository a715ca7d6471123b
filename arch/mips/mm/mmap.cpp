// The user address-space layout: where new mappings go (bottom-up from the
// legacy base or top-down below the stack gap), their cache-colour
// alignment, and the randomisation of the mapping base and heap start.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <zelvo/signal_struct.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>

namespace zelvo {

namespace {

// Task flag: the program loader asked for a randomised address space.
constexpr u32 TASK_F_RANDOMIZE = 0x400000;
// Personality bit of the compatibility (legacy) layout.
constexpr u32 ADDR_COMPAT_LAYOUT = 0x200000;

enum mmap_direction { UP, DOWN };

u32 err(int e) { return static_cast<u32>(e); }

u32 random_u32() {
  u32 r;
  get_random_bytes(&r, sizeof r);
  return r;
}

u32 colour_align(u32 addr, u32 pgoff) {
  return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << 12) & shm_align_mask);
}

u32 current_personality() { return get_current()->personality; }
u32 current_stack_limit() { return task_rlimit(get_current(), RLIMIT_STACK); }

u32 mmap_random_offset() {
  if (!(get_current()->flags & TASK_F_RANDOMIZE)) return 0;
  return (random_u32() << 12) & 0xffffff;
}

}  // namespace

u32 arch_get_unmapped_area_common(file* filp, u32 addr, u32 len, u32 pgoff, u32 flags, int dir) {
  if (len > TASK_SIZE) return err(-ENOMEM);
  if (flags & MAP_FIXED) {
    if (TASK_SIZE - len < addr) return err(-EINVAL);
    if ((flags & MAP_SHARED) && ((addr - (pgoff << 12)) & shm_align_mask)) return err(-EINVAL);
    return addr;
  }
  bool do_colour_align = filp || (flags & MAP_SHARED);
  mm_struct* mm = get_current()->mm;
  if (addr) {
    addr = do_colour_align ? colour_align(addr, pgoff) : PAGE_ALIGN(addr);
    if (TASK_SIZE - len >= addr) {
      vm_area_struct* vma = find_vma(mm, addr);
      if (!vma || addr + len <= vma->vm_start) return addr;
    }
  }
  unmapped_area_request info = {};
  info.length = len;
  info.align_mask = do_colour_align ? (shm_align_mask & PAGE_MASK) : 0;
  info.align_offset = pgoff << 12;
  if (dir == DOWN) {
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.low_limit = PAGE_SIZE;
    info.high_limit = mm->mmap_base;
    addr = unmapped_area_topdown(&info);
    if (!(addr & ~PAGE_MASK)) return addr;
    // No room below the base: fall back to the bottom-up search.
  }
  info.flags = 0;
  info.low_limit = mm->mmap_base;
  info.high_limit = TASK_SIZE;
  return unmapped_area(&info);
}

u32 arch_get_unmapped_area(file* filp, u32 addr, u32 len, u32 pgoff, u32 flags) {
  return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, UP);
}

u32 arch_get_unmapped_area_topdown(file* filp, u32 addr, u32 len, u32 pgoff, u32 flags) {
  return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, DOWN);
}

void arch_pick_mmap_layout(mm_struct* mm) {
  u32 random = mmap_random_offset();
  u32 stack = current_stack_limit();
  if ((current_personality() & ADDR_COMPAT_LAYOUT) || stack == RLIM_INFINITY || sysctl_legacy_va_layout) {
    mm->mmap_base = TASK_UNMAPPED_BASE + random;
    mm->get_unmapped_area = arch_get_unmapped_area;
    mm->unmap_area = arch_unmap_area;
    return;
  }
  u32 gap = stack < MMAP_MIN_GAP ? MMAP_MIN_GAP : stack > MMAP_MAX_GAP ? MMAP_MAX_GAP : stack;
  mm->mmap_base = PAGE_ALIGN(TASK_SIZE - gap - random);
  mm->get_unmapped_area = arch_get_unmapped_area_topdown;
  mm->unmap_area = arch_unmap_area_topdown;
}

u32 arch_randomize_brk(mm_struct* mm) {
  u32 r = (random_u32() << 12) & 0x7fffff;
  u32 fresh = PAGE_ALIGN(mm->brk + r);
  return fresh < mm->brk ? mm->brk : fresh;
}

}  // namespace zelvo
