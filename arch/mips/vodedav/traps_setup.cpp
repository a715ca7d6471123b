// The board's part of exception set-up: the exception base with the
// threads' vector relocation words, and the per-CPU TLB set-up.
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/vodedav.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {

constexpr u32 THREAD0_RELOCATION = 0x30000, THREAD1_RELOCATION = 0x38000;
constexpr u32 BOARD_EBASE = 0x80000400;

// The upper-memory entry at index Wired, which then covers it.
void write_wired_uppermem_entry() {
  write_c0<CP0_ENTRYLO0>(uppermem_mappings[0]);
  write_c0<CP0_ENTRYLO1>(uppermem_mappings[1]);
  write_c0<CP0_ENTRYHI>(uppermem_mappings[2]);
  write_c0<CP0_PAGEMASK>(uppermem_mappings[3]);
  u32 wired = read_c0<CP0_WIRED>();
  write_c0<CP0_INDEX>(wired);
  tlb_write_indexed();
  write_c0<CP0_WIRED>(wired + 1);
  write_c0<CP0_PAGEMASK>(0);
}

}  // namespace

u32 srvt_setup_ebase() {
  u32 block = bchip_core_block();
  __raw_writel(0x80080800u, block + THREAD0_RELOCATION);
  (void)__raw_readl(block + THREAD0_RELOCATION);
  __raw_writel(0xA0080800u, block + THREAD1_RELOCATION);
  (void)__raw_readl(block + THREAD1_RELOCATION);
  board_nmi_handler_setup = srvt_nmi_handler_setup;
  return BOARD_EBASE;
}

// CPU 0 sets up the TLB that both threads share and writes the wired entry
// again (the generic set-up leaves none); CPU 1 only takes CPU 0's TLB size
// and builds its own refill handler.
void srvt_tlb_init() {
  int cpu = smp_processor_id();
  if (cpu == 0) {
    tlb_init();
    write_wired_uppermem_entry();
  } else {
    cpu_data[cpu].tlbsize = cpu_data[0].tlbsize;
    build_tlb_refill_handler();
  }
}

}  // namespace zelvo
