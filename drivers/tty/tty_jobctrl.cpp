// Job control on terminals: the controlling terminal of a session and its
// foreground process group, the background check, window sizes, output
// flow control, hangup and the secure-attention kill.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_stop.h>
#include <zelvo/signal_force.h>
#include <zelvo/signal_struct.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>

#include "tty_internal.h"

namespace zelvo {

namespace {

// The tasks of a session; tasklist_lock is held.
template <typename Fn> void for_each_session_task(pid* session, Fn fn) {
  if (!session) return;
  task_struct* p;
  hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) fn(p);
}

}  // namespace

// ---- Foreground group and background check ---------------------------------------------

pid* tty_get_pgrp(tty_struct* tty) {
  u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
  pid* pgrp = get_pid(tty->pgrp);
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return pgrp;
}

bool is_ignored(int sig) {
  task_struct* cur = get_current();
  return sigismember(&cur->blocked, sig) || cur->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

int tty_check_change(tty_struct* tty) {
  task_struct* cur = get_current();
  if (cur->signal->tty != tty) return 0;
  u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
  int ret = 0;
  if (!tty->pgrp) {
    printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
  } else if (task_pgrp(cur) != tty->pgrp) {
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (is_ignored(SIGTTOU)) return 0;
    read_lock(&tasklist_lock);
    bool orphaned = is_current_pgrp_orphaned();
    read_unlock(&tasklist_lock);
    if (orphaned) return -EIO;
    kill_pgrp(task_pgrp(cur), SIGTTOU, 1);
    set_ti_thread_flag(task_thread_info(cur), TIF_SIGPENDING);
    return -ERESTARTSYS;
  }
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return ret;
}

// ---- Controlling terminal ---------------------------------------------------------------

void __proc_set_tty(task_struct* tsk, tty_struct* tty) {
  if (tty) {
    u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->pgrp = get_pid(task_pgrp(tsk));
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    tty->session = get_pid(task_session(tsk));
    if (tsk->signal->tty) {
      printk(KERN_DEBUG "tty not NULL!!\n");
      tty_kref_put(tsk->signal->tty);
    }
  }
  put_pid(tsk->signal->tty_old_pgrp);
  tsk->signal->tty = tty_kref_get(tty);
  tsk->signal->tty_old_pgrp = nullptr;
}

void proc_clear_tty(task_struct* p) {
  u32 flags = spin_lock_irqsave(&p->sighand->siglock);
  tty_struct* tty = p->signal->tty;
  p->signal->tty = nullptr;
  spin_unlock_irqrestore(&p->sighand->siglock, flags);
  tty_kref_put(tty);
}

// Called with tasklist_lock held for reading.
void session_clear_tty(pid* session) { for_each_session_task(session, proc_clear_tty); }

void disassociate_ctty(int on_exit) {
  task_struct* cur = get_current();
  if (!cur->signal->leader) return;
  tty_struct* tty = get_current_tty();
  if (tty) {
    pid* tty_pgrp = tty_get_pgrp(tty);
    if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) tty_vhangup(tty);
    tty_kref_put(tty);
    if (tty_pgrp) {
      kill_pgrp(tty_pgrp, SIGHUP, on_exit);
      if (!on_exit) kill_pgrp(tty_pgrp, SIGCONT, on_exit);
      put_pid(tty_pgrp);
    }
  } else if (on_exit) {
    u32 flags = spin_lock_irqsave(&cur->sighand->siglock);
    pid* old_pgrp = cur->signal->tty_old_pgrp;
    cur->signal->tty_old_pgrp = nullptr;
    spin_unlock_irqrestore(&cur->sighand->siglock, flags);
    if (old_pgrp) {
      kill_pgrp(old_pgrp, SIGHUP, on_exit);
      kill_pgrp(old_pgrp, SIGCONT, on_exit);
      put_pid(old_pgrp);
    }
    return;
  }
  u32 flags = spin_lock_irqsave(&cur->sighand->siglock);
  put_pid(cur->signal->tty_old_pgrp);
  cur->signal->tty_old_pgrp = nullptr;
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  tty = get_current_tty();
  if (tty) {
    u32 tflags = spin_lock_irqsave(&tty->ctrl_lock);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    spin_unlock_irqrestore(&tty->ctrl_lock, tflags);
    tty_kref_put(tty);
  }
  read_lock(&tasklist_lock);
  session_clear_tty(task_session(cur));
  read_unlock(&tasklist_lock);
}

void no_tty() {
  disassociate_ctty(0);
  proc_clear_tty(get_current());
}

namespace {

int tiocsctty(tty_struct* tty, u32 arg) {
  task_struct* cur = get_current();
  if (cur->signal->leader && task_session(cur) == tty->session) return 0;
  mutex_lock(&tty_mutex);
  int ret = 0;
  if (!cur->signal->leader || cur->signal->tty) {
    ret = -EPERM;
  } else if (tty->session) {
    if (arg == 1 && capable(CAP_SYS_ADMIN)) {
      read_lock(&tasklist_lock);
      session_clear_tty(tty->session);
      read_unlock(&tasklist_lock);
    } else {
      ret = -EPERM;
    }
  }
  if (!ret) {
    u32 flags = spin_lock_irqsave(&cur->sighand->siglock);
    __proc_set_tty(cur, tty);
    spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  }
  mutex_unlock(&tty_mutex);
  return ret;
}

int tiocgpgrp(tty_struct* tty, tty_struct* real_tty, u32 arg) {
  if (tty == real_tty && get_current()->signal->tty != real_tty) return -ENOTTY;
  pid* pgrp = tty_get_pgrp(real_tty);
  int ret = put_user(pid_vnr(pgrp), arg) ? -EFAULT : 0;
  put_pid(pgrp);
  return ret;
}

int tiocspgrp(tty_struct* tty, tty_struct* real_tty, u32 arg) {
  int retval = tty_check_change(real_tty);
  if (retval == -EIO) return -ENOTTY;
  if (retval) return retval;
  task_struct* cur = get_current();
  if (!cur->signal->tty || cur->signal->tty != real_tty || real_tty->session != task_session(cur)) return -ENOTTY;
  s32 pgrp_nr;
  if (get_user(pgrp_nr, arg)) return -EFAULT;
  if (pgrp_nr < 0) return -EINVAL;
  rcu_read_lock();
  pid* pgrp = find_vpid(pgrp_nr);
  retval = -ESRCH;
  if (pgrp) {
    retval = -EPERM;
    task_struct* member = pid_task(pgrp, PIDTYPE_PGID);
    if (member && task_session(member) == task_session(cur)) {
      u32 flags = spin_lock_irqsave(&real_tty->ctrl_lock);
      put_pid(real_tty->pgrp);
      real_tty->pgrp = get_pid(pgrp);
      spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
      retval = 0;
    } else if (!member) {
      retval = -ESRCH;
    }
  }
  rcu_read_unlock();
  (void)tty;
  return retval;
}

int tiocgsid(tty_struct* tty, tty_struct* real_tty, u32 arg) {
  if (tty == real_tty && get_current()->signal->tty != real_tty) return -ENOTTY;
  if (!real_tty->session) return -ENOTTY;
  return put_user(pid_vnr(real_tty->session), arg) ? -EFAULT : 0;
}

}  // namespace

int tty_jobctrl_ioctl(tty_struct* tty, tty_struct* real_tty, file* filp, u32 cmd, u32 arg) {
  switch (cmd) {
    case TIOCNOTTY:
      if (get_current()->signal->tty != tty) return -ENOTTY;
      no_tty();
      return 0;
    case TIOCSCTTY:
      return tiocsctty(tty, arg);
    case TIOCGPGRP:
      return tiocgpgrp(tty, real_tty, arg);
    case TIOCSPGRP:
      return tiocspgrp(tty, real_tty, arg);
    case TIOCGSID:
      return tiocgsid(tty, real_tty, arg);
  }
  (void)filp;
  return -ENOIOCTLCMD;
}

// ---- Window size -------------------------------------------------------------------------

int tty_do_resize(tty_struct* tty, winsize* ws) {
  mutex_lock(&tty->termios_mutex);
  if (!memcmp(ws, &tty->winsize_, sizeof(*ws))) {
    mutex_unlock(&tty->termios_mutex);
    return 0;
  }
  pid* pgrp = tty_get_pgrp(tty);
  if (pgrp) kill_pgrp(pgrp, SIGWINCH, 1);
  put_pid(pgrp);
  tty->winsize_ = *ws;
  mutex_unlock(&tty->termios_mutex);
  return 0;
}

// ---- Output flow control ------------------------------------------------------------------

void stop_tty(tty_struct* tty) {
  u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
  if (tty->stopped) {
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return;
  }
  tty->stopped = 1;
  if (tty->link && tty->link->packet) {
    tty->packet_status &= ~TIOCPKT_START;
    tty->packet_status |= TIOCPKT_STOP;
    tty_wake_up_poll(&tty->link->read_wait, TTY_POLLIN);
  }
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  if (tty->ops->stop) tty->ops->stop(tty);
}

void start_tty(tty_struct* tty) {
  u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
  if (!tty->stopped || tty->flow_stopped) {
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return;
  }
  tty->stopped = 0;
  if (tty->link && tty->link->packet) {
    tty->packet_status &= ~TIOCPKT_STOP;
    tty->packet_status |= TIOCPKT_START;
    tty_wake_up_poll(&tty->link->read_wait, TTY_POLLIN);
  }
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  if (tty->ops->start) tty->ops->start(tty);
  tty_wakeup(tty);
}

void tty_wakeup(tty_struct* tty) {
  if (tty_flag(tty, TTY_DO_WRITE_WAKEUP)) {
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
      tty_ldisc_deref(ld);
    }
  }
  tty_wake_up_poll(&tty->write_wait, TTY_POLLOUT);
}

// ---- Hangup -------------------------------------------------------------------------------

void __tty_hangup(tty_struct* tty) {
  if (!tty) return;
  file* cons_filp = nullptr;
  file* f = nullptr;
  tty_is_redirect_target_of(tty, &f);
  tty_lock(tty);
  set_bit(TTY_HUPPING, &tty->flags);
  check_tty_count(tty, "tty_hangup");
  int closecount = 0;
  spin_lock(&tty_files_lock);
  list_head* pos;
  for (pos = tty->tty_files.next; pos != &tty->tty_files; pos = pos->next) {
    file* filp = container_of(pos, tty_file_private, list)->file_;
    if (filp->f_op->write == redirected_tty_write) cons_filp = filp;
    if (filp->f_op->write != tty_write) continue;
    ++closecount;
    filp->f_op = &hung_up_tty_fops;
  }
  spin_unlock(&tty_files_lock);
  tty_ldisc_hangup(tty);
  int refs = 0;
  read_lock(&tasklist_lock);
  for_each_session_task(tty->session, [&](task_struct* p) {
    spin_lock_irq(&p->sighand->siglock);
    if (p->signal->tty == tty) {
      p->signal->tty = nullptr;
      ++refs;
    }
    if (!p->signal->leader) {
      spin_unlock_irq(&p->sighand->siglock);
      return;
    }
    __group_send_sig_info(SIGHUP, SEND_SIG_PRIV_ptr(), p);
    __group_send_sig_info(SIGCONT, SEND_SIG_PRIV_ptr(), p);
    put_pid(p->signal->tty_old_pgrp);
    spin_lock(&tty->ctrl_lock);
    p->signal->tty_old_pgrp = get_pid(tty->pgrp);
    spin_unlock(&tty->ctrl_lock);
    spin_unlock_irq(&p->sighand->siglock);
  });
  read_unlock(&tasklist_lock);
  u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
  clear_bit(TTY_THROTTLED, &tty->flags);
  clear_bit(TTY_PUSH, &tty->flags);
  clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  put_pid(tty->session);
  put_pid(tty->pgrp);
  tty->session = nullptr;
  tty->pgrp = nullptr;
  tty->packet_status = 0;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  while (refs--) tty_kref_put(tty);
  if (cons_filp) {
    if (tty->ops->close)
      for (int n = 0; n < closecount; ++n) tty->ops->close(tty, cons_filp);
  } else if (tty->ops->hangup) {
    tty->ops->hangup(tty);
  }
  set_bit(TTY_HUPPED, &tty->flags);
  clear_bit(TTY_HUPPING, &tty->flags);
  tty_ldisc_enable(tty);
  tty_unlock(tty);
  if (f) fput(f);
}

void do_tty_hangup(work_struct* work) { __tty_hangup(container_of(work, tty_struct, hangup_work)); }

void tty_hangup(tty_struct* tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(tty_struct* tty) { __tty_hangup(tty); }

void tty_vhangup_self() {
  tty_struct* tty = get_current_tty();
  if (!tty) return;
  tty_vhangup(tty);
  tty_kref_put(tty);
}

bool tty_hung_up_p(file* filp) { return filp->f_op == &hung_up_tty_fops; }

// ---- Secure-attention kill -------------------------------------------------------------------

void __do_SAK(tty_struct* tty) {
  if (!tty) return;
  pid* session = tty->session;
  tty_ldisc_flush(tty);
  tty_driver_flush_buffer(tty);
  read_lock(&tasklist_lock);
  for_each_session_task(session, [&](task_struct* p) {
    printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n", p->pid, p->comm);
    send_sig(SIGKILL, p, 1);
  });
  task_struct* g;
  list_for_each_entry(g, &init_task.tasks, tasks) {
    task_struct* p = g;
    do {
      if (p->signal->tty == tty) {
        printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n", p->pid, p->comm);
        send_sig(SIGKILL, p, 1);
      } else {
        spin_lock(&p->alloc_lock);
        int fd = p->files ? iterate_fd(p->files, 0,
                                       [](const void* v, file* f, u32 n) -> int {
                                         if (f->f_op->read == tty_read && file_tty(f) == v) return static_cast<int>(n) + 1;
                                         return 0;
                                       },
                                       tty)
                          : 0;
        spin_unlock(&p->alloc_lock);
        if (fd) {
          printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n", p->pid, p->comm, fd - 1);
          force_sig(SIGKILL, p);
        }
      }
      p = next_thread(p);
    } while (p != g);
  }
  read_unlock(&tasklist_lock);
}

void do_SAK_work(work_struct* work) { __do_SAK(container_of(work, tty_struct, SAK_work)); }

void do_SAK(tty_struct* tty) {
  if (tty) schedule_work(&tty->SAK_work);
}

}  // namespace zelvo
