// Test support for program execution: the processor, memory and task
// set-up a real exec needs, and a kernel thread that executes a program and,
// when that succeeds, notes what the new program starts with and leaves for
// user mode as PID 1 does.
#pragma once

#include "ktest_exec_file.h"
#include "../kernel/ktest_signals.h"

#include <asm/cpu.h>
#include <asm/ktest_processor_state.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/vdso.h>
#include <zelvo/fs_struct.h>
#include <zelvo/futex.h>
#include <zelvo/kthread.h>
#include <zelvo/rmap.h>

namespace zelvo::ktest {

inline void binfmts_up() {
  // Checked every time: the vdso test frees the page it makes.
  if (!vdso_page) init_vdso();
  static bool up;
  if (up) return;
  init_script_binfmt();
  init_elf_binfmt();
  up = true;
}

// The futex hash, which programs' thread-id words reach at exit; set up once
// as its initcall does, so waiters queued later are never dropped.
inline void futexes_up() {
  static bool up;
  if (up) return;
  futex_init();
  up = true;
}

// CPU 0 with the kernel's exception set-up and TLB handlers, the caches of
// address spaces, the executable formats and a file system of programs.
struct exec_env : saved_processor_state {
  exec_files files;
  u32 saved_sigchld;
  // For program_run (ktest_user.h): what moves time while a program runs
  // (null: one jiffy per round), and what to do before it starts.
  void (*round)() = nullptr;
  void (*prepare)() = nullptr;
  exec_env() {
    signals_up();
    exceptions_up();
    if (!vm_area_cachep) mmap_init();
    if (!anon_vma_cachep) anon_vma_init();
    init_zero_pfn();
    binfmts_up();
    futexes_up();
    // The exec threads are reaped as they exit.
    saved_sigchld = init_sighand.action[SIGCHLD - 1].sa.sa_handler;
    init_sighand.action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
  }
  ~exec_env() {
    init_sighand.action[SIGCHLD - 1].sa.sa_handler = saved_sigchld;
    flush_reaped();
    local_flush_tlb_all();
  }
};

// What the new program starts with, read back from its stack and records.
struct new_program {
  static constexpr int MAX_STRINGS = 6;
  u32 sp, epc, status;
  char comm[TASK_COMM_LEN];
  u32 argc;
  char argv[MAX_STRINGS][128];
  u32 envc;
  char envp[MAX_STRINGS][128];
  u32 auxv[40];  // type/value pairs up to and including the end pair
  char execfn[64];
  u32 stack_flags;
  u32 task_flags;
  u32 addr_limit;
};

struct exec_request {
  vfsmount* root;
  const char* path;
  const char* argv[8];
  int argc;  // -1: a null vector
  const char* envp[4];
  int envc;
  file* stdout_file;  // installed as descriptor 1 first, when given
  bool stderr_too;    // and as descriptor 2
  // Instead of do_execve, when given (kernel addresses of the vectors).
  int (*action)(exec_request* r, u32 argv, u32 envp);
  // After a successful exec, in the new program's context.
  void (*inspect)(exec_request* r);
  bool stop_before_user_mode;  // the new program ends before it runs
  int result;
  bool killed;  // a fatal signal was pending after a failure
  s32 pid_before, pid_after;  // the thread's process number around the exec
  bool finished;
  new_program seen;
  u32 probe[8];  // what inspect found
};

// Strings and vectors in kernel memory, where kernel callers of exec keep
// them: 32-bit addresses, read with the thread's lifted address limit.
struct kernel_vectors {
  void* held[16] = {};
  int n = 0;
  u32 string(const char* s) {
    auto* copy = static_cast<char*>(kmalloc(strlen(s) + 1, GFP_KERNEL));
    strcpy(copy, s);
    held[n++] = copy;
    return __user_copy_kaddr(copy);
  }
  u32 vector(const char* const* strings, int count) {
    if (count < 0) return 0;
    auto* v = static_cast<u32*>(kmalloc(4 * (count + 1), GFP_KERNEL));
    for (int i = 0; i < count; ++i) v[i] = string(strings[i]);
    v[count] = 0;
    held[n++] = v;
    return __user_copy_kaddr(v);
  }
  ~kernel_vectors() {
    for (int i = 0; i < n; ++i) kfree(held[i]);
  }
};

inline void read_strings(u32 at, u32 count, char (*out)[128]) {
  for (u32 i = 0; i < count && i < new_program::MAX_STRINGS; ++i) {
    u32 p = 0;
    get_user(p, at + 4 * i);
    strncpy_from_user(out[i], p, 127);
  }
}

// In the thread, after a successful exec: the user frame, the stack's
// argument count, strings and auxiliary vector, and the task's state.
inline void observe_new_program(new_program* s) {
  task_struct* cur = get_current();
  pt_regs* regs = task_pt_regs(cur);
  s->sp = regs->regs[29];
  s->epc = regs->cp0_epc;
  s->status = regs->cp0_status;
  get_task_comm(s->comm, cur);
  get_user(s->argc, s->sp);
  read_strings(s->sp + 4, s->argc, s->argv);
  u32 envp = s->sp + 4 + 4 * (s->argc + 1);
  s->envc = 0;
  for (u32 p = 1; p && s->envc < 64; ++s->envc) get_user(p, envp + 4 * s->envc);
  s->envc--;
  read_strings(envp, s->envc, s->envp);
  u32 auxv = envp + 4 * (s->envc + 1);
  for (u32 i = 0; i < 40; i += 2) {
    get_user(s->auxv[i], auxv + 4 * i);
    get_user(s->auxv[i + 1], auxv + 4 * (i + 1));
    if (!s->auxv[i]) break;
  }
  u32 execfn = 0;
  for (u32 i = 0; i < 40 && s->auxv[i]; i += 2)
    if (s->auxv[i] == 31) execfn = s->auxv[i + 1];
  strncpy_from_user(s->execfn, execfn, 63);
  vm_area_struct* stack = find_vma(cur->mm, s->sp);
  s->stack_flags = stack ? stack->vm_flags : 0;
  s->task_flags = cur->flags;
  s->addr_limit = get_fs();
}

inline int exec_thread(void* arg) {
  auto* r = static_cast<exec_request*>(arg);
  task_struct* cur = get_current();
  // Acting as a user process from the start, it releases its last file
  // references through its task work (the test runs no workqueues).
  cur->flags &= ~TASK_F_KTHREAD;
  // The test's own task has no file-system context to copy.
  if (!cur->fs) cur->fs = copy_fs_struct(&init_fs);
  // Nor, when the thread it was forked from was started before any test
  // gave the runner a file table, a table to take stdout into.
  if (!cur->files) {
    int err = 0;
    cur->files = dup_fd(&init_files, &err);
  }
  path root = {r->root, r->root->mnt_root};
  set_fs_root(cur->fs, &root);
  set_fs_pwd(cur->fs, &root);
  if (r->stdout_file) replace_fd(1, r->stdout_file, 0);
  if (r->stdout_file && r->stderr_too) replace_fd(2, r->stdout_file, 0);
  {
    kernel_vectors k;
    u32 argv = k.vector(r->argv, r->argc), envp = k.vector(r->envp, r->envc);
    r->pid_before = cur->pid;
    r->result = r->action ? r->action(r, argv, envp) : do_execve(r->path, argv, envp);
  }
  r->pid_after = cur->pid;
  if (!r->result) {
    observe_new_program(&r->seen);
    if (r->inspect) r->inspect(r);
  } else {
    r->killed = fatal_signal_pending(cur);
  }
  __atomic_store_n(&r->finished, true, __ATOMIC_RELEASE);
  // A failed exec leaves the kernel thread as it was: it just ends.
  if (r->result || r->stop_before_user_mode) do_exit(0);
  // Into the new program, through the frame the exec built.
  return 0;
}

// Starts the thread and runs the others until it has finished and is gone
// (its new program included); false when it does not end.
inline bool run_exec(exec_request* r) {
  u32 saved_first = sysctl_sched_child_runs_first;
  sysctl_sched_child_runs_first = 1;
  long pid = kernel_thread(exec_thread, r, SIGCHLD);
  sysctl_sched_child_runs_first = saved_first;
  if (pid <= 0) return false;
  for (int i = 0; i < 100000; ++i) {
    if (__atomic_load_n(&r->finished, __ATOMIC_ACQUIRE) && !find_task_by_pid_ns(static_cast<s32>(pid), &init_pid_ns))
      return true;
    schedule();
  }
  return false;
}

// The value of auxiliary entry type, or ~0 when absent.
inline u32 aux_value(const new_program& s, u32 type) {
  for (int i = 0; i < 40 && s.auxv[i]; i += 2)
    if (s.auxv[i] == type) return s.auxv[i + 1];
  return ~0u;
}

}  // namespace zelvo::ktest
