// Test support: a fresh address space made the current task's, with a
// helper that maps anonymous memory in it.
#pragma once

#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/pgtable.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>

#include "mmap_internal.h"

namespace zelvo::ktest {

struct mm_fixture {
  cpuinfo_mips saved_cpu = cpu_data[0];
  mm_struct* saved_mm = get_current()->mm;
  mm_struct* mm;

  mm_fixture() {
    cpu_probe();
    cpu_cache_init();
    // The caches of areas and of the reverse map, once (process start-up
    // may have made the first ones already).
    if (!vm_area_cachep) mmap_init();
    if (!anon_vma_cachep) anon_vma_init();
    mm = mm_alloc();
    get_current()->mm = mm;
    arch_pick_mmap_layout(mm);
  }
  ~mm_fixture() {
    mmput(mm);
    get_current()->mm = saved_mm;
    cpu_data[0] = saved_cpu;
  }

  u32 map(u32 addr, u32 len, u32 prot = PROT_READ | PROT_WRITE, u32 flags = MAP_PRIVATE) {
    u32 populate;
    down_write(&mm->mmap_sem);
    u32 ret = do_mmap_pgoff(nullptr, addr, len, prot, flags | MAP_ANONYMOUS, 0, &populate);
    up_write(&mm->mmap_sem);
    return ret;
  }
};

}  // namespace zelvo::ktest
