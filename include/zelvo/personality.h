// Execution domains and the personality word of a task.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct module;
struct pt_regs;
struct seq_file;

// The personality word: the low byte selects the execution domain, the
// upper bits are flags read elsewhere.
inline constexpr u32 PER_MASK = 0xFF;
inline constexpr u32 PER_ZELVO = 0;
inline constexpr u32 UNAME26 = 0x0020000;             // uname reports a 2.6 release
inline constexpr u32 ADDR_COMPAT_LAYOUT = 0x0200000;  // bottom-up address-space layout
inline constexpr u32 PER_QUERY = 0xFFFFFFFF;         // personality() only reads

using handler_t = void (*)(int segment, pt_regs* regs);

// How programs of a range of personality numbers see the kernel.
struct exec_domain {
  const char* name;
  handler_t handler;  // foreign system-call entry
  u8 pers_low;        // personality numbers served
  u8 pers_high;
  const u32* signal_map;  // 32-entry signal translations
  const u32* signal_invmap;
  const void* err_map;  // other translations; may be null
  const void* socktype_map;
  const void* sockopt_map;
  const void* af_map;
  module* module;  // null when built in
  exec_domain* next;
};

extern exec_domain default_exec_domain;

int register_exec_domain(exec_domain* ep);
int unregister_exec_domain(exec_domain* ep);
// Switches the current task's domain and personality; 0.
int __set_personality(u32 personality);
void default_handler(int segment, pt_regs* regs);
s32 sys_personality(u32 personality);
// /proc/execdomains: one line per registered domain.
int execdomains_proc_show(seq_file* m, void* v);
// Start-up: /proc/execdomains.
int proc_execdomains_init();

// Core-dump hooks: this architecture adds nothing to a dump.
inline int elf_core_extra_phdrs() { return 0; }
inline int elf_core_write_extra_phdrs() { return 1; }
inline int elf_core_write_extra_data() { return 1; }
inline u32 elf_core_extra_data_size() { return 0; }

}  // namespace zelvo
