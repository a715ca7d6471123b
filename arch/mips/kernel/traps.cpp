// Exception set-up: the vectors, the first-level handler table and the CP0
// state with which each CPU takes exceptions.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/except_vector.h>
#include <asm/idle.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/traps.h>
#include <asm/uasm.h>
#include <zelvo/bug.h>
#include <zelvo/extable.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {

void (*board_ebase_setup)();
void (*board_ejtag_handler_setup)();
void (*board_nmi_handler_setup)();
void (*board_cache_error_setup)();
void (*board_be_init)();
int (*board_be_handler)(pt_regs* regs, int is_fixup);

u32 ejtag_debug_buffer;
int cp0_compare_irq, cp0_compare_irq_shift;

namespace {

constexpr u32 ST0_KEEP_MASK = 0x089fff1f;  // clears CU3-CU0, MX, RE, FR, BEV, TS, KX, SX, UX
constexpr u32 ST0_XX = 0x80000000u;
constexpr u32 ST0_MX = 0x01000000u;
constexpr u32 ST0_DE = 0x00010000u;
constexpr u32 CAUSE_IV = 0x00800000u;
constexpr u32 ERRCTL_PE = 0x80000000u;
constexpr u32 ERRCTL_L2P = 0x00800000u;
constexpr u32 CP0_HWRENA = 7;
constexpr u32 CP0_ERRCTL = 26;
constexpr u32 GENERAL_VECTOR_SIZE = 0x80;
constexpr u32 VECTOR_AREA_SIZE = 0x400;

// The general exception vector: k1 = exception code x 4, then a jump
// through the handler table. Built once into a buffer that set_handler
// copies, as the image's vector code is.
struct vector_code {
  u32 words[GENERAL_VECTOR_SIZE / 4];
};

vector_code build_general_vector() {
  vector_code v{};
  u32* p = v.words;
  u32 table = exception_handlers.kaddr();
  uasm_i_mfc0(&p, UASM_K1, CP0_CAUSE);
  uasm_i_andi(&p, UASM_K1, UASM_K1, 0x7c);
  uasm_i_lui(&p, UASM_K0, uasm_rel_hi(static_cast<s32>(table)));
  uasm_i_addu(&p, UASM_K0, UASM_K0, UASM_K1);
  uasm_i_lw(&p, UASM_K0, uasm_rel_lo(static_cast<s32>(table)), UASM_K0);
  uasm_i_jr(&p, UASM_K0);
  uasm_i_nop(&p);
  return v;
}

// A jump-to-itself placeholder for the dedicated interrupt vector, replaced
// when the interrupt handler is set.
struct placeholder_code {
  u32 words[2];
};

placeholder_code build_vec4_placeholder(u32 at) {
  placeholder_code c{};
  u32* p = c.words;
  uasm_i_j(&p, at & 0x0fffffffu);
  uasm_i_nop(&p);
  return c;
}

void set_entry(int n, first_level entry) { set_except_vector(n, first_level_address(entry)); }

// ErrCtl parity bits of the MIPS-company cores: what is present, what the
// options ask for, and the report.
void parity_protection_init_mips_cores() {
  u32 errctl = read_c0<CP0_ERRCTL>() & ~(ERRCTL_PE | ERRCTL_L2P);
  write_c0<CP0_ERRCTL>(errctl | ERRCTL_PE);
  bool l1 = read_c0<CP0_ERRCTL>() & ERRCTL_PE;
  write_c0<CP0_ERRCTL>(errctl | ERRCTL_L2P);
  bool l2 = read_c0<CP0_ERRCTL>() & ERRCTL_L2P;
  if (l1 && l2) {
    if (l1parity) errctl |= ERRCTL_PE;
    if (l1parity ^ l2parity) errctl |= ERRCTL_L2P;
  } else if (l1) {
    if (l1parity) errctl |= ERRCTL_PE;
  } else if (l2) {
    if (l2parity) errctl |= ERRCTL_L2P;
  } else {
    return;
  }
  printk(KERN_INFO "Writing ErrCtl register=%08x\n", errctl);
  write_c0<CP0_ERRCTL>(errctl);
  errctl = read_c0<CP0_ERRCTL>();
  printk(KERN_INFO "Readback ErrCtl register=%08x\n", errctl);
  if (l1) printk(KERN_INFO "Cache parity protection %sabled\n", (errctl & ERRCTL_PE) ? "en" : "dis");
  if (l2) {
    if (l1 && l1parity) errctl ^= ERRCTL_L2P;
    printk(KERN_INFO "L2 cache parity protection %sabled\n", (errctl & ERRCTL_L2P) ? "en" : "dis");
  }
}

void parity_protection_init() {
  switch (cpu_data[0].cputype) {
    case 50: case 51: case 52: case 53: parity_protection_init_mips_cores(); break;
    case 62: case 65: case 66:
      write_c0<CP0_ERRCTL>(ERRCTL_PE);
      printk(KERN_INFO "Cache parity protection %sabled\n", (read_c0<CP0_ERRCTL>() & ERRCTL_PE) ? "en" : "dis");
      break;
    case 67: case 68:
      printk(KERN_INFO "Enable cache parity protection for MIPS 20KC/25KF CPUs.\n");
      write_c0_status(read_c0_status() & ~ST0_DE);
      break;
    default: break;
  }
}

// The image's bus-error table: nothing in this image can take a bus error.
exception_table_entry dbe_table[1];

notifier_block default_cu2_call_nb = {.notifier_call = default_cu2_call, .next = nullptr, .priority = -0x7fffffff - 1};

}  // namespace

void set_handler(u32 offset, const void* code, u32 size) {
  memcpy(from_kaddr<void>(ebase + offset), code, size);
  local_flush_icache_range(ebase + offset, ebase + offset + size);
}

void set_uncached_handler(u32 offset, const void* code, u32 size) {
  if (!code) panic("Trying to set NULL cache error exception handler");
  u32 uncached = ((ebase + offset) & 0x1fffffffu) | 0xa0000000u;
  memcpy(from_kaddr<void>(uncached), code, size);
}

void set_vi_handler(int, u32) { BUG(); }

void per_cpu_trap_init(bool is_boot_cpu) {
  int cpu = smp_processor_id();
  cpuinfo_mips& c = cpu_data[cpu];
  u32 set = ST0_CU0;
  if (c.isa_level & MIPS_CPU_ISA_IV) set |= ST0_XX;
  if (c.ases & MIPS_ASE_DSP) set |= ST0_MX;
  write_c0_status((read_c0_status() & ST0_KEEP_MASK) | set);
  irq_enable_hazard();
  if (!noulri && (c.options & MIPS_CPU_ULRI)) write_c0<CP0_HWRENA>(0x20000000u);
  if (c.options & MIPS_CPU_DIVEC) write_c0<CP0_CAUSE>(read_c0<CP0_CAUSE>() | CAUSE_IV);
  // The interrupt lines are the same for every CPU: set once, by the boot
  // CPU, as the other CPU's timer handler may read them meanwhile.
  if (is_boot_cpu) {
    cp0_compare_irq = 7;
    cp0_compare_irq_shift = 7;
    cp0_perfcount_irq = -1;
  }
  if (!c.asid_cache) c.asid_cache = ASID_FIRST_VERSION;
  if (!is_boot_cpu) cpu_cache_init();
  srvt_tlb_init();
  write_c0_context(static_cast<u32>(cpu) << 25);
  // Until the CPU first switches to an address space its refill handler
  // walks the kernel's own directory: mapped kernel space (vmalloc,
  // ioremap of RAM) is reached through it.
  pgd_current->pgd[cpu] = to_kaddr(swapper_pg_dir->entries);
}

void trap_init() {
  const cpuinfo_mips& c = cpu_data[0];
  check_wait();
  ebase = srvt_setup_ebase();
  if (board_ebase_setup) board_ebase_setup();
  per_cpu_trap_init(true);

  // Exceptions during the rest of the set-up already dispatch.
  static const vector_code general = build_general_vector();
  set_handler(0x180, general.words, GENERAL_VECTOR_SIZE);
  for (int n = 0; n < 32; ++n) set_entry(n, first_level::handle_reserved);

  if ((c.options & MIPS_CPU_EJTAG) && board_ejtag_handler_setup) board_ejtag_handler_setup();
  if (c.options & MIPS_CPU_WATCH) set_entry(23, first_level::handle_watch);
  if (c.options & MIPS_CPU_DIVEC) {
    placeholder_code vec4 = build_vec4_placeholder(ebase + 0x200);
    set_handler(0x200, vec4.words, sizeof vec4.words);
  }
  parity_protection_init();
  if (board_be_init) board_be_init();

  set_entry(0, cpu_wait == r4k_wait ? first_level::rollback_handle_int : first_level::handle_int);
  set_except_vector(1, handle_tlbm.kaddr());
  set_except_vector(2, handle_tlbl.kaddr());
  set_except_vector(3, handle_tlbs.kaddr());
  set_entry(4, first_level::handle_adel);
  set_entry(5, first_level::handle_ades);
  set_entry(6, first_level::handle_ibe);
  set_entry(7, first_level::handle_dbe);
  set_entry(8, first_level::handle_sys);
  set_entry(9, first_level::handle_bp);
  set_entry(10, rdhwr_noopt ? first_level::handle_ri : first_level::handle_ri_rdhwr);
  set_entry(11, first_level::handle_cpu);
  set_entry(12, first_level::handle_ov);
  set_entry(13, first_level::handle_tr);
  if (board_nmi_handler_setup) board_nmi_handler_setup();
  if ((c.options & MIPS_CPU_FPU) && !(c.options & MIPS_CPU_NOFPUEX)) set_entry(15, first_level::handle_fpe);
  set_entry(22, first_level::handle_mdmx);
  if (c.options & MIPS_CPU_MCHECK) set_entry(24, first_level::handle_mcheck);
  if (c.ases & MIPS_ASE_MIPSMT) set_entry(25, first_level::handle_mt);
  set_entry(26, first_level::handle_dsp);
  if (board_cache_error_setup) board_cache_error_setup();

  // The general vector once more, at the place this CPU's exception model
  // uses (the larger variant of virtual-coherency CPUs is not built: none
  // of those exists on this platform).
  if (c.options & MIPS_CPU_4KEX) set_handler(0x180, general.words, GENERAL_VECTOR_SIZE);
  else set_handler(0x080, general.words, GENERAL_VECTOR_SIZE);
  local_flush_icache_range(ebase, ebase + VECTOR_AREA_SIZE);
  flush_tlb_handlers();
  sort_extable(dbe_table, dbe_table);
  // Once only: a second registration of the same block would chain it to
  // itself (trap set-up runs again in tests).
  static bool cu2_default_registered;
  if (!cu2_default_registered) register_cu2_notifier(&default_cu2_call_nb);
  cu2_default_registered = true;
}

}  // namespace zelvo
