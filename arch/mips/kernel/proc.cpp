// The text of /proc/cpuinfo: one block per online CPU.
#include <asm/cpu.h>
#include <asm/idle.h>
#include <asm/proc.h>
#include <asm/vodedav.h>
#include <zelvo/cpumask.h>
#include <zelvo/kernel.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

constexpr u32 HZ = 1000;  // the tick rate, for BogoMIPS

const char* yes_no(bool b) { return b ? "yes" : "no"; }

void show_model(seq_file* m, const cpuinfo_mips& c, int n) {
  char fmt[64];
  snprintf(fmt, sizeof(fmt), "cpu model\t\t: %%s V%%d.%%d%s\n", (c.options & MIPS_CPU_FPU) ? "  FPU V%d.%d" : "");
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
  seq_printf(m, fmt, __cpu_name[n], (c.processor_id >> 4) & 0x0f, c.processor_id & 0x0f, (c.fpu_id >> 4) & 0x0f,
             c.fpu_id & 0x0f);
#pragma clang diagnostic pop
}

void show_watch(seq_file* m, const cpuinfo_mips& c, const cpuinfo_mips& c0) {
  seq_printf(m, "hardware watchpoint\t: %s", (c0.options & MIPS_CPU_WATCH) ? "yes, " : "no\n");
  if (!(c0.options & MIPS_CPU_WATCH)) return;
  seq_printf(m, "count: %d, address/irw mask: [", c.watch_reg_count);
  for (u32 i = 0; i < c.watch_reg_count && i < NUM_WATCH_REGS; ++i)
    seq_printf(m, "%s0x%04x", i ? ", " : "", c.watch_reg_masks[i]);
  seq_printf(m, "]\n");
}

void show_isa(seq_file* m, const cpuinfo_mips& c0) {
  static const char* const levels[] = {" mips1", " mips2", " mips3", " mips4", " mips5"};
  seq_printf(m, "isa\t\t\t:");
  for (u32 i = 0; i < 5; ++i)
    if (c0.isa_level & (1 << i)) seq_printf(m, "%s", levels[i]);
  seq_printf(m, " mips32r1\n");
}

void show_ases(seq_file* m, const cpuinfo_mips& c0) {
  struct named_bit {
    u32 bit;
    const char* name;
  };
  static const named_bit ases[] = {{MIPS_ASE_MIPS16, " mips16"},  {MIPS_ASE_MDMX, " mdmx"},
                                   {MIPS_ASE_MIPS3D, " mips3d"},  {MIPS_ASE_SMARTMIPS, " smartmips"},
                                   {MIPS_ASE_DSP, " dsp"},        {MIPS_ASE_DSP2P, " dsp2"},
                                   {MIPS_ASE_MIPSMT, " mt"}};
  seq_printf(m, "ASEs implemented\t:");
  for (const named_bit& a : ases)
    if (c0.ases & a.bit) seq_printf(m, "%s", a.name);
  if (c0.options & MIPS_CPU_MICROMIPS) seq_printf(m, " micromips");
  if (c0.ases & MIPS_ASE_VZ) seq_printf(m, " vz");
  seq_printf(m, "\n");
}

void show_vce(seq_file* m, const cpuinfo_mips& c0) {
  char fmt[64];
  snprintf(fmt, sizeof(fmt), "VCE%%c exceptions\t\t: %s\n", (c0.options & MIPS_CPU_VCE) ? "%u" : "not available");
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-extra-args"
  seq_printf(m, fmt, 'D', vced_count);
  seq_printf(m, fmt, 'I', vcei_count);
#pragma clang diagnostic pop
}

void* c_start(seq_file*, s64* pos) { return *pos < NR_CPUS ? reinterpret_cast<void*>(static_cast<uintptr_t>(*pos + 1)) : nullptr; }

void* c_next(seq_file* m, void*, s64* pos) {
  ++*pos;
  return c_start(m, pos);
}

void c_stop(seq_file*, void*) {}

}  // namespace

u32 vced_count, vcei_count;

int show_cpuinfo(seq_file* m, void* v) {
  int n = static_cast<int>(reinterpret_cast<uintptr_t>(v) - 1);
  if (!cpu_online(n)) return 0;
  const cpuinfo_mips& c = cpu_data[n];
  const cpuinfo_mips& c0 = cpu_data[0];
  if (n == 0) seq_printf(m, "system type\t\t: %s\n", get_system_type());
  seq_printf(m, "processor\t\t: %ld\n", static_cast<long>(n));
  show_model(m, c, n);
  seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", c.udelay_val / (500000 / HZ), (c.udelay_val / (5000 / HZ)) % 100);
  seq_printf(m, "cpu MHz\t\t\t: %lu.%03lu\n", static_cast<unsigned long>(srvt_adj_cpu_khz / 1000),
             static_cast<unsigned long>(srvt_adj_cpu_khz % 1000));
  seq_printf(m, "wait instruction\t: %s\n", yes_no(cpu_wait));
  seq_printf(m, "microsecond timers\t: %s\n", yes_no(c0.options & MIPS_CPU_COUNTER));
  seq_printf(m, "tlb_entries\t\t: %d\n", c.tlbsize);
  seq_printf(m, "extra interrupt vector\t: %s\n", yes_no(c0.options & MIPS_CPU_DIVEC));
  show_watch(m, c, c0);
  show_isa(m, c0);
  show_ases(m, c0);
  seq_printf(m, "shadow register sets\t: %d\n", c.shadow_register_sets);
  seq_printf(m, "kscratch registers\t: %d\n", __builtin_popcount(c.kscratch_mask));
  seq_printf(m, "core\t\t\t: %d\n", c.core);
  show_vce(m, c0);
  seq_printf(m, "\n");
  return 0;
}

const seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};

}  // namespace zelvo
