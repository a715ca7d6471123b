// The architecture's start-up step.
#pragma once

namespace zelvo {

// Platform set-up: the firmware, the early console, the board, the command
// line (handed back through cmdline_p) and the early options.
void setup_arch(char** cmdline_p);

// The steps of setup_arch after the command line: boot memory from the
// memory map, then the RAM and the image in the resource tree.
void bootmem_init();
void resource_init();

// Page tables of the kernel, and the caches: the memory-management set-up.
void paging_init();
void cpu_cache_init();

// What the cache set-up found of the core's write-back, write-through and
// prefetch settings.
struct srvt_cache_info_t {
  int max_writeback;
  int max_writethrough;
  int prefetch_enabled;
};
extern srvt_cache_info_t srvt_cache_info;

// Boot-option flags read by the trap and exception set-up.
extern int raw_show_trace, l1parity, l2parity, rdhwr_noopt, noulri;

// Registers the CPU devices of the present CPUs; 0.
int topology_init();

// Registers the console that writes through the firmware, once.
void setup_early_printk();

// Installs the exception vectors and handlers.
void trap_init();

// Marks the boot CPU in the CPU maps.
void smp_prepare_boot_cpu();

}  // namespace zelvo
