// The status texts of a process or thread: the one-line stat file, the
// status lines and the statm memory sizes.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/fdtable.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm_types.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/ptrace.h>
#include <zelvo/sched_calls.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/string.h>

#include "array.h"
#include "base.h"
#include "task_mmu.h"

namespace zelvo {

// The terminal layer's answers about a controlling terminal. Weak until
// the terminal layer is linked in: no process has a controlling terminal
// before it is.
[[gnu::weak]] u32 tty_devnum(tty_struct* tty);
[[gnu::weak]] pid* tty_get_pgrp(tty_struct* tty);

namespace {

const char* const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "Z (zombie)",
    "X (dead)",    "x (dead)",     "K (wakekill)",   "W (waking)",  "P (parked)",
};

const char* get_task_state(const task_struct* tsk) {
  u32 state = static_cast<u32>((task_state(tsk) & 0xF) | tsk->exit_state);
  u32 i = 0;
  while (state) {
    ++i;
    state >>= 1;
  }
  return i < sizeof(task_state_array) / sizeof(task_state_array[0]) ? task_state_array[i] : "? (unknown)";
}

// The terminal's device number in the old 16-bit-compatible encoding.
s32 tty_nr_of(tty_struct* tty) {
  u32 dev = tty_devnum ? tty_devnum(tty) : 0;
  u32 minor = MINOR(dev);
  return static_cast<s32>((minor & 0xFF) | (MAJOR(dev) << 8) | ((minor & ~0xFFu) << 12));
}

u64 ticks(cputime_t t) { return jiffies_to_clock_t(t); }

void copy_comm(char* out, task_struct* task) {
  task_lock(task);
  memcpy(out, task->comm, TASK_COMM_LEN);
  task_unlock(task);
  out[TASK_COMM_LEN - 1] = 0;
}

}  // namespace

void render_sigset_t(seq_file* m, const char* header, const sigset_t* set) {
  seq_puts(m, header);
  for (int i = _NSIG; i > 0; i -= 4) {
    u32 x = 0;
    for (int bit = 0; bit < 4; ++bit) {
      int sig = i - 3 + bit;
      if ((set->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1) x |= 1u << bit;
    }
    seq_printf(m, "%x", x);
  }
  seq_putc(m, '\n');
}

void render_cap_t(seq_file* m, const char* header, const kernel_cap_t* cap, u32 high_mask) {
  seq_printf(m, "%s%08x%08x\n", header, cap->cap[1] & high_mask, cap->cap[0]);
}

void collect_sigign_sigcatch(task_struct* p, sigset_t* ign, sigset_t* catched) {
  const k_sigaction* k = p->sighand->action;
  for (int i = 1; i <= _NSIG; ++i, ++k) {
    u32 bit = 1u << ((i - 1) % 32);
    if (k->sa.sa_handler == SIG_IGN) {
      ign->sig[(i - 1) / 32] |= bit;
    } else if (k->sa.sa_handler != SIG_DFL) {
      catched->sig[(i - 1) / 32] |= bit;
    }
  }
}

// ---- stat -----------------------------------------------------------------------------

namespace {

struct stat_values {
  s32 ppid = 0, pgid = -1, sid = -1, tty_nr = 0, tty_pgrp = -1, num_threads = 0;
  u64 min_flt = 0, maj_flt = 0, cmin_flt = 0, cmaj_flt = 0;
  u64 utime = 0, stime = 0, gtime = 0;
  s64 cutime = 0, cstime = 0, cgtime = 0;
  u32 rsslim = 0;
  sigset_t sigign = {}, sigcatch = {};
};

// The values read under the signal-handler lock; the defaults stay when
// the task has released it.
void collect_signal_values(stat_values* v, pid_ns* ns, task_struct* task, bool whole) {
  u32 flags;
  if (!__lock_task_sighand(task, &flags)) return;
  signal_struct* sig = task->signal;
  if (sig->tty) {
    pid* pgrp = tty_get_pgrp ? tty_get_pgrp(sig->tty) : nullptr;
    v->tty_pgrp = pid_nr_ns(pgrp, ns);
    put_pid(pgrp);
    v->tty_nr = tty_nr_of(sig->tty);
  }
  v->num_threads = get_nr_threads(task);
  collect_sigign_sigcatch(task, &v->sigign, &v->sigcatch);
  v->cmin_flt = sig->cmin_flt;
  v->cmaj_flt = sig->cmaj_flt;
  v->cutime = static_cast<s64>(ticks(static_cast<cputime_t>(sig->cutime)));
  v->cstime = static_cast<s64>(ticks(static_cast<cputime_t>(sig->cstime)));
  v->cgtime = static_cast<s64>(ticks(static_cast<cputime_t>(sig->cgtime)));
  v->rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
  if (whole) {
    task_struct* t = task;
    u64 gtime = 0;
    v->min_flt = sig->min_flt;
    v->maj_flt = sig->maj_flt;
    do {
      v->min_flt += t->min_flt;
      v->maj_flt += t->maj_flt;
      gtime += t->gtime;
      t = next_thread(t);
    } while (t != task);
    v->gtime = ticks(static_cast<cputime_t>(sig->gtime + gtime));
    task_cputime total;
    thread_group_cputime(task, &total);
    cputime_t ut, st;
    cputime_adjust(&total, &sig->prev_cputime, &ut, &st);
    v->utime = ticks(ut);
    v->stime = ticks(st);
  }
  v->sid = pid_nr_ns(task_session(task), ns);
  v->ppid = task_tgid_nr_ns(task->real_parent, ns);
  v->pgid = pid_nr_ns(task_pgrp(task), ns);
  unlock_task_sighand(task, &flags);
}

int do_task_stat(seq_file* m, pid_ns* ns, pid* p, task_struct* task, bool whole) {
  const char* state = get_task_state(task);
  bool permitted = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
  mm_struct* mm = get_task_mm(task);
  u32 vsize = 0, eip = 0, esp = 0;
  if (mm) {
    vsize = task_vsize(mm);
    if (permitted) {
      pt_regs* regs = task_pt_regs(task);
      eip = regs->cp0_epc;
      esp = regs->regs[29];
    }
  }
  char tcomm[TASK_COMM_LEN];
  copy_comm(tcomm, task);
  stat_values v;
  collect_signal_values(&v, ns, task, whole);
  u32 wchan = 0xFFFFFFFFu;
  if (permitted && (!whole || v.num_threads < 2)) wchan = static_cast<u32>(get_wchan(task));
  if (!whole) {
    v.min_flt = task->min_flt;
    v.maj_flt = task->maj_flt;
    cputime_t ut, st;
    task_cputime_adjusted(task, &ut, &st);
    v.utime = ticks(ut);
    v.stime = ticks(st);
    v.gtime = ticks(task->gtime);
  }
  u64 start_time = nsec_to_clock_t(static_cast<u64>(task->start_time.tv_sec) * 1000000000ull +
                                   static_cast<u64>(task->start_time.tv_nsec));
  seq_printf(m, "%d (%s) %c", pid_nr_ns(p, ns), tcomm, state[0]);
  seq_put_decimal_ll(m, ' ', v.ppid);
  seq_put_decimal_ll(m, ' ', v.pgid);
  seq_put_decimal_ll(m, ' ', v.sid);
  seq_put_decimal_ll(m, ' ', v.tty_nr);
  seq_put_decimal_ll(m, ' ', v.tty_pgrp);
  seq_put_decimal_ull(m, ' ', task->flags);
  seq_put_decimal_ull(m, ' ', v.min_flt);
  seq_put_decimal_ull(m, ' ', v.cmin_flt);
  seq_put_decimal_ull(m, ' ', v.maj_flt);
  seq_put_decimal_ull(m, ' ', v.cmaj_flt);
  seq_put_decimal_ull(m, ' ', v.utime);
  seq_put_decimal_ull(m, ' ', v.stime);
  seq_put_decimal_ll(m, ' ', v.cutime);
  seq_put_decimal_ll(m, ' ', v.cstime);
  seq_put_decimal_ll(m, ' ', task_prio(task));
  seq_put_decimal_ll(m, ' ', task_nice(task));
  seq_put_decimal_ll(m, ' ', v.num_threads);
  seq_put_decimal_ull(m, ' ', 0);
  seq_put_decimal_ull(m, ' ', start_time);
  seq_put_decimal_ull(m, ' ', vsize);
  seq_put_decimal_ull(m, ' ', mm ? get_mm_rss(mm) : 0);
  seq_put_decimal_ull(m, ' ', v.rsslim);
  seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->code_start : 1) : 0);
  seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->code_end : 1) : 0);
  seq_put_decimal_ull(m, ' ', permitted && mm ? mm->stack_start : 0);
  seq_put_decimal_ull(m, ' ', esp);
  seq_put_decimal_ull(m, ' ', eip);
  seq_put_decimal_ull(m, ' ', task->pending.signal.sig[0] & 0x7FFFFFFF);
  seq_put_decimal_ull(m, ' ', task->blocked.sig[0] & 0x7FFFFFFF);
  seq_put_decimal_ull(m, ' ', v.sigign.sig[0] & 0x7FFFFFFF);
  seq_put_decimal_ull(m, ' ', v.sigcatch.sig[0] & 0x7FFFFFFF);
  seq_put_decimal_ull(m, ' ', wchan);
  seq_put_decimal_ull(m, ' ', 0);
  seq_put_decimal_ull(m, ' ', 0);
  seq_put_decimal_ll(m, ' ', task->exit_signal);
  seq_put_decimal_ll(m, ' ', task_cpu(task));
  seq_put_decimal_ull(m, ' ', task->rt_priority);
  seq_put_decimal_ull(m, ' ', task->policy);
  seq_put_decimal_ull(m, ' ', 0);
  seq_put_decimal_ull(m, ' ', v.gtime);
  seq_put_decimal_ll(m, ' ', v.cgtime);
  if (mm && permitted) {
    seq_put_decimal_ull(m, ' ', mm->data_start);
    seq_put_decimal_ull(m, ' ', mm->data_end);
    seq_put_decimal_ull(m, ' ', mm->brk_start);
    seq_put_decimal_ull(m, ' ', mm->arg_start);
    seq_put_decimal_ull(m, ' ', mm->arg_end);
    seq_put_decimal_ull(m, ' ', mm->env_start);
    seq_put_decimal_ull(m, ' ', mm->env_end);
  } else {
    seq_puts(m, " 0 0 0 0 0 0 0");
  }
  seq_put_decimal_ll(m, ' ', permitted ? task->exit_code : 0);
  seq_putc(m, '\n');
  if (mm) mmput(mm);
  return 0;
}

}  // namespace

int proc_tgid_stat(seq_file* m, pid_ns* ns, pid* p, task_struct* task) { return do_task_stat(m, ns, p, task, true); }
int proc_tid_stat(seq_file* m, pid_ns* ns, pid* p, task_struct* task) { return do_task_stat(m, ns, p, task, false); }

// ---- status ---------------------------------------------------------------------------

namespace {

// The command name with backslashes doubled and newlines as \n.
void task_name(seq_file* m, task_struct* p) {
  char tcomm[TASK_COMM_LEN];
  copy_comm(tcomm, p);
  seq_puts(m, "Name:\t");
  for (const char* s = tcomm; *s; ++s) {
    if (*s == '\\') {
      seq_puts(m, "\\\\");
    } else if (*s == '\n') {
      seq_puts(m, "\\n");
    } else {
      seq_putc(m, *s);
    }
  }
  seq_putc(m, '\n');
}

void task_state_lines(seq_file* m, pid_ns* ns, pid* p, task_struct* task) {
  rcu_read_lock();
  s32 ppid = task->pids[PIDTYPE_PID].pid ? task_tgid_nr_ns(task->real_parent, ns) : 0;
  s32 tpid = 0;
  if (task->ptrace) tpid = task_tgid_nr_ns(task->parent, ns);
  const cred* c = get_task_cred(task);
  rcu_read_unlock();
  seq_printf(m,
             "State:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\n"
             "Gid:\t%d\t%d\t%d\t%d\n",
             get_task_state(task), task_tgid_nr_ns(task, ns), pid_nr_ns(p, ns), ppid, tpid,
             from_kuid_munged(c->user_ns, c->uid), from_kuid_munged(c->user_ns, c->euid),
             from_kuid_munged(c->user_ns, c->suid), from_kuid_munged(c->user_ns, c->fsuid),
             from_kgid_munged(c->user_ns, c->gid), from_kgid_munged(c->user_ns, c->egid),
             from_kgid_munged(c->user_ns, c->sgid), from_kgid_munged(c->user_ns, c->fsgid));
  u32 fdsize = 0;
  task_lock(task);
  if (task->files) fdsize = files_fdtable(task->files)->max_fds;
  task_unlock(task);
  seq_printf(m, "FDSize:\t%d\nGroups:\t", fdsize);
  group_info* gi = c->group_info;
  for (int g = 0; g < gi->ngroups; ++g) seq_printf(m, "%d ", from_kgid_munged(c->user_ns, GROUP_AT(gi, g)));
  put_cred(c);
  seq_putc(m, '\n');
}

void task_sig(seq_file* m, task_struct* p) {
  sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
  int num_threads = 0;
  u32 qsize = 0, qlim = 0;
  u32 flags;
  if (__lock_task_sighand(p, &flags)) {
    pending = p->pending.signal;
    shpending = p->signal->shared_pending.signal;
    blocked = p->blocked;
    collect_sigign_sigcatch(p, &ignored, &caught);
    num_threads = get_nr_threads(p);
    rcu_read_lock();
    qsize = static_cast<u32>(atomic_read(&__task_cred(p)->user->sigpending));
    rcu_read_unlock();
    qlim = task_rlimit(p, RLIMIT_SIGPENDING);
    unlock_task_sighand(p, &flags);
  }
  seq_printf(m, "Threads:\t%d\n", num_threads);
  seq_printf(m, "SigQ:\t%u/%u\n", qsize, qlim);
  render_sigset_t(m, "SigPnd:\t", &pending);
  render_sigset_t(m, "ShdPnd:\t", &shpending);
  render_sigset_t(m, "SigBlk:\t", &blocked);
  render_sigset_t(m, "SigIgn:\t", &ignored);
  render_sigset_t(m, "SigCgt:\t", &caught);
}

void task_cap(seq_file* m, task_struct* p) {
  // Only capabilities 32 to 36 exist above the low word.
  constexpr u32 HIGH_VALID = 0x1F;
  rcu_read_lock();
  const cred* c = __task_cred(p);
  kernel_cap_t inh = c->cap_inheritable, prm = c->cap_permitted, eff = c->cap_effective, bnd = c->cap_bset;
  rcu_read_unlock();
  render_cap_t(m, "CapInh:\t", &inh, HIGH_VALID);
  render_cap_t(m, "CapPrm:\t", &prm, HIGH_VALID);
  render_cap_t(m, "CapEff:\t", &eff, HIGH_VALID);
  render_cap_t(m, "CapBnd:\t", &bnd, HIGH_VALID);
}

void task_cpus_allowed(seq_file* m, task_struct* task) {
  seq_puts(m, "Cpus_allowed:\t");
  seq_bitmap(m, task->cpus_allowed.bits, static_cast<u32>(nr_cpu_ids));
  seq_puts(m, "\nCpus_allowed_list:\t");
  seq_bitmap_list(m, task->cpus_allowed.bits, static_cast<u32>(nr_cpu_ids));
  seq_putc(m, '\n');
}

}  // namespace

int proc_pid_status(seq_file* m, pid_ns* ns, pid* p, task_struct* task) {
  task_name(m, task);
  task_state_lines(m, ns, p, task);
  mm_struct* mm = get_task_mm(task);
  if (mm) {
    task_mem(m, mm);
    mmput(mm);
  }
  task_sig(m, task);
  task_cap(m, task);
  task_cpus_allowed(m, task);
  seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw, task->nivcsw);
  return 0;
}

int proc_pid_statm(seq_file* m, pid_ns*, pid*, task_struct* task) {
  u32 size = 0, resident = 0, shared = 0, text = 0, data = 0;
  mm_struct* mm = get_task_mm(task);
  if (mm) {
    size = task_statm(mm, &shared, &text, &data, &resident);
    mmput(mm);
  }
  seq_put_decimal_ull(m, 0, size);
  seq_put_decimal_ull(m, ' ', resident);
  seq_put_decimal_ull(m, ' ', shared);
  seq_put_decimal_ull(m, ' ', text);
  seq_put_decimal_ull(m, ' ', 0);
  seq_put_decimal_ull(m, ' ', data);
  seq_put_decimal_ull(m, ' ', 0);
  seq_putc(m, '\n');
  return 0;
}

}  // namespace zelvo
