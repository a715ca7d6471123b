// Core dumps: deciding whether a dump is allowed, stopping the other
// threads of the address space, naming the target from core_pattern,
// opening a file or starting a helper fed through a pipe, and handing the
// target to the executable format's writer.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <zelvo/binfmts.h>
#include <zelvo/coredump.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/pid.h>
#include <zelvo/pipe.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>
#include <zelvo/utsname.h>

namespace zelvo {

char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
int core_pipe_limit;

namespace {

int core_name_size = CORENAME_MAX_SIZE;
atomic_t call_count = {1};
atomic_t core_dump_count;

constexpr u32 O_CREAT_ = 0x100, O_RDWR_ = 0x2, O_NOFOLLOW_ = 0x20000, O_LARGEFILE_ = 0x2000, O_EXCL_ = 0x400;

// ---- The name --------------------------------------------------------------------------

struct core_name {
  char* corename;
  int used;
  int size;
};

int expand_corename(core_name* cn) {
  int size = CORENAME_MAX_SIZE * atomic_add_return(1, &call_count);
  char* grown = static_cast<char*>(krealloc(cn->corename, static_cast<size_t>(size), GFP_KERNEL));
  if (!grown) return -ENOMEM;
  cn->corename = grown;
  cn->size = size;
  core_name_size = size;
  return 0;
}

int cn_printf(core_name* cn, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int cn_printf(core_name* cn, const char* fmt, ...) {
  for (;;) {
    va_list args;
    va_start(args, fmt);
    int need = vsnprintf(cn->corename + cn->used, static_cast<size_t>(cn->size - cn->used), fmt, args);
    va_end(args);
    if (need < cn->size - cn->used - 1) {
      cn->used += need;
      return 0;
    }
    if (expand_corename(cn)) return -ENOMEM;
  }
}

// Appends s with each "/" turned into "!", so that it stays one name.
int cn_print_escaped(core_name* cn, const char* fmt, const char* s) {
  int start = cn->used;
  int err = cn_printf(cn, fmt, s);
  if (err) return err;
  for (int i = start; i < cn->used; ++i) {
    if (cn->corename[i] == '/') cn->corename[i] = '!';
  }
  return 0;
}

int cn_print_exe_file(core_name* cn) {
  file* exe = get_current()->mm ? get_current()->mm->exe_file : nullptr;
  if (!exe) return cn_print_escaped(cn, "%s (path unknown)", get_current()->comm);
  char* buf = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  char* p = d_path(&exe->f_path, buf, PATH_MAX);
  int ret = IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : cn_print_escaped(cn, "%s", p);
  kfree(buf);
  return ret;
}

// Builds the name; 1 for a pipe pattern, 0 for a file, or an error.
int format_corename(core_name* cn, coredump_params* cprm) {
  const cred* c = current_cred();
  const char* pat = core_pattern;
  int ispipe = *pat == '|';
  bool pid_in_pattern = false;
  cn->size = core_name_size;
  cn->used = 0;
  cn->corename = static_cast<char*>(kmalloc(static_cast<size_t>(cn->size), GFP_KERNEL));
  if (!cn->corename) return -ENOMEM;
  cn->corename[0] = 0;
  int err = 0;
  task_struct* cur = get_current();
  while (*pat && !err) {
    if (*pat != '%') {
      err = cn_printf(cn, "%c", *pat++);
      continue;
    }
    switch (*++pat) {
      case 0: continue;  // a "%" at the end ends the pattern
      case '%': err = cn_printf(cn, "%c", '%'); break;
      case 'p':
        pid_in_pattern = true;
        err = cn_printf(cn, "%d", task_tgid_nr_ns(cur, task_active_pid_ns(cur)));
        break;
      case 'u': err = cn_printf(cn, "%d", static_cast<int>(c->uid.val)); break;
      case 'g': err = cn_printf(cn, "%d", static_cast<int>(c->gid.val)); break;
      case 'd': err = cn_printf(cn, "%d", __get_dumpable(cprm->mm_flags)); break;
      case 's': err = cn_printf(cn, "%ld", static_cast<long>(cprm->siginfo->si_signo)); break;
      case 't': err = cn_printf(cn, "%lu", static_cast<unsigned long>(get_seconds())); break;
      case 'h': err = cn_print_escaped(cn, "%s", utsname()->nodename); break;
      case 'e': err = cn_print_escaped(cn, "%s", cur->comm); break;
      case 'E': err = cn_print_exe_file(cn); break;
      case 'c': err = cn_printf(cn, "%lu", static_cast<unsigned long>(task_rlimit(cur, RLIMIT_CORE))); break;
      default: break;
    }
    ++pat;
  }
  if (err) return err;
  if (!ispipe && !pid_in_pattern && core_uses_pid)
    err = cn_printf(cn, ".%d", task_tgid_nr_ns(cur, task_active_pid_ns(cur)));
  return err ? err : ispipe;
}

// ---- Stopping the other threads -------------------------------------------------------------

int zap_threads(task_struct* tsk, mm_struct* mm, core_state* core_state, int exit_code) {
  int nr = -EAGAIN;
  spin_lock_irq(&tsk->sighand->siglock);
  if (!signal_group_exit(tsk->signal)) {
    mm->core_state = core_state;
    tsk->signal->group_exit_code = exit_code;
    tsk->signal->flags = SIGNAL_F_GROUP_EXIT;
    nr = 0;
    // Every other thread of the group shares the address space here.
    for (task_struct* t = next_thread(tsk); t != tsk; t = next_thread(t)) {
      if (t->exit_state || !t->mm) continue;
      sigaddset(&t->pending.signal, SIGKILL);
      signal_wake_up(t, true);
      ++nr;
    }
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  if (nr < 0) return nr;
  atomic_set(&core_state->nr_threads, nr);
  return nr;
}

int coredump_wait(int exit_code, core_state* core_state) {
  task_struct* tsk = get_current();
  mm_struct* mm = tsk->mm;
  init_completion(&core_state->startup);
  core_state->dumper.task = tsk;
  core_state->dumper.next = nullptr;
  down_write(&mm->mmap_sem);
  int core_waiters = mm->core_state ? -EBUSY : zap_threads(tsk, mm, core_state, exit_code);
  up_write(&mm->mmap_sem);
  if (core_waiters > 0) wait_for_completion(&core_state->startup);
  return core_waiters;
}

void coredump_finish(mm_struct* mm) {
  core_thread* next = mm->core_state->dumper.next;
  while (next) {
    core_thread* cur = next;
    task_struct* task = cur->task;
    next = cur->next;
    __atomic_store_n(&cur->task, nullptr, __ATOMIC_RELEASE);
    wake_up_process(task);
  }
  mm->core_state = nullptr;
}

// ---- The pipe helper -----------------------------------------------------------------------

struct pipe_setup {
  file* write_end;
};

int umh_pipe_setup(subprocess_info* info, cred* nw) {
  auto* setup = static_cast<pipe_setup*>(info->data);
  file* files[2];
  int err = create_pipe_files(files, 0);
  if (err) return err;
  setup->write_end = files[1];
  err = replace_fd(0, files[0], 0);
  fput(files[0]);
  // A crashing helper must not dump through itself again.
  get_current()->signal->rlim[RLIMIT_CORE].rlim_cur = 1;
  get_current()->signal->rlim[RLIMIT_CORE].rlim_max = 1;
  return err < 0 ? err : 0;
}

// With core_pipe_limit set, waits until the helper closed its end.
void wait_for_dump_helpers(file* f) {
  pipe_info* pipe = file_inode(f)->i_pipe;
  pipe_lock(pipe);
  pipe->readers++;
  pipe->writers--;
  while (pipe->readers > 1 && !signal_pending(get_current())) {
    wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
    kill_fasync(&pipe->fasync_readers, SIGIO, __SI_POLL | POLL_IN);
    pipe_wait(pipe);
  }
  pipe->readers--;
  pipe->writers++;
  pipe_unlock(pipe);
}

// Opens and checks the target of a file pattern; null when there is none.
file* open_core_file(const char* name, bool secure) {
  u32 flags = O_CREAT_ | O_RDWR_ | O_NOFOLLOW_ | O_LARGEFILE_ | (secure ? O_EXCL_ : 0);
  file* f = filp_open(name, flags, 0600);
  if (IS_ERR(f)) return nullptr;
  inode* inode = file_inode(f);
  // A name with more links, a removed name, another owner's file or one
  // that cannot be written is not dumped into.
  bool ok = inode->i_nlink <= 1 && !d_unhashed(f->f_path.dentry) && S_ISREG(inode->i_mode) &&
            uid_eq(inode->i_uid, current_cred()->fsuid) && f->f_op && (f->f_op->write || f->f_op->aio_write);
  if (ok && do_truncate(f->f_path.dentry, 0, 0, f)) ok = false;
  if (!ok) {
    filp_close(f, nullptr);
    return nullptr;
  }
  return f;
}

}  // namespace

void exit_mm_core_wait(task_struct* tsk, core_state* core) {
  core_thread self = {tsk, nullptr};
  // Push our entry; the last thread to report wakes the dumper.
  self.next = __atomic_exchange_n(&core->dumper.next, &self, __ATOMIC_ACQ_REL);
  if (atomic_dec_return(&core->nr_threads) == 0) complete(&core->startup);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!__atomic_load_n(&self.task, __ATOMIC_ACQUIRE)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

// ---- Writing -------------------------------------------------------------------------------

int dump_write(file* f, const void* addr, int nr) {
  if (!access_ok(__user_copy_kaddr(addr), static_cast<u32>(nr))) return 0;
  s64 pos = f->f_pos;
  ssize_t n = f->f_op->write(f, __user_copy_kaddr(addr), static_cast<size_t>(nr), &pos);
  f->f_pos = pos;
  return n == nr;
}

int dump_seek(file* f, s64 off) {
  if (f->f_op->llseek && f->f_op->llseek != no_llseek) return f->f_op->llseek(f, off, 1) >= 0 ? 1 : 0;
  char* zeros = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  if (!zeros) return 0;
  int ok = 1;
  while (off > 0 && ok) {
    int n = off > static_cast<s64>(PAGE_SIZE) ? static_cast<int>(PAGE_SIZE) : static_cast<int>(off);
    ok = dump_write(f, zeros, n);
    off -= n;
  }
  kfree(zeros);
  return ok;
}

void do_coredump(siginfo* info) {
  task_struct* cur = get_current();
  mm_struct* mm = cur->mm;
  if (!mm) return;
  auto* binfmt = static_cast<zelvo_binfmt*>(mm->mm_binfmt);
  coredump_params cprm = {info, task_pt_regs(cur), nullptr, task_rlimit(cur, RLIMIT_CORE), mm->mm_flags};
  if (!binfmt || !binfmt->core_dump) return;
  if (!__get_dumpable(cprm.mm_flags)) return;
  cred* cr = prepare_creds();
  if (!cr) return;
  bool secure = __get_dumpable(cprm.mm_flags) == 2;
  if (secure) cr->fsuid = GLOBAL_ROOT_UID;
  core_state core_state;
  if (coredump_wait(info->si_signo, &core_state) < 0) {
    abort_creds(cr);
    return;
  }
  const cred* old_cred = override_creds(cr);
  // File-system code must not see a pending signal that is not.
  clear_ti_thread_flag(task_thread_info(cur), TIF_SIGPENDING);
  core_name cn = {};
  bool pipe_counted = false;
  int ispipe = format_corename(&cn, &cprm);
  if (ispipe < 0) {
    printk(KERN_WARNING "format_corename failed\n");
    printk(KERN_WARNING "Aborting core\n");
  } else if (ispipe) {
    if (cprm.limit == 1) {
      printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n", cur->tgid, cur->comm);
      printk(KERN_WARNING "Aborting core\n");
      goto done;
    }
    cprm.limit = RLIM_CORE_UNLIMITED;
    pipe_counted = true;
    {
      int count = atomic_add_return(1, &core_dump_count);
      if (core_pipe_limit && core_pipe_limit < count) {
        printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", cur->tgid, cur->comm);
        printk(KERN_WARNING "Skipping core dump\n");
        goto done;
      }
      int argc;
      char** argv = argv_split(GFP_KERNEL, cn.corename + 1, &argc);
      if (!argv) {
        printk(KERN_WARNING "%s failed to allocate memory\n", "do_coredump");
        goto done;
      }
      pipe_setup setup = {nullptr};
      char* envp[] = {nullptr};
      int ret = call_usermodehelper_fns(argv[0], argv, envp, UMH_WAIT_EXEC, umh_pipe_setup, nullptr, &setup);
      argv_free(argv);
      if (ret) {
        printk(KERN_INFO "Core dump to %s pipe failed\n", cn.corename);
        if (setup.write_end) fput(setup.write_end);
        goto done;
      }
      cprm.file = setup.write_end;
    }
  } else {
    if (cprm.limit < binfmt->min_coredump) goto done;
    if (secure && cn.corename[0] != '/') {
      printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n", cur->tgid, cur->comm);
      printk(KERN_WARNING "Skipping core dump\n");
      goto done;
    }
    cprm.file = open_core_file(cn.corename, secure);
    if (!cprm.file) goto done;
  }
  {
    files_struct* displaced;
    if (unshare_files(&displaced)) {
      filp_close(cprm.file, nullptr);
      goto done;
    }
    if (displaced) put_files_struct(displaced);
  }
  if (binfmt->core_dump(&cprm)) cur->signal->group_exit_code |= 0x80;
  if (ispipe && core_pipe_limit) wait_for_dump_helpers(cprm.file);
  filp_close(cprm.file, nullptr);
done:
  if (pipe_counted) atomic_sub(1, &core_dump_count);
  kfree(cn.corename);
  coredump_finish(mm);
  revert_creds(old_cred);
  put_cred(cr);
}

}  // namespace zelvo
