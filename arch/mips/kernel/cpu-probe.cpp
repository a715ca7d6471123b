// Identification of each CPU from its PRId and configuration registers,
// into its cpuinfo_mips record.
#include <asm/cpu.h>
#include <asm/mipsregs.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>

namespace zelvo {

cpuinfo_mips cpu_data[NR_CPUS];
const char* __cpu_name[NR_CPUS];
const char* __elf_platform;
int mips_fpu_disabled;
int mips_dsp_disabled;

namespace {

// ---- The hardware's registers ---------------------------------------------

template <u32 Sel> u32 config_sel() { return read_c0<CP0_CONFIG, Sel>(); }

u32 hardware_c0(u32 reg, u32 sel) {
  if (reg == CP0_PRID) return read_c0<CP0_PRID>();
  if (reg == 7) return read_c0<7>();  // RM7000-family implementation register
  switch (sel) {
    case 0: return config_sel<0>();
    case 1: return config_sel<1>();
    case 2: return config_sel<2>();
    case 3: return config_sel<3>();
    case 4: return config_sel<4>();
    case 6: return config_sel<6>();
    default: return config_sel<7>();
  }
}

// FCR0, read with coprocessor 1 made usable for the moment. The simulated
// board has no coprocessor 1, and its probe never gets here (Config1.FP is 0).
u32 hardware_fcr0() {
  u32 status = read_c0_status();
  write_c0_status(status | 0x20000000);
  u32 v = 0;
#ifdef ZELVO_TARGET
  __asm__ __volatile__(".set push\n.set hardfloat\ncfc1 %0, $0\n.set pop" : "=r"(v));
#endif
  write_c0_status(status);
  return v;
}

}  // namespace

const cpu_probe_source cpu_probe_hardware = {hardware_c0, hardware_fcr0};

namespace {

// ---- Boot options ----------------------------------------------------------


int fpu_disable(char*) {
  cpu_data[0].options &= ~MIPS_CPU_FPU;
  mips_fpu_disabled = 1;
  return 1;
}
__setup("nofpu", fpu_disable);

int dsp_disable(char*) {
  cpu_data[0].ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
  mips_dsp_disabled = 1;
  return 1;
}
__setup("nodsp", dsp_disable);

// ---- Decoding --------------------------------------------------------------

struct probe {
  cpuinfo_mips* c;
  const cpu_probe_source& src;
  int cpu;
  const char* name = nullptr;

  u32 prid() const { return c->processor_id; }
  u32 rev() const { return prid_rev(c->processor_id); }
  u32 config(u32 sel) const { return src.read_c0(CP0_CONFIG, sel); }
  void set(u32 type, const char* n) {
    c->cputype = type;
    name = n;
  }
  void platform(const char* p) {
    if (cpu == 0) __elf_platform = p;
  }
  void legacy(u32 type, const char* n, u32 isa, u32 options, s32 tlb) {
    set(type, n);
    c->isa_level |= isa;
    c->options = options;
    c->tlbsize = tlb;
  }
  u32 fpu_test_options() const {
    return ((src.read_fcr0() >> 8) & 0xff) ? 0x8025 : 0x8005;
  }
};

void decode_config0(cpuinfo_mips* c, u32 config0) {
  if (((config0 >> 7) & 7) == 1) c->options |= MIPS_CPU_TLB;
  u32 at = (config0 >> 13) & 3;
  u32 ar = (config0 >> 10) & 7;
  if (at == 0 && ar == 0)
    c->isa_level |= 0x23;
  else if (at == 0 && ar == 1)
    c->isa_level |= 0x63;
  else if (at == 2 && ar == 0)
    c->isa_level |= 0xbf;
  else if (at == 2 && ar == 1)
    c->isa_level |= 0x1ff;
  else
    panic(KERN_ERR "Unsupported ISA type, c0.config0: %d.", static_cast<int>(config0));
}

bool decode_config1(cpuinfo_mips* c, u32 config1) {
  if (config1 & (1u << 5)) c->ases |= MIPS_ASE_MDMX;
  if (config1 & (1u << 3)) c->options |= MIPS_CPU_WATCH;
  if (config1 & (1u << 2)) c->ases |= MIPS_ASE_MIPS16;
  if (config1 & (1u << 1)) c->options |= MIPS_CPU_EJTAG;
  if (config1 & 1u) c->options |= MIPS_CPU_FPU | MIPS_CPU_32FPR;
  if (cpu_data[0].options & MIPS_CPU_TLB) c->tlbsize = static_cast<s32>(((config1 >> 25) & 0x3f) + 1);
  return config1 & 0x80000000u;
}

bool decode_config3(cpuinfo_mips* c, u32 config3) {
  if (config3 & (1u << 1)) {
    c->ases |= MIPS_ASE_SMARTMIPS;
    c->options |= MIPS_CPU_RIXI;
  }
  if (config3 & (1u << 12)) c->options |= MIPS_CPU_RIXI;
  if (config3 & (1u << 10)) c->ases |= MIPS_ASE_DSP;
  if (config3 & (1u << 11)) c->ases |= MIPS_ASE_DSP2P;
  if (config3 & (1u << 5)) c->options |= MIPS_CPU_VINT;
  if (config3 & (1u << 6)) c->options |= MIPS_CPU_VEIC;
  if (config3 & (1u << 2)) c->ases |= MIPS_ASE_MIPSMT;
  if (config3 & (1u << 13)) c->options |= MIPS_CPU_ULRI;
  if (config3 & (3u << 14)) c->options |= MIPS_CPU_MICROMIPS;
  if (config3 & (1u << 23)) c->ases |= MIPS_ASE_VZ;
  return config3 & 0x80000000u;
}

void decode_config4(cpuinfo_mips* c, u32 config4) {
  if (((config4 >> 14) & 3) == 1 && (cpu_data[0].options & MIPS_CPU_TLB))
    c->tlbsize += static_cast<s32>((config4 & 0xff) * 64);
  c->kscratch_mask = (config4 >> 16) & 0xff;
}

}  // namespace

void decode_configs(cpuinfo_mips* c, const cpu_probe_source& src) {
  c->options = MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC | MIPS_CPU_MCHECK | MIPS_CPU_LLSC;
  c->scache.flags = MIPS_CACHE_NOT_PRESENT;
  u32 config0 = src.read_c0(CP0_CONFIG, 0);
  decode_config0(c, config0);
  if (!(config0 & 0x80000000u)) panic("CPU without Config1 (Config0 0x%08x)", config0);
  bool more = decode_config1(c, src.read_c0(CP0_CONFIG, 1));
  if (more) {
    u32 config2 = src.read_c0(CP0_CONFIG, 2);
    if ((config2 >> 4) & 0xf) c->scache.flags = 0;
    more = config2 & 0x80000000u;
  }
  if (more) more = decode_config3(c, src.read_c0(CP0_CONFIG, 3));
  if (more) decode_config4(c, src.read_c0(CP0_CONFIG, 4));
  mips_probe_watch_registers(c);
}

namespace {

void probe_legacy(probe& p) {
  u32 rev = p.rev();
  u32 hi = rev >> 4, lo = rev & 0xf;
  switch (prid_imp(p.prid())) {
    case 0x01: p.legacy(1, "R2000", 0x1, p.fpu_test_options(), 64); break;
    case 0x02:
      if (rev == 0x30)
        p.legacy(3, "R3000A", 0x1, p.fpu_test_options(), 64);
      else
        p.legacy(2, "R3000", 0x1, p.fpu_test_options(), 64);
      break;
    case 0x03: p.legacy(9, "R6000", 0x3, 0x10021, 32); break;
    case 0x04: {
      bool pc = p.config(0) & (1u << 17);
      bool r4400 = rev >= 0x40;
      if (pc)
        p.legacy(r4400 ? 17 : 11, r4400 ? "R4400PC" : "R4000PC", 0x7, 0x105eb, 48);
      else
        p.legacy(r4400 ? 18 : 12, r4400 ? "R4400SC" : "R4000SC", 0x7, 0x105eb, 48);
      break;
    }
    case 0x06: p.legacy(10, "R6000A", 0x3, 0x10021, 32); break;
    case 0x09: p.legacy(28, "R10000", 0xf, 0x101eb, 64); break;
    case 0x0b: p.legacy(15, "R4300", 0x7, 0x100eb, 32); break;
    case 0x0c:
      if (hi == 5)
        p.legacy(32, "NEC VR4111", 0x7, 0x8b, 32);
      else if (hi == 6)
        p.legacy(33, "NEC VR4121", 0x7, 0x8b, 32);
      else if (hi == 7)
        p.legacy(lo < 3 ? 34 : 38, lo < 3 ? "NEC VR4122" : "NEC VR4181A", 0x7, 0x8b, 32);
      else if (hi == 8)
        p.legacy(lo < 4 ? 35 : 36, lo < 4 ? "NEC VR4131" : "NEC VR4133", 0x7, lo < 4 ? 0x8b : 0x1008b, 32);
      else {
        printk(KERN_INFO "Unexpected CPU of NEC VR4100 series\n");
        p.legacy(31, "NEC Vr41xx", 0x7, 0x8b, 32);
      }
      break;
    case 0x0e: p.legacy(29, "R12000", 0xf, 0x101eb, 64); break;
    case 0x0f: p.legacy(30, "R14000", 0xf, 0x101eb, 64); break;
    case 0x10: p.legacy(43, "RM8000", 0xf, 0x10063, 384); break;
    case 0x20: p.legacy(20, "R4600", 0x7, 0x100eb, 48); break;
    case 0x21: p.legacy(23, "R4700", 0x7, 0x100eb, 48); break;
    case 0x22:
      if (hi == 4)
        p.legacy(46, "TX3927", 0x1, 0x11, 64);
      else if (rev == 0x10)
        p.legacy(44, "TX3912", 0x1, 0x11, 32);
      else if (rev == 0x30)
        p.legacy(45, "TX3922", 0x1, 0x11, 64);
      break;
    case 0x23: p.legacy(24, "R5000", 0xf, 0x100eb, 48); break;
    case 0x27:
    case 0x34: {
      s32 tlb = (p.src.read_c0(7, 0) & (1u << 29)) ? 64 : 48;
      bool rm7k = prid_imp(p.prid()) == 0x27;
      p.legacy(rm7k ? 39 : 41, rm7k ? "RM7000" : "RM9000", 0xf, 0x100eb, tlb);
      break;
    }
    case 0x28: p.legacy(26, "Nevada", 0xf, 0x102eb, 48); break;
    case 0x2d: p.legacy(42, "R49XX", 0x7, (p.prid() & 0x8) ? 0x1008b : 0x100eb, 48); break;
    case 0x42:
      decode_configs(p.c, p.src);
      p.c->cputype = 62;
      if (rev == 0x20) p.name = "Loongson 1B";
      break;
    case 0x54: p.legacy(27, "R5432", 0xf, 0x101eb, 48); break;
    case 0x55: p.legacy(25, "R5500", 0xf, 0x101eb, 48); break;
    case 0x63:
      if (rev == 2) p.platform("loongson2e");
      if (rev == 3) p.platform("loongson2f");
      p.legacy(71, "ICT Loongson-2", 0x7, 0x100eb, 64);
      break;
    default: break;
  }
}

struct named_core {
  u8 imp;
  u8 type;
  const char* name;
};

constexpr named_core mips_cores[] = {
    {0x80, 47, "MIPS 4Kc"},   {0x81, 65, "MIPS 5Kc"},       {0x82, 67, "MIPS 20Kc"},   {0x84, 48, "MIPS 4KEc"},
    {0x90, 48, "MIPS 4KEc"},  {0x86, 49, "MIPS 4KSc"},      {0x92, 49, "MIPS 4KSc"},   {0x88, 68, "MIPS 25Kc"},
    {0x89, 66, "MIPS 5KE"},   {0x93, 50, "MIPS 24Kc"},      {0x95, 51, "SrvtCoreD"},   {0x96, 50, "MIPS 24KEc"},
    {0x97, 53, "MIPS 74Kc"},  {0x99, 52, "MIPS 1004Kc"},    {0x9a, 53, "MIPS 1074Kc"}, {0x9c, 63, "MIPS M14Kc"},
    {0x9e, 64, "MIPS M14KEc"},
};

void probe_mips(probe& p) {
  decode_configs(p.c, p.src);
  for (const named_core& core : mips_cores)
    if (core.imp == prid_imp(p.prid())) p.set(core.type, core.name);
}

void probe_soc_maker(probe& p) {
  decode_configs(p.c, p.src);
  switch (prid_imp(p.prid())) {
    case 0x40:
    case 0x80:
      p.set(56, "Sarvento SVMIPS-A");
      p.platform("svmips-a");
      break;
    case 0x00:
    case 0x90:
    case 0x91:
      p.set(57, "Sarvento SVMIPS-B");
      p.platform("svmips-b");
      break;
    case 0xa0:
      if (p.rev() >= 0x40 && p.rev() <= 0x6f) {
        p.set(CPU_SVMIPS_D, "SrvtCoreD");
        p.platform("svmips-d");
      } else {
        p.set(58, "Sarvento SVMIPS-C");
        p.platform("svmips-c");
      }
      break;
    case 0x5a:
      p.set(60, "Sarvento SVMIPS-E");
      p.platform("svmips-e");
      p.c->options |= MIPS_CPU_ULRI;
      break;
    default: break;
  }
}

void probe_alchemy(probe& p) {
  decode_configs(p.c, p.src);
  u32 imp = prid_imp(p.prid());
  if (imp != 0x01 && imp != 0x02) return;
  switch (p.prid() >> 24) {
    case 0: p.set(54, "Au1000"); break;
    case 1: p.set(54, "Au1500"); break;
    case 2: p.set(54, "Au1100"); break;
    case 3: p.set(54, "Au1550"); break;
    case 4: p.set(54, p.rev() == 2 ? "Au1250" : "Au1200"); break;
    case 5: p.set(54, "Au1210"); break;
    default: p.set(54, "Au1xxx"); break;
  }
}

void probe_sibyte(probe& p) {
  decode_configs(p.c, p.src);
  if (prid_imp(p.prid()) == 0x01) {
    p.set(69, "SiByte SB1");
    if (p.rev() < 2) p.c->options &= ~(MIPS_CPU_FPU | MIPS_CPU_32FPR);
  } else if (prid_imp(p.prid()) == 0x11) {
    p.set(70, "SiByte SB1A");
  }
}

void probe_sandcraft(probe& p) {
  decode_configs(p.c, p.src);
  if (prid_imp(p.prid()) == 0x04) {
    p.set(40, "Sandcraft SR71000");
    p.c->scache.ways = 8;
    p.c->tlbsize = 64;
  }
}

void probe_nxp(probe& p) {
  decode_configs(p.c, p.src);
  if (prid_imp(p.prid()) == 0x12) {
    p.set(55, "Philips PR4450");
    p.c->isa_level |= 0x23;
  }
}

bool imp_in(u32 imp, const u8* list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (list[i] == imp) return true;
  return false;
}

void probe_netlogic(probe& p) {
  decode_configs(p.c, p.src);
  u32 imp = prid_imp(p.prid());
  if (imp == 0x80) {
    p.set(54, "Au1300");
    return;
  }
  static constexpr u8 xlr[] = {0x00, 0x02, 0x06, 0x08, 0x09, 0x0a, 0x0b, 0x0f};
  static constexpr u8 xls[] = {0x40, 0x44, 0x4a, 0x4c, 0x4e, 0x4f, 0x88, 0x8c, 0x8e, 0x8f, 0xce, 0xcf};
  if (imp == 0x10 || imp == 0x11) {
    p.set(76, "Netlogic XLP");
  } else if (imp_in(imp, xlr, sizeof(xlr))) {
    p.set(75, "Netlogic XLR");
  } else if (imp_in(imp, xls, sizeof(xls))) {
    p.set(75, "Netlogic XLS");
  } else {
    printk(KERN_INFO "Unknown Netlogic chip id [%02x]!\n", p.prid());
    p.c->cputype = 75;
  }
  p.c->options = 0x14383;
  if (p.c->cputype == 76) {
    p.c->isa_level = 0x1ff;
    p.c->options |= 0x202020;
    p.c->tlbsize = static_cast<s32>((p.config(6) >> 16) + 1);
  } else {
    p.c->isa_level = 0xbf;
    p.c->tlbsize = static_cast<s32>(((p.config(1) >> 25) & 0x3f) + 1);
  }
}

void probe_cavium(probe& p) {
  decode_configs(p.c, p.src);
  switch (prid_imp(p.prid())) {
    case 0x00:
    case 0x01:
    case 0x02:
      p.set(72, "Cavium Octeon");
      p.platform("octeon");
      break;
    case 0x03:
    case 0x04:
    case 0x06:
    case 0x07:
      p.set(73, "Cavium Octeon+");
      p.platform("octeon");
      break;
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x93:
      p.set(74, "Cavium Octeon II");
      p.platform("octeon2");
      break;
    default:
      printk(KERN_INFO "Unknown Octeon chip!\n");
      p.c->cputype = 0;
      break;
  }
}

void probe_ingenic(probe& p) {
  decode_configs(p.c, p.src);
  p.c->options &= ~MIPS_CPU_COUNTER;
  if (prid_imp(p.prid()) != 0x02) panic("Unknown Ingenic Processor ID!");
  p.set(61, "Ingenic JZRISC");
}

void identify(probe& p) {
  switch (prid_company(p.prid())) {
    case 0x00: probe_legacy(p); break;
    case 0x01: probe_mips(p); break;
    case 0x02: probe_soc_maker(p); break;
    case 0x03: probe_alchemy(p); break;
    case 0x04: probe_sibyte(p); break;
    case 0x05: probe_sandcraft(p); break;
    case 0x06: probe_nxp(p); break;
    case 0x0c: probe_netlogic(p); break;
    case 0x0d: probe_cavium(p); break;
    case 0xd0: probe_ingenic(p); break;
    default: break;
  }
}

}  // namespace

void cpu_probe_from(cpuinfo_mips* c, const cpu_probe_source& src, int cpu_number) {
  c->fpu_id = 0;
  c->cputype = CPU_UNKNOWN;
  c->processor_id = src.read_c0(CP0_PRID, 0);
  probe p{c, src, cpu_number};
  identify(p);
  __cpu_name[cpu_number] = p.name;
  if (!p.name || c->cputype == CPU_UNKNOWN) panic("Unknown CPU (PRId 0x%08x)", c->processor_id);

  if (mips_fpu_disabled) c->options &= ~MIPS_CPU_FPU;
  if (mips_dsp_disabled) c->ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
  if (c->options & MIPS_CPU_FPU) {
    c->fpu_id = src.read_fcr0();
    if ((c->isa_level & MIPS_CPU_ISA_ANY_RELEASE) && (c->fpu_id & (1u << 19))) c->ases |= MIPS_ASE_MIPS3D;
  }
  c->shadow_register_sets = 1;
}

void cpu_probe() {
  int cpu = smp_processor_id();
  cpu_probe_from(&cpu_data[cpu], cpu_probe_hardware, cpu);
}

void cpu_report() {
  const cpuinfo_mips& c = cpu_data[smp_processor_id()];
  printk(KERN_INFO "CPU revision is: %08x (%s)\n", c.processor_id, __cpu_name[smp_processor_id()]);
  if (c.options & MIPS_CPU_FPU) printk(KERN_INFO "FPU revision is: %08x\n", c.fpu_id);
}

}  // namespace zelvo
