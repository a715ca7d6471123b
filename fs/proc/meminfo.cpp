// /proc/meminfo: the use of memory, in kB, from the page counters.
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/swap.h>
#include <zelvo/vmalloc.h>
#include <zelvo/vmstat.h>

#include "internal.h"

namespace zelvo {

// What the architecture adds to /proc/meminfo: nothing on this system.
void arch_report_meminfo(seq_file*) {}

namespace {

unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

int meminfo_proc_show(seq_file* m, void*) {
  auto g = [](zone_stat_item i) { return global_page_state(i); };
  sysinfo_mem i;
  si_meminfo(&i);
  unsigned long swap_total = static_cast<unsigned long>(total_swap_pages);
  unsigned long swap_free = static_cast<unsigned long>(get_nr_swap_pages());
  unsigned long swap_cached = total_swapcache_pages();
  long cached = static_cast<long>(g(NR_FILE_PAGES)) - static_cast<long>(swap_cached) -
                static_cast<long>(i.bufferram);
  if (cached < 0) cached = 0;
  vmalloc_info vmi;
  get_vmalloc_info(&vmi);
  unsigned long commit_limit = totalram_pages * static_cast<unsigned long>(sysctl_overcommit_ratio) / 100 + swap_total;
  seq_printf(m,
             "MemTotal:       %8lu kB\n"
             "MemFree:        %8lu kB\n"
             "Buffers:        %8lu kB\n"
             "Cached:         %8lu kB\n"
             "SwapCached:     %8lu kB\n"
             "Active:         %8lu kB\n"
             "Inactive:       %8lu kB\n"
             "Active(anon):   %8lu kB\n"
             "Inactive(anon): %8lu kB\n"
             "Active(file):   %8lu kB\n"
             "Inactive(file): %8lu kB\n"
             "Unevictable:    %8lu kB\n"
             "Mlocked:        %8lu kB\n"
             "SwapTotal:      %8lu kB\n"
             "SwapFree:       %8lu kB\n"
             "Dirty:          %8lu kB\n"
             "Writeback:      %8lu kB\n"
             "AnonPages:      %8lu kB\n"
             "Mapped:         %8lu kB\n"
             "Shmem:          %8lu kB\n"
             "Slab:           %8lu kB\n"
             "SReclaimable:   %8lu kB\n"
             "SUnreclaim:     %8lu kB\n"
             "KernelStack:    %8lu kB\n"
             "PageTables:     %8lu kB\n"
             "NFS_Unstable:   %8lu kB\n"
             "Bounce:         %8lu kB\n"
             "WritebackTmp:   %8lu kB\n"
             "CommitLimit:    %8lu kB\n"
             "Committed_AS:   %8lu kB\n"
             "VmallocTotal:   %8lu kB\n"
             "VmallocUsed:    %8lu kB\n"
             "VmallocChunk:   %8lu kB\n",
             K(i.totalram), K(i.freeram), K(i.bufferram), K(static_cast<unsigned long>(cached)), K(swap_cached),
             K(g(NR_ACTIVE_ANON) + g(NR_ACTIVE_FILE)), K(g(NR_INACTIVE_ANON) + g(NR_INACTIVE_FILE)),
             K(g(NR_ACTIVE_ANON)), K(g(NR_INACTIVE_ANON)), K(g(NR_ACTIVE_FILE)), K(g(NR_INACTIVE_FILE)),
             K(g(NR_UNEVICTABLE)), K(g(NR_MLOCK)), K(swap_total), K(swap_free), K(g(NR_FILE_DIRTY)),
             K(g(NR_WRITEBACK)), K(g(NR_ANON_PAGES)), K(g(NR_FILE_MAPPED)), K(g(NR_SHMEM)),
             K(g(NR_SLAB_RECLAIMABLE) + g(NR_SLAB_UNRECLAIMABLE)), K(g(NR_SLAB_RECLAIMABLE)),
             K(g(NR_SLAB_UNRECLAIMABLE)), g(NR_KERNEL_STACK) * 8, K(g(NR_PAGETABLE)), K(g(NR_UNSTABLE_NFS)),
             K(g(NR_BOUNCE)), K(g(NR_WRITEBACK_TEMP)), K(commit_limit), K(vm_memory_committed()),
             static_cast<unsigned long>((VMALLOC_END - VMALLOC_START) >> 10),
             static_cast<unsigned long>(vmi.used >> 10), static_cast<unsigned long>(vmi.largest_chunk >> 10));
  arch_report_meminfo(m);
  return 0;
}

int meminfo_proc_open(inode*, file* f) { return single_open(f, meminfo_proc_show, nullptr); }

const file_operations meminfo_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = meminfo_proc_open, .release = single_release};

}  // namespace

int proc_meminfo_init() {
  proc_create("meminfo", 0, nullptr, &meminfo_proc_fops);
  return 0;
}
device_initcall(proc_meminfo_init);

}  // namespace zelvo
