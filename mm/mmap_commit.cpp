// Commit (overcommit) accounting of private writable memory, the tunables
// of the mapping calls, and their capability hooks.
#include <zelvo/capability.h>
#include <zelvo/percpu_counter.h>
#include <zelvo/sched.h>
#include <zelvo/security.h>
#include <zelvo/sysctl.h>
#include <zelvo/vmstat.h>
#include <zelvo/swap.h>

#include "mmap_internal.h"

namespace zelvo {

int sysctl_overcommit_memory = 0;
int sysctl_overcommit_ratio = 50;
int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
u32 dac_mmap_min_addr = 4096;
u32 mmap_min_addr = 4096;
int sysctl_legacy_va_layout = 0;
int randomize_va_space = 1;

percpu_counter vm_committed_as;

namespace {

long positive(long v) { return v < 0 ? 0 : v; }

}  // namespace

// Once: tmpfs, which charges its pages too, may come up first.
void mmap_commit_init() {
  if (!vm_committed_as.counters) percpu_counter_init(&vm_committed_as, 0);
}

u32 vm_memory_committed() { return static_cast<u32>(percpu_counter_read_positive(&vm_committed_as)); }

void vm_unacct_memory(long pages) { percpu_counter_add(&vm_committed_as, -pages); }

// Free swap counts as room for private pages in both checks.
int __vm_enough_memory(mm_struct* mm, long pages, int cap_sys_admin) {
  percpu_counter_add(&vm_committed_as, pages);
  if (sysctl_overcommit_memory == 1) return 0;
  if (sysctl_overcommit_memory == 0) {
    long free = positive(static_cast<long>(global_page_state(NR_FREE_PAGES)));
    free += positive(static_cast<long>(global_page_state(NR_FILE_PAGES)));
    free -= positive(static_cast<long>(global_page_state(NR_SHMEM)));
    free += positive(static_cast<long>(global_page_state(NR_SLAB_RECLAIMABLE)));
    free += get_nr_swap_pages();
    long reserve = static_cast<long>(totalreserve_pages);
    if (free > reserve) {
      free -= reserve;
      if (!cap_sys_admin) free -= free / 32;
      if (free > pages) return 0;
    }
  } else {
    // The allowance is clamped at 0 rather than wrapping below it.
    long ratio = sysctl_overcommit_ratio;
    long ram = static_cast<long>(totalram_pages);
    long allowed = ram * ratio / 100 + total_swap_pages;
    if (!cap_sys_admin) allowed -= ram * ratio / 3200;
    if (mm) allowed -= static_cast<long>(mm->total_vm / 32);
    if (allowed < 0) allowed = 0;
    if (percpu_counter_read_positive(&vm_committed_as) < allowed) return 0;
  }
  vm_unacct_memory(pages);
  return -ENOMEM;
}

int security_vm_enough_memory_mm(mm_struct* mm, long pages) { return cap_vm_enough_memory(mm, pages); }

int security_mmap_addr(u32 addr) {
  if (addr < dac_mmap_min_addr && !capable(CAP_SYS_RAWIO)) return -EPERM;
  return 0;
}

int mmap_min_addr_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  if (write && !capable(CAP_SYS_RAWIO)) return -EPERM;
  int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
  mmap_min_addr = dac_mmap_min_addr;
  return ret;
}

}  // namespace zelvo
