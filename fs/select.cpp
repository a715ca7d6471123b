// The readiness calls select, pselect6, poll and ppoll: one pass over the
// descriptors that queues a wait entry on every queue their files name,
// then sleeps until a wake-up, a signal or the end time, and passes again.
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

constexpr u32 NFDBITS = 32;
constexpr size_t STACK_ALLOC = 256;

u32 fds_words(u32 n) { return (n + NFDBITS - 1) / NFDBITS; }

// The mask of f; a file without a poll operation is always ready.
u32 file_poll(file* f, poll_table* wait) {
  if (f->f_op && f->f_op->poll) return f->f_op->poll(f, wait);
  return DEFAULT_POLLMASK;
}

bool timespec_is_zero(const timespec* t) { return !t->tv_sec && !t->tv_nsec; }

// The highest descriptor named in the three sets, plus one; -EBADF if one
// of them is not open.
int max_select_fd(u32 n, fd_set_bits* fds) {
  files_struct* files = get_current()->files;
  rcu_read_lock();
  fdtable* fdt = files_fdtable(files);
  u32* open_fds = fdt->open_fds;
  u32 words = fds_words(n);
  u32 tail = n % NFDBITS;
  int max = 0;
  for (u32 i = words; i-- > 0;) {
    u32 set = fds->in[i] | fds->out[i] | fds->ex[i];
    if (i == words - 1 && tail) set &= (1u << tail) - 1;
    if (!set) continue;
    // Descriptors at or above the table's size are never open.
    u32 open = i < fdt->max_fds / NFDBITS ? open_fds[i] : 0;
    if (set & ~open) {
      rcu_read_unlock();
      return -EBADF;
    }
    if (!max) max = static_cast<int>(i * NFDBITS + 32 - static_cast<u32>(__builtin_clz(set)));
  }
  rcu_read_unlock();
  return max;
}

// Turns a monotonic end time into the expiry of the sleep.
ktime_t end_to_expiry(const timespec* end) { return timespec_to_ktime(*end); }

// Copies a user set in; a null set is all zeros.
int get_fd_set(u32 words, u32 ufdset, u32* fdset) {
  if (ufdset) return copy_from_user(fdset, ufdset, words * 4) ? -EFAULT : 0;
  memset(fdset, 0, words * 4);
  return 0;
}

int set_fd_set(u32 words, u32 ufdset, const u32* fdset) {
  if (ufdset) return copy_to_user(ufdset, fdset, words * 4) ? -EFAULT : 0;
  return 0;
}

}  // namespace

int do_select(int n, fd_set_bits* fds, timespec* end) {
  int max = max_select_fd(static_cast<u32>(n), fds);
  if (max < 0) return max;
  n = max;

  poll_waiters table;
  poll_initwait(&table);
  poll_table* wait = &table.pt;
  bool timed_out = false;
  u32 slack = 0;
  ktime_t expire;
  ktime_t* to = nullptr;
  if (end && timespec_is_zero(end)) {
    wait->_qproc = nullptr;
    timed_out = true;
  } else if (end) {
    slack = select_estimate_accuracy(end);
  }

  int retval = 0;
  for (;;) {
    u32* rinp = fds->res_in;
    u32* routp = fds->res_out;
    u32* rexp = fds->res_ex;
    for (u32 i = 0, word = 0; i < static_cast<u32>(n); ++word) {
      u32 in = fds->in[word], out = fds->out[word], ex = fds->ex[word];
      u32 all_bits = in | out | ex;
      if (!all_bits) {
        i += NFDBITS;
        continue;
      }
      u32 res_in = 0, res_out = 0, res_ex = 0;
      for (u32 bit = 1; bit && i < static_cast<u32>(n); ++i, bit <<= 1) {
        if (!(bit & all_bits)) continue;
        int fput_needed;
        file* f = fget_light(i, &fput_needed);
        if (!f) continue;
        wait->_key = POLLEX_SET | ((in & bit) ? POLLIN_SET : 0) | ((out & bit) ? POLLOUT_SET : 0);
        u32 mask = file_poll(f, wait);
        fput_light(f, fput_needed);
        if ((mask & POLLIN_SET) && (in & bit)) {
          res_in |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
        if ((mask & POLLOUT_SET) && (out & bit)) {
          res_out |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
        if ((mask & POLLEX_SET) && (ex & bit)) {
          res_ex |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
      }
      if (res_in) rinp[word] = res_in;
      if (res_out) routp[word] = res_out;
      if (res_ex) rexp[word] = res_ex;
      _cond_resched();
    }
    wait->_qproc = nullptr;
    if (retval || timed_out || signal_pending(get_current())) break;
    if (table.error) {
      retval = table.error;
      break;
    }
    if (end && !to) {
      expire = end_to_expiry(end);
      to = &expire;
    }
    if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack)) timed_out = true;
  }
  poll_freewait(&table);
  return retval;
}

int core_sys_select(int n, u32 inp, u32 outp, u32 exp, timespec* end) {
  if (n < 0) return -EINVAL;
  // Bits past the table's capacity cannot name an open descriptor.
  rcu_read_lock();
  u32 max_fds = files_fdtable(get_current()->files)->max_fds;
  rcu_read_unlock();
  if (static_cast<u32>(n) > max_fds) n = static_cast<int>(max_fds);

  u32 words = fds_words(static_cast<u32>(n));
  u32 stack_fds[STACK_ALLOC / sizeof(u32)];
  u32* bits = stack_fds;
  if (6 * words * 4 > sizeof(stack_fds)) {
    bits = static_cast<u32*>(kmalloc(6 * words * 4, GFP_KERNEL));
    if (!bits) return -ENOMEM;
  }
  fd_set_bits fds = {bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words, bits + 5 * words};

  int ret;
  if ((ret = get_fd_set(words, inp, fds.in)) || (ret = get_fd_set(words, outp, fds.out)) ||
      (ret = get_fd_set(words, exp, fds.ex))) {
    goto out;
  }
  memset(fds.res_in, 0, 3 * words * 4);

  ret = do_select(n, &fds, end);
  if (ret < 0) goto out;
  if (!ret && signal_pending(get_current())) {
    ret = -ERESTARTNOHAND;
    goto out;
  }
  if (set_fd_set(words, inp, fds.res_in) || set_fd_set(words, outp, fds.res_out) ||
      set_fd_set(words, exp, fds.res_ex)) {
    ret = -EFAULT;
  }
out:
  if (bits != stack_fds) kfree(bits);
  return ret;
}

// ---- poll -------------------------------------------------------------------------------

namespace {

struct pollfd {
  s32 fd;
  s16 events;
  s16 revents;
};
static_assert(sizeof(pollfd) == 8);

// A chunk of the copied array: the first on the stack, the rest a page each.
struct poll_list {
  poll_list* next;
  u32 len;
  pollfd entries[1];
};
// What fits in 256 bytes and in a page beside the board's 8-byte header.
constexpr u32 N_STACK_PPS = 31;
constexpr u32 POLLFD_PER_PAGE = 511;

// The returned events of one entry; non-zero counts as ready.
u32 do_pollfd(pollfd* pfd, poll_table* pwait) {
  u32 mask = 0;
  if (pfd->fd >= 0) {
    int fput_needed;
    file* f = fget_light(static_cast<u32>(pfd->fd), &fput_needed);
    mask = POLLNVAL;
    if (f) {
      u32 wanted = static_cast<u16>(pfd->events) | POLLERR | POLLHUP;
      if (pwait) pwait->_key = wanted;
      mask = file_poll(f, pwait) & wanted;
      fput_light(f, fput_needed);
    }
  }
  pfd->revents = static_cast<s16>(mask);
  return mask;
}

int do_poll(poll_list* list, poll_waiters* wait, timespec* end) {
  poll_table* pt = &wait->pt;
  bool timed_out = false;
  u32 slack = 0;
  ktime_t expire;
  ktime_t* to = nullptr;
  if (end && timespec_is_zero(end)) {
    pt->_qproc = nullptr;
    timed_out = true;
  } else if (end) {
    slack = select_estimate_accuracy(end);
  }
  int count = 0;
  for (;;) {
    for (poll_list* walk = list; walk; walk = walk->next) {
      for (u32 i = 0; i < walk->len; i++) {
        if (do_pollfd(walk->entries + i, pt)) {
          count++;
          pt->_qproc = nullptr;
        }
      }
    }
    pt->_qproc = nullptr;
    if (!count) {
      count = wait->error;
      if (signal_pending(get_current())) count = -EINTR;
    }
    if (count || timed_out) break;
    if (end && !to) {
      expire = end_to_expiry(end);
      to = &expire;
    }
    if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack)) timed_out = true;
  }
  return count;
}

}  // namespace

int do_sys_poll(u32 ufds, u32 nfds, timespec* end) {
  if (nfds > rlimit(RLIMIT_NOFILE)) return -EINVAL;
  alignas(poll_list) char stack_pps[offsetof(poll_list, entries) + N_STACK_PPS * sizeof(pollfd)];
  auto* head = reinterpret_cast<poll_list*>(stack_pps);
  poll_list* walk = head;
  u32 todo = nfds;
  u32 len = todo < N_STACK_PPS ? todo : N_STACK_PPS;
  int err = 0;
  poll_waiters table;
  for (;;) {
    walk->next = nullptr;
    walk->len = len;
    if (!len) break;
    if (copy_from_user(walk->entries, ufds + (nfds - todo) * sizeof(pollfd), len * sizeof(pollfd))) {
      err = -EFAULT;
      goto out_fds;
    }
    todo -= walk->len;
    if (!todo) break;
    len = todo < POLLFD_PER_PAGE ? todo : POLLFD_PER_PAGE;
    walk->next = static_cast<poll_list*>(kmalloc(offsetof(poll_list, entries) + len * sizeof(pollfd), GFP_KERNEL));
    walk = walk->next;
    if (!walk) {
      err = -ENOMEM;
      goto out_fds;
    }
  }

  poll_initwait(&table);
  {
    int fdcount = do_poll(head, &table, end);
    poll_freewait(&table);
    u32 at = ufds;
    for (walk = head; walk; walk = walk->next) {
      for (u32 i = 0; i < walk->len; i++, at += sizeof(pollfd)) {
        if (put_user(walk->entries[i].revents, at + offsetof(pollfd, revents))) {
          err = -EFAULT;
          goto out_fds;
        }
      }
    }
    err = fdcount;
  }
out_fds:
  walk = head->next;
  while (walk) {
    poll_list* pos = walk;
    walk = walk->next;
    kfree(pos);
  }
  return err;
}

namespace {

// Saves what a restarted poll needs, so that it keeps the same end time.
s32 poll_restart(u32 ufds, u32 nfds, const timespec* end) {
  restart_block* restart = &current_thread_info()->restart_block;
  restart->fn = do_restart_poll;
  restart->poll.ufds = ufds;
  restart->poll.nfds = nfds;
  restart->poll.has_timeout = end ? 1 : 0;
  restart->poll.tv_sec = end ? end->tv_sec : 0;
  restart->poll.tv_nsec = end ? end->tv_nsec : 0;
  return -ERESTART_RESTARTBLOCK;
}

// Installs the caller's temporary signal mask; 0 or an error.
int install_sigmask(u32 usigmask, u32 sigsetsize, sigset_t* saved) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t ksigmask;
  if (copy_from_user(&ksigmask, usigmask, sizeof ksigmask)) return -EFAULT;
  sigdelset(&ksigmask, SIGKILL);
  sigdelset(&ksigmask, SIGSTOP);
  sigprocmask(SIG_SETMASK, &ksigmask, saved);
  return 0;
}

// After the call: an interrupted one keeps the temporary mask until the
// handler has run; any other puts the old mask back at once.
void finish_sigmask(int ret, sigset_t* saved) {
  task_struct* cur = get_current();
  if (ret == -ERESTARTNOHAND) {
    cur->saved_sigmask = *saved;
    set_ti_thread_flag(task_thread_info(cur), TIF_RESTORE_SIGMASK);
    if (!signal_pending(cur)) printk(KERN_WARNING "poll: interrupted without a pending signal\n");
  } else {
    sigprocmask(SIG_SETMASK, saved, nullptr);
  }
}

}  // namespace

long do_restart_poll(restart_block* restart) {
  u32 ufds = restart->poll.ufds;
  u32 nfds = restart->poll.nfds;
  timespec end = {restart->poll.tv_sec, restart->poll.tv_nsec};
  timespec* to = restart->poll.has_timeout ? &end : nullptr;
  int ret = do_sys_poll(ufds, nfds, to);
  if (ret == -EINTR) return poll_restart(ufds, nfds, to);
  return ret;
}

s32 sys_poll(u32 ufds, u32 nfds, s32 timeout_msecs) {
  timespec end;
  timespec* to = nullptr;
  if (timeout_msecs >= 0) {
    to = &end;
    poll_select_set_timeout(to, timeout_msecs / 1000, NSEC_PER_MSEC * (timeout_msecs % 1000));
  }
  int ret = do_sys_poll(ufds, nfds, to);
  if (ret == -EINTR) return poll_restart(ufds, nfds, to);
  return ret;
}

s32 sys_ppoll(u32 ufds, u32 nfds, u32 tsp, u32 sigmask, u32 sigsetsize) {
  timespec end;
  timespec* to = nullptr;
  if (tsp) {
    timespec ts;
    if (copy_from_user(&ts, tsp, sizeof ts)) return -EFAULT;
    to = &end;
    if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec)) return -EINVAL;
  }
  sigset_t saved;
  if (sigmask) {
    int err = install_sigmask(sigmask, sigsetsize, &saved);
    if (err) return err;
  }
  int ret = do_sys_poll(ufds, nfds, to);
  // A restart would not know the temporary mask: the handler runs first.
  if (ret == -EINTR) ret = -ERESTARTNOHAND;
  if (sigmask) finish_sigmask(ret, &saved);
  return poll_select_copy_remaining(&end, tsp, 0, ret);
}

s32 sys_select(s32 n, u32 inp, u32 outp, u32 exp, u32 tvp) {
  timespec end;
  timespec* to = nullptr;
  if (tvp) {
    timeval tv;
    if (copy_from_user(&tv, tvp, sizeof tv)) return -EFAULT;
    to = &end;
    // The seconds wrap as on the board; a negative sum is refused.
    s32 sec = static_cast<s32>(static_cast<u32>(tv.tv_sec) + static_cast<u32>(tv.tv_usec / 1000000));
    if (poll_select_set_timeout(to, sec, (tv.tv_usec % 1000000) * 1000)) return -EINVAL;
  }
  int ret = core_sys_select(n, inp, outp, exp, to);
  return poll_select_copy_remaining(&end, tvp, 1, ret);
}

s32 sys_pselect6(s32 n, u32 inp, u32 outp, u32 exp, u32 tsp, u32 sig) {
  u32 sigmask = 0, sigsetsize = 0;
  if (sig) {
    if (get_user(sigmask, sig) || get_user(sigsetsize, sig + 4)) return -EFAULT;
  }
  timespec end;
  timespec* to = nullptr;
  if (tsp) {
    timespec ts;
    if (copy_from_user(&ts, tsp, sizeof ts)) return -EFAULT;
    to = &end;
    if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec)) return -EINVAL;
  }
  sigset_t saved;
  if (sigmask) {
    int err = install_sigmask(sigmask, sigsetsize, &saved);
    if (err) return err;
  }
  int ret = core_sys_select(n, inp, outp, exp, to);
  ret = poll_select_copy_remaining(&end, tsp, 0, ret);
  if (sigmask) finish_sigmask(ret, &saved);
  return ret;
}

}  // namespace zelvo
