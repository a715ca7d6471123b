// Processor identification: the PRId fields, the CPU type numbers that the
// rest of the architecture code tests, and the probe's entry points.
#pragma once

#include <asm/cpu-info.h>
#include <zelvo/types.h>

namespace zelvo {

// PRId fields.
inline constexpr u32 PRID_COMP_MASK = 0x00ff0000;
inline constexpr u32 PRID_IMP_MASK = 0x0000ff00;
inline constexpr u32 PRID_REV_MASK = 0x000000ff;
inline u32 prid_company(u32 prid) { return (prid >> 16) & 0xff; }
inline u32 prid_imp(u32 prid) { return (prid >> 8) & 0xff; }
inline u32 prid_rev(u32 prid) { return prid & 0xff; }

// CPU type numbers tested outside the identification tables.
enum cpu_type_enum : u32 {
  CPU_UNKNOWN = 0,
  CPU_RM7000 = 39,
  CPU_RM9000 = 41,
  CPU_R5432 = 27,
  CPU_4KC = 47,
  CPU_24K = 50,
  CPU_SRVT_CORED_MIPS = 51,  // "SrvtCoreD" as the MIPS company's core
  CPU_1004K = 52,
  CPU_74K = 53,
  CPU_SVMIPS_A = 56,
  CPU_SVMIPS_D = 59,  // the cores of this board's SoC
};

// The CP0 registers the probe reads, in one place so that the tables can be
// decoded from any set of register values.
struct cpu_probe_source {
  u32 (*read_c0)(u32 reg, u32 sel);
  u32 (*read_fcr0)();  // with coprocessor 1 usable
};

// The calling CPU's own registers.
extern const cpu_probe_source cpu_probe_hardware;

// Fills the calling CPU's record, and reports it.
void cpu_probe();
void cpu_report();
// Decodes the identification of a CPU from src into c; cpu_number says
// which CPU is described (CPU 0 alone sets the ELF platform string).
void cpu_probe_from(cpuinfo_mips* c, const cpu_probe_source& src, int cpu_number);
void decode_configs(cpuinfo_mips* c, const cpu_probe_source& src);

// Per CPU, the display name the probe chose.
extern const char* __cpu_name[];
// The platform string handed to user programs, or null.
extern const char* __elf_platform;
inline const char* cpu_name_string() { return __cpu_name[0]; }

// Counters of virtual-coherency exceptions (data, instruction).
extern u32 vced_count, vcei_count;

// Boot-option flags of the probe.
extern int mips_fpu_disabled, mips_dsp_disabled;

// Fills the watch-register fields of c from the calling CPU's WatchLo/WatchHi.
void mips_probe_watch_registers(cpuinfo_mips* c);
// Loads the current task's watchpoints into this CPU's usable pairs.
void mips_install_watch_registers();
// After a watch exception: which conditions fired, into the current
// task's state.
void mips_read_watch_registers();
// Disables every watch register pair of this CPU.
void mips_clear_watch_registers();

// Start-up erratum fix for the calling CPU.
void check_bugs32();

}  // namespace zelvo
