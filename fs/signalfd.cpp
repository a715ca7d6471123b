// signalfd: reading and polling the pending signals of the task that reads
// or polls, restricted to the descriptor's set. The context keeps the
// complement of that set, so it serves directly as the blocked mask of the
// signal-dequeue routine.
#include <asm/uaccess.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/poll.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/signalfd.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

struct signalfd_ctx {
  sigset_t sigmask;  // the signals not read: the complement of the user's set
};

bool has_unmasked(const sigset_t* pending, const sigset_t* mask) {
  for (int i = 0; i < _NSIG_WORDS; i++)
    if (pending->sig[i] & ~mask->sig[i]) return true;
  return false;
}

u32 signalfd_poll(file* f, poll_table* wait) {
  auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
  task_struct* cur = get_current();
  poll_wait(f, &cur->sighand->signalfd_wqh, wait);
  u32 events = 0;
  spin_lock_irq(&cur->sighand->siglock);
  if (has_unmasked(&cur->pending.signal, &ctx->sigmask) ||
      has_unmasked(&cur->signal->shared_pending.signal, &ctx->sigmask))
    events |= POLLIN;
  spin_unlock_irq(&cur->sighand->siglock);
  return events;
}

u64 sign_extend(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }

// Fills the user record by the class of the signal's code.
int signalfd_copyinfo(u32 uinfo, const siginfo* kinfo) {
  signalfd_siginfo rec;
  memset(&rec, 0, sizeof rec);
  rec.ssi_signo = static_cast<u32>(kinfo->si_signo);
  rec.ssi_errno = kinfo->si_errno;
  rec.ssi_code = static_cast<s16>(kinfo->si_code);
  const auto& f = kinfo->_sifields;
  switch (kinfo->si_code & static_cast<s32>(0xffff0000u)) {
    case __SI_KILL:
      rec.ssi_pid = static_cast<u32>(f._kill._pid);
      rec.ssi_uid = f._kill._uid;
      break;
    case __SI_TIMER:
      rec.ssi_tid = static_cast<u32>(f._timer._tid);
      rec.ssi_overrun = static_cast<u32>(f._timer._overrun);
      rec.ssi_ptr = sign_extend(f._timer._sigval.sival_ptr);
      rec.ssi_int = f._timer._sigval.sival_int;
      break;
    case __SI_POLL:
      rec.ssi_band = static_cast<u32>(f._sigpoll._band);
      rec.ssi_fd = f._sigpoll._fd;
      break;
    case __SI_FAULT: {
      constexpr s32 BUS_MCEERR_AR = 4, BUS_MCEERR_AO = 5;
      rec.ssi_addr = sign_extend(f._sigfault._addr);
      s16 code = static_cast<s16>(kinfo->si_code);
      if (kinfo->si_signo == SIGBUS && (code == BUS_MCEERR_AR || code == BUS_MCEERR_AO))
        rec.ssi_addr_lsb = static_cast<u16>(f._sigfault._addr_lsb);
      break;
    }
    case __SI_CHLD:
      rec.ssi_pid = static_cast<u32>(f._sigchld._pid);
      rec.ssi_uid = f._sigchld._uid;
      rec.ssi_status = f._sigchld._status;
      rec.ssi_utime = sign_extend(static_cast<u32>(f._sigchld._utime));
      rec.ssi_stime = sign_extend(static_cast<u32>(f._sigchld._stime));
      break;
    default:
      // Real-time and message-queue signals, and codes from user space.
      rec.ssi_pid = static_cast<u32>(f._rt._pid);
      rec.ssi_uid = f._rt._uid;
      rec.ssi_ptr = sign_extend(f._rt._sigval.sival_ptr);
      rec.ssi_int = f._rt._sigval.sival_int;
      break;
  }
  return copy_to_user(uinfo, &rec, sizeof rec) ? -EFAULT : static_cast<int>(sizeof rec);
}

int signalfd_dequeue(signalfd_ctx* ctx, siginfo* info, bool nonblock) {
  task_struct* cur = get_current();
  spin_lock_irq(&cur->sighand->siglock);
  int ret = dequeue_signal(cur, &ctx->sigmask, info);
  if (ret || nonblock) {
    spin_unlock_irq(&cur->sighand->siglock);
    return ret ? ret : -EAGAIN;
  }
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, cur);
  add_wait_queue(&cur->sighand->signalfd_wqh, &wait);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    ret = dequeue_signal(cur, &ctx->sigmask, info);
    if (ret) break;
    if (signal_pending(cur)) {
      ret = -ERESTARTSYS;
      break;
    }
    spin_unlock_irq(&cur->sighand->siglock);
    schedule();
    spin_lock_irq(&cur->sighand->siglock);
  }
  spin_unlock_irq(&cur->sighand->siglock);
  remove_wait_queue(&cur->sighand->signalfd_wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return ret;
}

// Only the first record may wait; the result counts whole records.
ssize_t signalfd_read(file* f, u32 buf, size_t count, s64*) {
  auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
  size_t records = count / sizeof(signalfd_siginfo);
  if (!records) return -EINVAL;
  bool nonblock = f->f_flags & O_NONBLOCK;
  ssize_t total = 0;
  ssize_t ret = 0;
  do {
    siginfo info;
    ret = signalfd_dequeue(ctx, &info, nonblock);
    if (ret <= 0) break;
    ret = signalfd_copyinfo(buf, &info);
    if (ret < 0) break;
    buf += sizeof(signalfd_siginfo);
    total += ret;
    nonblock = true;
  } while (--records);
  return total ? total : ret;
}

int signalfd_release(inode*, file* f) {
  kfree(f->private_data);
  return 0;
}

// The user's set, highest signals first, as 32 hexadecimal digits.
int signalfd_show_fdinfo(seq_file* m, file* f) {
  auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
  seq_puts(m, "sigmask:\t");
  for (int i = _NSIG_WORDS; i-- > 0;) seq_printf(m, "%08x", ~ctx->sigmask.sig[i]);
  seq_putc(m, '\n');
  return 0;
}

const file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

}  // namespace

void signalfd_cleanup(sighand_struct* sighand) {
  waitqueue_head* wqh = &sighand->signalfd_wqh;
  if (waitqueue_active(wqh)) wake_up_poll(wqh, POLLHUP | POLLFREE);
}

s32 sys_signalfd4(s32 ufd, u32 user_mask, u32 sizemask, u32 flags) {
  if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK)) return -EINVAL;
  if (sizemask != sizeof(sigset_t)) return -EINVAL;
  sigset_t sigmask;
  if (copy_from_user(&sigmask, user_mask, sizeof sigmask)) return -EINVAL;
  sigdelset(&sigmask, SIGKILL);
  sigdelset(&sigmask, SIGSTOP);
  for (u32& w : sigmask.sig) w = ~w;

  if (ufd == -1) {
    auto* ctx = static_cast<signalfd_ctx*>(kmalloc(sizeof(signalfd_ctx), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    ctx->sigmask = sigmask;
    ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
    if (ufd < 0) kfree(ctx);
    return ufd;
  }
  int fput_needed;
  file* f = fget_light(static_cast<u32>(ufd), &fput_needed);
  if (!f) return -EBADF;
  if (f->f_op != &signalfd_fops) {
    fput_light(f, fput_needed);
    return -EINVAL;
  }
  auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
  task_struct* cur = get_current();
  spin_lock_irq(&cur->sighand->siglock);
  ctx->sigmask = sigmask;
  spin_unlock_irq(&cur->sighand->siglock);
  wake_up(&cur->sighand->signalfd_wqh);
  fput_light(f, fput_needed);
  return ufd;
}

s32 sys_signalfd(s32 ufd, u32 user_mask, u32 sizemask) { return sys_signalfd4(ufd, user_mask, sizemask, 0); }

}  // namespace zelvo
