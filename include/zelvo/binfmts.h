// Program execution: the record of an exec in progress, the registry of
// executable formats and the steps every format calls while it replaces the
// program of the current process.
#pragma once

#include <zelvo/list.h>
#include <zelvo/sched.h>
#include <zelvo/types.h>

namespace zelvo {

struct cred;
struct file;
struct mm_struct;
struct module;
struct vm_area_struct;
struct coredump_params;
struct files_struct;

inline constexpr u32 BINPRM_BUF_SIZE = 128;
// The longest argument or environment string, terminator included.
inline constexpr u32 MAX_ARG_STRLEN = 131072;
inline constexpr u32 MAX_ARG_STRINGS = 0x7FFFFFFF;
// Nesting of format handlers (scripts running scripts) before -ELOOP.
inline constexpr u32 BINPRM_MAX_RECURSION = 5;

// The stack area of a new address space while the strings are copied: one
// page just below the task size, strings stored downwards from its last word.
inline constexpr u32 EXEC_STACK_TOP = 0x7FFF8000;
inline constexpr u32 EXEC_TASK_SIZE = 0x7FFF8000;

// Bits of zelvo_binprm::prepared.
inline constexpr u32 BINPRM_CRED_PREPARED = 0x1;
inline constexpr u32 BINPRM_CAP_EFFECTIVE = 0x2;  // set by the capability rules

// Bits of zelvo_binprm::unsafe.
inline constexpr int LSM_UNSAFE_SHARE = 1;
inline constexpr int LSM_UNSAFE_PTRACE = 2;
inline constexpr int LSM_UNSAFE_PTRACE_CAP = 4;
inline constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 8;

// Bits of zelvo_binprm::interp_flags.
inline constexpr u32 BINPRM_FLAGS_ENFORCE_NONDUMP = 0x1;
inline constexpr u32 BINPRM_FLAGS_EXECFD = 0x2;

// Modes of setup_arg_pages for the stack's execute permission.
inline constexpr int EXSTACK_DEFAULT = 0;
inline constexpr int EXSTACK_DISABLE_X = 1;
inline constexpr int EXSTACK_ENABLE_X = 2;

// One exec in progress.
struct zelvo_binprm {
  char buf[BINPRM_BUF_SIZE];  // the file's first bytes, zero-filled beyond its end
  vm_area_struct* vma;        // stack area of the new address space
  u32 vma_pages;              // pages of it charged to the caller's address space
  mm_struct* mm;              // the address space being built, until installed
  u32 p;                      // lowest byte used in the argument area
  u32 prepared;               // BINPRM_CRED_PREPARED, BINPRM_CAP_EFFECTIVE
  u32 recursion_depth;        // format handlers active for this exec
  file* file;                 // the program, with one deny-write count
  cred* cred;                 // prepared credentials until installed
  int unsafe;                 // LSM_UNSAFE_* reasons not to raise privileges
  u32 per_clear;              // personality bits cleared at flush_old_exec
  int argc, envc;
  const char* filename;  // as given by the caller
  const char* interp;    // the file name, or an owned copy once it differs
  u32 interp_flags;      // BINPRM_FLAGS_*
  u32 interp_data;       // for format handlers; the descriptor with EXECFD
  u32 loader, exec;      // user addresses in the argument area
  char tcomm[TASK_COMM_LEN];
};

// An executable format. An empty load slot means the format is skipped for
// that use.
struct zelvo_binfmt {
  list_head lh;
  module* module;
  int (*load_binary)(zelvo_binprm* bprm);
  int (*load_shlib)(file* f);
  int (*core_dump)(coredump_params* cprm);
  u32 min_coredump;
};

// ---- The format registry --------------------------------------------------

void __register_binfmt(zelvo_binfmt* fmt, int insert);
inline void register_binfmt(zelvo_binfmt* fmt) { __register_binfmt(fmt, 0); }
inline void insert_binfmt(zelvo_binfmt* fmt) { __register_binfmt(fmt, 1); }
void unregister_binfmt(zelvo_binfmt* fmt);
// The current address space's format, with a module reference.
void set_binfmt(zelvo_binfmt* fmt);

// ---- Executing ------------------------------------------------------------

// Replaces the current program. filename is a kernel string; argv and envp
// are user addresses of vectors of 32-bit string addresses (null vectors
// count as empty); a kernel caller passes kernel addresses with its address
// limit lifted, as kernel threads have it. 0 once the new program's user
// frame is built.
int do_execve(const char* filename, u32 argv, u32 envp);
struct pt_regs;
// The execve system call on its frame: on success the frame is the new
// program's; on failure the error is stored as the call's result.
s32 sys_execve(pt_regs* regs);
s32 sys_uselib(u32 library);

file* open_exec(const char* name);
// Writers wait while a program runs from the inode; -ETXTBSY when it is
// open for writing.
int deny_write_access(file* f);
void allow_write_access(file* f);
int kernel_read(file* f, s64 offset, char* addr, u32 count);
int prepare_binprm(zelvo_binprm* bprm);
int copy_strings(int argc, u32 argv, zelvo_binprm* bprm);
// The strings are kernel memory.
int copy_strings_kernel(int argc, const char* const* argv, zelvo_binprm* bprm);
int remove_arg_zero(zelvo_binprm* bprm);
int bprm_change_interp(const char* interp, zelvo_binprm* bprm);
int search_binary_handler(zelvo_binprm* bprm);
int flush_old_exec(zelvo_binprm* bprm);
void setup_new_exec(zelvo_binprm* bprm);
int setup_arg_pages(zelvo_binprm* bprm, u32 stack_top, int executable_stack);
void install_exec_creds(zelvo_binprm* bprm);
void would_dump(zelvo_binprm* bprm, file* f);

// ---- Dumpable state of an address space --------------------------------------

inline constexpr u32 SUID_DUMPABLE_DISABLED = 0;
inline constexpr u32 SUID_DUMPABLE_ENABLED = 1;
inline constexpr u32 SUID_DUMPABLE_SAFE = 2;
extern int suid_dumpable;
void set_dumpable(mm_struct* mm, int value);
int __get_dumpable(u32 mm_flags);
int get_dumpable(mm_struct* mm);

// ---- Task names ------------------------------------------------------------

char* get_task_comm(char* buf, task_struct* tsk);
void set_task_comm(task_struct* tsk, const char* name);

// ---- The built-in formats ----------------------------------------------------

int init_script_binfmt();
void exit_script_binfmt();
int init_elf_binfmt();
void exit_elf_binfmt();

}  // namespace zelvo
