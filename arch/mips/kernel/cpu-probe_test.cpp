// CPU identification from the board's registers and from other PRIds, and
// the text of /proc/cpuinfo.
#include <asm/cpu.h>
#include <asm/idle.h>
#include <asm/proc.h>
#include <asm/vodedav.h>
#include <zelvo/cpumask.h>
#include <zelvo/ktest.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// Register values of an imaginary core: PRId and Config0 to Config4.
u32 fake_regs[6];
u32 fake_c0(u32 reg, u32 sel) {
  if (reg == 15) return fake_regs[0];
  return sel < 5 ? fake_regs[1 + sel] : 0;
}
u32 fake_fcr0() { return 0; }
const cpu_probe_source fake_source = {fake_c0, fake_fcr0};

// A release-1 core with a 32-entry TLB and no further configuration.
void set_fake(u32 prid, u32 config1 = 0x3e000000, u32 config3 = 0, u32 config4 = 0) {
  u32 more = config4 ? 0x80000000u : 0;
  fake_regs[0] = prid;
  fake_regs[1] = 0x80000083;  // M, MMU type 1 (TLB), K0 = 3
  fake_regs[2] = config1 | 0x80000000u;
  fake_regs[3] = 0x80000000u;
  fake_regs[4] = config3 | more;
  fake_regs[5] = config4;
}

KTEST(cpu_probe, board_core_is_svmips_d) {
  cpuinfo_mips saved = cpu_data[0];
  cpu_probe();
  const cpuinfo_mips& c = cpu_data[0];
  KEXPECT_EQ(c.processor_id, 0x0002A044u);
  KEXPECT_EQ(c.cputype, static_cast<u32>(CPU_SVMIPS_D));
  KEXPECT_STREQ(__cpu_name[0], "SrvtCoreD");
  KEXPECT_STREQ(__elf_platform, "svmips-d");
  KEXPECT_EQ(c.isa_level, 0x23);
  KEXPECT_EQ(c.tlbsize, 32);
  KEXPECT_EQ(c.options & (MIPS_CPU_TLB | MIPS_CPU_LLSC | MIPS_CPU_FPU), MIPS_CPU_TLB | MIPS_CPU_LLSC);
  KEXPECT_EQ(c.shadow_register_sets, 1);
  cpu_data[0] = saved;
}

KTEST(cpu_probe, names_and_types_from_the_tables) {
  struct row {
    u32 prid;
    u32 type;
    const char* name;
  };
  static const row rows[] = {
      {0x00019500, 51, "SrvtCoreD"},          {0x0002a040, 59, "SrvtCoreD"},
      {0x0002a06f, 59, "SrvtCoreD"},          {0x0002a070, 58, "Sarvento SVMIPS-C"},
      {0x00028000, 56, "Sarvento SVMIPS-A"},  {0x00019300, 50, "MIPS 24Kc"},
      {0x04030202, 54, "Au1250"},             {0x00000230, 3, "R3000A"},
      {0x00000c72, 34, "NEC VR4122"},         {0x00000c84, 36, "NEC VR4133"},
      {0x000d0000, 72, "Cavium Octeon"},      {0x00000440, 18, "R4400SC"},
  };
  cpuinfo_mips c = {};
  for (const row& r : rows) {
    set_fake(r.prid);
    memset(&c, 0, sizeof(c));
    const char* platform = __elf_platform;
    cpu_probe_from(&c, fake_source, 1);
    KEXPECT_EQ(c.cputype, r.type);
    KEXPECT_STREQ(__cpu_name[1], r.name);
    KEXPECT(__elf_platform == platform);  // only CPU 0 sets it
  }
}

KTEST(cpu_probe, config3_and_config4_fields) {
  // The TLB size counts only when CPU 0 has a TLB.
  u32 saved_options = cpu_data[0].options;
  cpu_data[0].options |= MIPS_CPU_TLB;
  cpuinfo_mips c = {};
  set_fake(0x00019300, 0x7e00000a, (1u << 12) | (1u << 10) | (1u << 13), (1u << 14) | 2 | (0x0cu << 16));
  cpu_probe_from(&c, fake_source, 1);
  KEXPECT_EQ(c.tlbsize, 64 + 2 * 64);
  KEXPECT_EQ(c.kscratch_mask, 0x0cu);
  KEXPECT(c.options & MIPS_CPU_RIXI);
  KEXPECT(c.options & MIPS_CPU_ULRI);
  KEXPECT(c.options & MIPS_CPU_EJTAG);
  KEXPECT_EQ(c.ases, static_cast<u32>(MIPS_ASE_DSP));
  cpu_data[0].options = saved_options;
}

KTEST(cpu_probe, cpuinfo_text_of_the_board) {
  cpuinfo_mips saved = cpu_data[0];
  void (*saved_wait)() = cpu_wait;
  u32 saved_khz = srvt_adj_cpu_khz;
  cpu_probe();
  check_wait();
  cpu_data[0].udelay_val = 202500;
  srvt_adj_cpu_khz = 405000;
  set_cpu_online(0, true);
  static char buf[4096];
  long n = seq_read_all(&cpuinfo_op, buf, sizeof(buf));
  KASSERT(n > 0);
  static const char expected[] =
                "system type\t\t: SVT7405B0 STB platform\n"
                "processor\t\t: 0\n"
                "cpu model\t\t: SrvtCoreD V4.4\n"
                "BogoMIPS\t\t: 405.00\n"
                "cpu MHz\t\t\t: 405.000\n"
                "wait instruction\t: yes\n"
                "microsecond timers\t: yes\n"
                "tlb_entries\t\t: 32\n"
                "extra interrupt vector\t: yes\n"
                "hardware watchpoint\t: yes, count: 1, address/irw mask: [0x0fff]\n"
                "isa\t\t\t: mips1 mips2 mips32r1\n"
                "ASEs implemented\t:\n"
                "shadow register sets\t: 1\n"
                "kscratch registers\t: 0\n"
                "core\t\t\t: 0\n"
                "VCED exceptions\t\t: not available\n"
                "VCEI exceptions\t\t: not available\n"
                "\n";
  KEXPECT_STREQ(buf, expected);
  cpu_data[0] = saved;
  cpu_wait = saved_wait;
  srvt_adj_cpu_khz = saved_khz;
}

KTEST(cpu_probe, nowait_leaves_no_wait_routine) {
  void (*saved_wait)() = cpu_wait;
  cpuinfo_mips saved = cpu_data[0];
  cpu_probe();
  cpu_wait = nullptr;
  nowait = 1;
  check_wait();
  KEXPECT(cpu_wait == nullptr);
  nowait = 0;
  check_wait();
  KEXPECT(cpu_wait == r4k_wait);
  cpu_wait = saved_wait;
  cpu_data[0] = saved;
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

bool text_has(const char* text, const char* line) {
  size_t n = strlen(line);
  for (const char* p = text; *p; ++p)
    if (!strncmp(p, line, n)) return true;
  return false;
}

KTEST(cpu_probe, cpuinfo_fpu_watch_and_offline_cpu) {
  cpuinfo_mips saved0 = cpu_data[0], saved1 = cpu_data[1];
  cpu_probe();
  cpu_data[0].options |= MIPS_CPU_FPU | MIPS_CPU_WATCH;
  cpu_data[0].fpu_id = 0x00000712;
  cpu_data[0].watch_reg_count = 0;
  set_cpu_online(0, true);
  set_cpu_online(1, false);
  static char buf[4096];
  KASSERT(seq_read_all(&cpuinfo_op, buf, sizeof(buf)) > 0);
  KEXPECT(text_has(buf, "cpu model\t\t: SrvtCoreD V4.4  FPU V1.2\n"));
  KEXPECT(text_has(buf, "hardware watchpoint\t: yes, count: 0, address/irw mask: []\n"));
  KEXPECT(!text_has(buf, "processor\t\t: 1\n"));
  // A buffer too small for the block is reported, not overrun.
  char small[64];
  KEXPECT_EQ(seq_read_all(&cpuinfo_op, small, sizeof(small)), -1);
  cpu_data[0] = saved0;
  cpu_data[1] = saved1;
}

}  // namespace
}  // namespace zelvo
