// Core dumps: a process killed by a signal whose default action dumps
// core has its other threads stopped, a target named from core_pattern
// (a file, or a helper program fed through a pipe), and its executable
// format write the dump there.
#pragma once

#include <asm/atomic.h>
#include <zelvo/completion.h>
#include <zelvo/types.h>

namespace zelvo {

struct file;
struct pt_regs;
struct siginfo;
struct task_struct;

inline constexpr u32 CORENAME_MAX_SIZE = 128;
inline constexpr u32 RLIM_CORE_UNLIMITED = 0x7FFFFFFF;

struct coredump_params {
  siginfo* siginfo;
  pt_regs* regs;
  file* file;
  u32 limit;
  u32 mm_flags;
};

// Threads of the dumping address space wait in their exit path on this.
struct core_thread {
  task_struct* task;
  core_thread* next;
};

struct core_state {
  atomic_t nr_threads;
  core_thread dumper;
  completion startup;
};

extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern int core_pipe_limit;

void do_coredump(siginfo* info);
// 1 when the file took exactly nr bytes from kernel memory at addr.
int dump_write(file* f, const void* addr, int nr);
// 1 when the file moved forward by off (by seeking or writing zeros).
int dump_seek(file* f, s64 off);

// The exit path's part: a thread of an address space being dumped reports
// in and sleeps until the dump is done.
void exit_mm_core_wait(task_struct* tsk, core_state* core);

// The ELF writer, the ELF format's core_dump slot.
int elf_core_dump(coredump_params* cprm);
// The page at addr of the current address space for a dump, referenced;
// null for a hole or the zero page.
struct page;
page* get_dump_page(u32 addr);

}  // namespace zelvo
