// Program execution: the execve and uselib calls, the exec record's life,
// opening the program and the search through the executable formats.
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/uaccess.h>
#include <zelvo/binfmts.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/pid.h>
#include <zelvo/ptrace.h>
#include <zelvo/read_write.h>
#include <zelvo/security.h>
#include <zelvo/signal.h>
#include <zelvo/signal_stop.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "exec_internal.h"

namespace zelvo {

namespace {

list_head formats = {&formats, &formats};
rwlock binfmt_lock;

constexpr int PTRACE_EVENT_EXEC = 4;

}  // namespace

// ---- The format registry ------------------------------------------------------

void __register_binfmt(zelvo_binfmt* fmt, int insert) {
  BUG_ON(!fmt);
  write_lock(&binfmt_lock);
  if (insert) list_add(&fmt->lh, &formats);
  else list_add_tail(&fmt->lh, &formats);
  write_unlock(&binfmt_lock);
}

void unregister_binfmt(zelvo_binfmt* fmt) {
  write_lock(&binfmt_lock);
  list_del_init(&fmt->lh);
  write_unlock(&binfmt_lock);
}

void set_binfmt(zelvo_binfmt* fmt) {
  mm_struct* mm = get_current()->mm;
  auto* old = static_cast<zelvo_binfmt*>(mm->mm_binfmt);
  if (old) module_put(old->module);
  mm->mm_binfmt = fmt;
  if (fmt) __module_get(fmt->module);
}

// The built-in formats, the script format first: a search tries them in
// the order they were registered.
int init_builtin_binfmts() {
  init_script_binfmt();
  init_elf_binfmt();
  return 0;
}
core_initcall(init_builtin_binfmts);

// ---- Opening and reading the program ------------------------------------------

int deny_write_access(file* f) {
  atomic_t* count = &file_inode(f)->i_writecount;
  for (int c = atomic_read(count);;) {
    if (c > 0) return -ETXTBSY;
    int old = atomic_cmpxchg(count, c, c - 1);
    if (old == c) return 0;
    c = old;
  }
}

void allow_write_access(file* f) {
  if (f) atomic_inc(&file_inode(f)->i_writecount);
}

file* open_exec(const char* name) {
  pathname_record* pn = getname_kernel(name);
  if (IS_ERR(pn)) return static_cast<file*>(ERR_PTR(PTR_ERR(pn)));
  // The open needs execute permission, not read permission: the file may
  // be execute-only for the caller.
  open_request op = {static_cast<int>(O_LARGEFILE), 0, MAY_EXEC | MAY_OPEN, static_cast<int>(WALK_OPEN)};
  file* f = do_filp_open(AT_FDCWD, pn, &op, WALK_FOLLOW);
  putname(pn);
  if (IS_ERR(f)) return f;
  int err = -EACCES;
  if (S_ISREG(file_inode(f)->i_mode) && !(f->f_path.mnt->mnt_flags & MNTF_NOEXEC)) {
    f->f_mode |= FM_EXEC;
    err = deny_write_access(f);
    if (!err) return f;
  }
  fput(f);
  return static_cast<file*>(ERR_PTR(err));
}

int kernel_read(file* f, s64 offset, char* addr, u32 count) {
  u32 old_fs = get_fs();
  set_fs(KERNEL_DS);
  s64 pos = offset;
  ssize_t result = vfs_read(f, __user_copy_kaddr(addr), count, &pos);
  set_fs(old_fs);
  return static_cast<int>(result);
}

int prepare_binprm(zelvo_binprm* bprm) {
  file* f = bprm->file;
  if (!f->f_op) return -EACCES;
  inode* ino = file_inode(f);
  const cred* old = current_cred();
  bprm->cred->euid = old->euid;
  bprm->cred->egid = old->egid;
  if (!(f->f_path.mnt->mnt_flags & MNTF_NOSUID) && !get_current()->no_new_privs) {
    if (ino->i_mode & S_ISUID) {
      bprm->per_clear |= PER_CLEAR_ON_SETID;
      bprm->cred->euid = ino->i_uid;
    }
    // Set-group-ID without group execute marks mandatory locking instead.
    if ((ino->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
      bprm->per_clear |= PER_CLEAR_ON_SETID;
      bprm->cred->egid = ino->i_gid;
    }
  }
  int err = cap_bprm_set_creds(bprm);
  if (err) return err;
  bprm->prepared |= BINPRM_CRED_PREPARED;
  memset(bprm->buf, 0, BINPRM_BUF_SIZE);
  return kernel_read(f, 0, bprm->buf, BINPRM_BUF_SIZE);
}

// ---- The format search ----------------------------------------------------------

namespace {

bool printable(u8 c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f); }

// Tells a tracer that the task executed a new program.
void report_exec_to_tracer(task_struct* cur, s32 old_pid) {
  if (!cur->ptrace) return;
  if (cur->ptrace & (PTRACE_O_TRACEEXEC << PT_OPT_FLAG_SHIFT)) {
    cur->ptrace_message = static_cast<unsigned long>(old_pid);
    ptrace_notify((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
  } else if (!(cur->ptrace & PT_F_SEIZED)) {
    send_sig(SIGTRAP, cur, 0);
  }
}

// One pass over the formats: the first result other than -ENOEXEC, or
// -ENOEXEC; -ENOENT when no format could be asked.
int try_formats(zelvo_binprm* bprm, s32 old_pid) {
  task_struct* cur = get_current();
  int retval = -ENOENT;
  read_lock(&binfmt_lock);
  zelvo_binfmt* fmt;
  list_for_each_entry(fmt, &formats, lh) {
    if (!fmt->load_binary || !try_module_get(fmt->module)) continue;
    read_unlock(&binfmt_lock);
    bprm->recursion_depth++;
    retval = fmt->load_binary(bprm);
    bprm->recursion_depth--;
    if (retval >= 0) {
      if (bprm->recursion_depth == 0) report_exec_to_tracer(cur, old_pid);
      module_put(fmt->module);
      allow_write_access(bprm->file);
      if (bprm->file) fput(bprm->file);
      bprm->file = nullptr;
      cur->did_exec = 1;
      return retval;
    }
    read_lock(&binfmt_lock);
    module_put(fmt->module);
    if (retval != -ENOEXEC || !bprm->mm) break;
    if (!bprm->file) {
      read_unlock(&binfmt_lock);
      return retval;
    }
  }
  read_unlock(&binfmt_lock);
  return retval;
}

}  // namespace

int search_binary_handler(zelvo_binprm* bprm) {
  if (bprm->recursion_depth > BINPRM_MAX_RECURSION) return -ELOOP;
  task_struct* cur = get_current();
  // The process number as the parent sees it: taking over a thread group
  // may change it.
  s32 old_pid = __task_pid_nr_ns(cur, PIDTYPE_PID, task_active_pid_ns(cur->parent));
  for (int pass = 0; pass < 2; ++pass) {
    int retval = try_formats(bprm, old_pid);
    // A handler that consumed the file ends the search too.
    if (retval != -ENOEXEC || !bprm->mm || !bprm->file) return retval;
    const u8* b = reinterpret_cast<const u8*>(bprm->buf);
    if (pass == 1 || (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3])))
      return -ENOEXEC;
    // A binary header nobody knows: a module may serve it.
    __request_module(true, "binfmt-%04x", static_cast<u32>(b[2] | (b[3] << 8)));
  }
  return -ENOEXEC;
}

// ---- do_execve -------------------------------------------------------------------

namespace {

// The unsafe reasons and the claim on the file-system context's in-exec
// flag; -EAGAIN when another exec holds it.
int check_unsafe_exec(zelvo_binprm* bprm, bool* clear_in_exec) {
  task_struct* p = get_current();
  if (p->ptrace) bprm->unsafe |= (p->ptrace & PT_F_PTRACE_CAP) ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;
  if (p->no_new_privs) bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;
  *clear_in_exec = false;
  if (!p->fs) return 0;
  spin_lock(&p->fs->lock);
  int n_fs = 1;
  for (task_struct* t = next_thread(p); t != p; t = next_thread(t))
    if (t->fs == p->fs) n_fs++;
  int result = 0;
  if (p->fs->users > n_fs) {
    bprm->unsafe |= LSM_UNSAFE_SHARE;
  } else if (p->fs->in_exec) {
    result = -EAGAIN;
  } else {
    p->fs->in_exec = 1;
    *clear_in_exec = true;
  }
  spin_unlock(&p->fs->lock);
  return result;
}

// Frees the record: the credential guard and prepared credentials it
// still holds, and its own copy of the interpreter name.
void free_bprm(zelvo_binprm* bprm) {
  if (bprm->cred) {
    mutex_unlock(&get_current()->signal->cred_guard_mutex);
    abort_creds(bprm->cred);
  }
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  kfree(bprm);
}

// Elements of a user vector up to its null entry.
int count(u32 vector, int max) {
  if (!vector) return 0;
  int i = 0;
  for (;;) {
    u32 p;
    if (get_user(p, vector + 4 * static_cast<u32>(i))) return -EFAULT;
    if (!p) return i;
    if (i >= max) return -E2BIG;
    ++i;
    if (fatal_signal_pending(get_current())) return -ERESTARTNOHAND;
    cond_resched();
  }
}

int load_program(zelvo_binprm* bprm, u32 argv, u32 envp) {
  int retval = bprm_mm_init(bprm);
  if (retval) return retval;
  bprm->argc = count(argv, static_cast<int>(MAX_ARG_STRINGS));
  if (bprm->argc < 0) return bprm->argc;
  bprm->envc = count(envp, static_cast<int>(MAX_ARG_STRINGS));
  if (bprm->envc < 0) return bprm->envc;
  retval = prepare_binprm(bprm);
  if (retval < 0) return retval;
  retval = copy_strings_kernel(1, &bprm->filename, bprm);
  if (retval < 0) return retval;
  bprm->exec = bprm->p;
  retval = copy_strings(bprm->envc, envp, bprm);
  if (retval < 0) return retval;
  retval = copy_strings(bprm->argc, argv, bprm);
  if (retval < 0) return retval;
  return search_binary_handler(bprm);
}

int do_execve_common(const char* filename, u32 argv, u32 envp) {
  task_struct* cur = get_current();
  // Too many processes of the user when it forked: refuse now, unless the
  // user is back under the limit (a set-user-ID parent may have changed it).
  if ((cur->flags & TASK_F_NPROC_EXCEEDED) &&
      static_cast<u32>(atomic_read(&current_cred()->user->processes)) > rlimit(RLIMIT_NPROC))
    return -EAGAIN;
  cur->flags &= ~TASK_F_NPROC_EXCEEDED;

  files_struct* displaced;
  int retval = unshare_files(&displaced);
  if (retval) return retval;
  auto* bprm = static_cast<zelvo_binprm*>(kzalloc(sizeof(zelvo_binprm), GFP_KERNEL));
  retval = -ENOMEM;
  if (!bprm) goto out_files;
  retval = mutex_lock_interruptible(&cur->signal->cred_guard_mutex) ? -ERESTARTNOINTR : 0;
  if (retval) {
    kfree(bprm);
    goto out_files;
  }
  bprm->cred = prepare_exec_creds();
  if (!bprm->cred) {
    mutex_unlock(&cur->signal->cred_guard_mutex);
    kfree(bprm);
    retval = -ENOMEM;
    goto out_files;
  }
  {
    bool clear_in_exec;
    retval = check_unsafe_exec(bprm, &clear_in_exec);
    if (retval) {
      free_bprm(bprm);
      goto out_files;
    }
    cur->in_execve = 1;
    file* f = open_exec(filename);
    retval = static_cast<int>(PTR_ERR(f));
    if (!IS_ERR(f)) {
      sched_exec();
      bprm->file = f;
      bprm->filename = filename;
      bprm->interp = filename;
      retval = load_program(bprm, argv, envp);
    }
    if (retval >= 0) {
      // The new program runs: the old descriptor table is no longer needed.
      if (cur->fs) cur->fs->in_exec = 0;
      cur->in_execve = 0;
      free_bprm(bprm);
      if (displaced) put_files_struct(displaced);
      return retval;
    }
    if (bprm->mm) {
      acct_arg_size(bprm, 0);
      mmput(bprm->mm);
    }
    if (bprm->file) {
      allow_write_access(bprm->file);
      fput(bprm->file);
    }
    if (clear_in_exec) cur->fs->in_exec = 0;
    cur->in_execve = 0;
    free_bprm(bprm);
  }
out_files:
  if (displaced) reset_files_struct(displaced);
  return retval;
}

}  // namespace

int do_execve(const char* filename, u32 argv, u32 envp) { return do_execve_common(filename, argv, envp); }

s32 sys_execve(pt_regs* regs) {
  pathname_record* name = getname(regs->regs[4]);
  int error = static_cast<int>(PTR_ERR(name));
  if (!IS_ERR(name)) {
    error = do_execve(name->name, regs->regs[5], regs->regs[6]);
    putname(name);
  }
  // Success left the new program's frame (v0 and a3 zero with the rest);
  // a failure returns to the old program with the error, as any call does.
  // The result is the error too, for the indirect call (4000), whose
  // dispatcher stores it.
  if (error) {
    regs->regs[0] = regs->regs[2];  // the call number, for a restart
    regs->regs[2] = static_cast<u32>(-error);
    regs->regs[7] = 1;
  }
  return error;
}

// ---- uselib -----------------------------------------------------------------------

s32 sys_uselib(u32 library) {
  pathname_record* name = getname(library);
  if (IS_ERR(name)) return static_cast<s32>(PTR_ERR(name));
  open_request op = {static_cast<int>(O_LARGEFILE), 0, MAY_READ | MAY_EXEC | MAY_OPEN, static_cast<int>(WALK_OPEN)};
  file* f = do_filp_open(AT_FDCWD, name, &op, WALK_FOLLOW);
  putname(name);
  if (IS_ERR(f)) return static_cast<s32>(PTR_ERR(f));
  int error = -EINVAL;
  if (!S_ISREG(file_inode(f)->i_mode)) goto out;
  error = -EACCES;
  if (f->f_path.mnt->mnt_flags & MNTF_NOEXEC) goto out;
  error = -ENOEXEC;
  if (f->f_op) {
    read_lock(&binfmt_lock);
    zelvo_binfmt* fmt;
    list_for_each_entry(fmt, &formats, lh) {
      if (!fmt->load_shlib || !try_module_get(fmt->module)) continue;
      read_unlock(&binfmt_lock);
      error = fmt->load_shlib(f);
      read_lock(&binfmt_lock);
      module_put(fmt->module);
      if (error != -ENOEXEC) break;
    }
    read_unlock(&binfmt_lock);
  }
out:
  fput(f);
  return error;
}

}  // namespace zelvo
