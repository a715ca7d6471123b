// The area set of an address space under the mapping calls: merging,
// splitting, the free-range searches and layouts, brk, and the page tables
// freed with the areas.
#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/pgtable.h>
#include <zelvo/signal_struct.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>

#include "ktest_mmap.h"
#include "mmap_internal.h"

namespace zelvo {
namespace {

using ktest::mm_fixture;

KTEST(mmap, adjacent_compatible_ranges_merge_and_others_stay_apart) {
  mm_fixture f;
  KEXPECT_EQ(f.map(0x100000, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 0x100000u);
  KEXPECT_EQ(f.map(0x102000, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 0x102000u);
  KEXPECT_EQ(f.mm->map_count, 1);
  KEXPECT_EQ(find_vma(f.mm, 0x100000)->vm_end, 0x103000u);
  // Different protection: a new area.
  KEXPECT_EQ(f.map(0x103000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x103000u);
  KEXPECT_EQ(f.mm->map_count, 2);
  // Filling the hole between two compatible areas joins all three.
  KEXPECT_EQ(f.map(0x105000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x105000u);
  KEXPECT_EQ(f.mm->map_count, 3);
  KEXPECT_EQ(f.map(0x104000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x104000u);
  KEXPECT_EQ(f.mm->map_count, 2);
  vm_area_struct* joined = find_vma(f.mm, 0x104000);
  KEXPECT_EQ(joined->vm_start, 0x103000u);
  KEXPECT_EQ(joined->vm_end, 0x106000u);
  KEXPECT_EQ(joined->vm_pgoff, 0x103u);
  // A hole finds the next area above it; above them all, none.
  KEXPECT(find_vma(f.mm, 0x50000) == find_vma(f.mm, 0x100000));
  KEXPECT(find_vma(f.mm, 0x106000) == nullptr);
  KEXPECT_EQ(f.mm->total_vm, 6u);
}

KTEST(mmap, munmap_of_the_middle_splits_and_respects_the_area_limit) {
  mm_fixture f;
  KEXPECT_EQ(f.map(0x200000, 0x5000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 0x200000u);
  KEXPECT_EQ(do_munmap(f.mm, 0x300000, 0x1000), 0);  // nothing there
  int saved = sysctl_max_map_count;
  sysctl_max_map_count = 1;
  KEXPECT_EQ(do_munmap(f.mm, 0x202000, 0x1000), -ENOMEM);
  KEXPECT_EQ(f.mm->map_count, 1);
  sysctl_max_map_count = saved;
  KEXPECT_EQ(do_munmap(f.mm, 0x202000, 0x1000), 0);
  KEXPECT_EQ(f.mm->map_count, 2);
  vm_area_struct* upper = find_vma(f.mm, 0x202000);
  KEXPECT_EQ(upper->vm_start, 0x203000u);
  KEXPECT_EQ(upper->vm_pgoff, 0x203u);
  KEXPECT_EQ(upper->vm_prev->vm_end, 0x202000u);
  KEXPECT_EQ(f.mm->total_vm, 4u);
  struct {
    u32 start, len;
  } bad[] = {{0x200001, 0x1000}, {0x200000, 0}, {0x7fff7000, 0x2000}};
  for (const auto& b : bad) KEXPECT_EQ(do_munmap(f.mm, b.start, b.len), -EINVAL);
}

KTEST(mmap, unmapping_the_only_area_of_a_span_frees_its_page_table) {
  mm_fixture f;
  KEXPECT_EQ(f.map(0x400000, 0x3000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 0x400000u);
  down_read(&f.mm->mmap_sem);
  KEXPECT_EQ(get_user_pages(nullptr, f.mm, 0x400000, 3, 1, 0, nullptr, nullptr), 3);
  up_read(&f.mm->mmap_sem);
  KEXPECT_EQ(f.mm->nr_ptes, 1u);
  KEXPECT_EQ(get_mm_counter(f.mm, MM_ANONPAGES), 3);
  // A page in the middle: the table stays.
  KEXPECT_EQ(do_munmap(f.mm, 0x401000, 0x1000), 0);
  KEXPECT_EQ(f.mm->nr_ptes, 1u);
  KEXPECT_EQ(get_mm_counter(f.mm, MM_ANONPAGES), 2);
  KEXPECT_EQ(do_munmap(f.mm, 0x400000, 0x3000), 0);
  KEXPECT_EQ(f.mm->nr_ptes, 0u);
  KEXPECT_EQ(get_mm_counter(f.mm, MM_ANONPAGES), 0);
  KEXPECT_EQ(f.mm->map_count, 0);
}

KTEST(mmap, access_across_a_hole_stops_before_it) {
  mm_fixture f;
  KEXPECT_EQ(f.map(0x600000, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 0x600000u);
  char buf[32] = "fault me";
  KEXPECT_EQ(access_remote_vm(f.mm, 0x600ff0, buf, 32, 1), 16);
  char back[16] = {};
  KEXPECT_EQ(access_remote_vm(f.mm, 0x600ff0, back, 16, 0), 16);
  KEXPECT_STREQ(back, "fault me");
}

KTEST(mmap, layouts_and_searches_place_mappings) {
  mm_fixture f;
  // An 8 MB stack limit and no randomisation: the top-down base.
  KEXPECT_EQ(f.mm->mmap_base, 0x77ff8000u);
  KEXPECT(f.mm->get_unmapped_area == arch_get_unmapped_area_topdown);
  // The highest fit below the base, then the next one below it.
  u32 a = f.map(0, 0x3000);
  KEXPECT_EQ(a, 0x77ff5000u);
  u32 b = f.map(0, 0x1000, PROT_READ);
  KEXPECT_EQ(b, 0x77ff4000u);
  // A free hint is taken as it is; an occupied one is not.
  KEXPECT_EQ(f.map(0x10000, 0x1000), 0x10000u);
  KEXPECT(f.map(0x77ff4000, 0x1000) != 0x77ff4000u);
  // Colour alignment of hints and of shared fixed mappings.
  u32 saved = shm_align_mask;
  shm_align_mask = 0x3fff;
  KEXPECT_EQ(arch_get_unmapped_area_common(nullptr, 0x10000001, 0x1000, 1, MAP_SHARED, 0), 0x10005000u);
  KEXPECT_EQ(arch_get_unmapped_area_common(nullptr, 0x10001000, 0x1000, 0, MAP_SHARED | MAP_FIXED, 0),
             static_cast<u32>(-EINVAL));
  KEXPECT_EQ(arch_get_unmapped_area_common(nullptr, 0x10004000, 0x1000, 0, MAP_SHARED | MAP_FIXED, 0), 0x10004000u);
  shm_align_mask = saved;
  // Nothing fits below the base: the bottom-up search above it serves.
  KEXPECT_EQ(f.map(0x11000, 0x77fe3000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x11000u);
  KEXPECT_EQ(f.map(0, 0x10000), 0x77ff8000u);
  // The legacy layout when asked for.
  sysctl_legacy_va_layout = 1;
  arch_pick_mmap_layout(f.mm);
  sysctl_legacy_va_layout = 0;
  KEXPECT_EQ(f.mm->mmap_base, 0x2aaa8000u);
  KEXPECT(f.mm->get_unmapped_area == arch_get_unmapped_area);
  // The task's own personality and stack limit choose too.
  task_struct* self = get_current();
  u32 saved_personality = self->personality;
  u32 saved_stack = self->signal->rlim[RLIMIT_STACK].rlim_cur;
  static const struct {
    u32 personality, stack_limit, base;
  } layouts[] = {
      {0x200000, 8u << 20, 0x2aaa8000u},          // the compatibility layout
      {0, RLIM_INFINITY, 0x2aaa8000u},            // an unlimited stack
      {0, 256u << 20, 0x6fff8000u},               // a larger gap below the stack
      {0, 0x70000000u, 0x7fff8000u - 0x6aaa4000u},  // the gap's ceiling
  };
  for (const auto& l : layouts) {
    self->personality = l.personality;
    self->signal->rlim[RLIMIT_STACK].rlim_cur = l.stack_limit;
    arch_pick_mmap_layout(f.mm);
    KEXPECT_EQ(f.mm->mmap_base, l.base);
  }
  self->personality = saved_personality;
  self->signal->rlim[RLIMIT_STACK].rlim_cur = saved_stack;
}

KTEST(mmap, brk_moves_within_its_limits) {
  mm_fixture f;
  f.mm->data_start = 0x100000;
  f.mm->data_end = f.mm->brk_start = f.mm->brk = 0x102000;
  KEXPECT_EQ(f.map(0x110000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x110000u);
  KEXPECT_EQ(sys_brk(0x101000), 0x102000u);  // below the data end
  KEXPECT_EQ(sys_brk(0x105800), 0x105800u);
  KEXPECT_EQ(find_vma(f.mm, 0x102000)->vm_end, 0x106000u);
  // One free page must stay above the new break.
  KEXPECT_EQ(sys_brk(0x110000), 0x105800u);
  KEXPECT_EQ(sys_brk(0x10f000), 0x10f000u);
  KEXPECT_EQ(sys_brk(0x103000), 0x103000u);
  KEXPECT_EQ(find_vma(f.mm, 0x102000)->vm_end, 0x103000u);
}

}  // namespace
}  // namespace zelvo
