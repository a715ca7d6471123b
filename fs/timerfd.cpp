// timerfd: an hrtimer behind a file. The callback only counts and wakes;
// a periodic timer is re-armed by the next read or gettime, which also
// counts the periods missed in between. Absolute real-time timers armed
// with cancel-on-set sit on a list that a clock change walks.
#include <asm/uaccess.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/hrtimer.h>
#include <zelvo/poll.h>
#include <zelvo/posix-timers.h>
#include <zelvo/rculist.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timerfd.h>

namespace zelvo {

namespace {

struct timerfd_ctx {
  hrtimer tmr;
  ktime_t tintv;  // 0 for a one-shot timer
  ktime_t moffs;  // wall-to-monotonic offset when armed; KTIME_MAX once cancelled
  waitqueue_head wqh;  // its lock guards the fields below and the timer's programming
  u64 ticks;
  int expired;
  int clockid;
  rcu_head rcu;
  list_head clist;
  bool might_cancel;
};

list_head cancel_list = {&cancel_list, &cancel_list};
spinlock cancel_lock;

hrtimer_restart timerfd_tmrproc(hrtimer* htmr) {
  timerfd_ctx* ctx = container_of(htmr, timerfd_ctx, tmr);
  u32 flags = spin_lock_irqsave(&ctx->wqh.lock);
  ctx->expired = 1;
  ctx->ticks++;
  wake_up_locked_poll(&ctx->wqh, POLLIN);
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return HRTIMER_NORESTART;
}

bool timerfd_canceled(timerfd_ctx* ctx) {
  if (!ctx->might_cancel || !ktime_equal(ctx->moffs, KTIME_MAX)) return false;
  ctx->moffs = ktime_get_monotonic_offset();
  return true;
}

void timerfd_remove_cancel(timerfd_ctx* ctx) {
  if (!ctx->might_cancel) return;
  ctx->might_cancel = false;
  spin_lock(&cancel_lock);
  list_del_rcu(&ctx->clist);
  spin_unlock(&cancel_lock);
}

void timerfd_setup_cancel(timerfd_ctx* ctx, u32 flags) {
  if (ctx->clockid == CLOCK_REALTIME && (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
    if (!ctx->might_cancel) {
      ctx->might_cancel = true;
      spin_lock(&cancel_lock);
      list_add_rcu(&ctx->clist, &cancel_list);
      spin_unlock(&cancel_lock);
    }
  } else {
    timerfd_remove_cancel(ctx);
  }
}

ktime_t timerfd_get_remaining(timerfd_ctx* ctx) {
  ktime_t remaining = hrtimer_get_remaining(&ctx->tmr);
  return remaining.sec < 0 ? ktime_zero() : remaining;
}

void timerfd_setup(timerfd_ctx* ctx, u32 flags, const itimerspec* ktmr) {
  ktime_t texp = timespec_to_ktime(ktmr->it_value);
  hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  ctx->expired = 0;
  ctx->ticks = 0;
  ctx->tintv = timespec_to_ktime(ktmr->it_interval);
  hrtimer_init(&ctx->tmr, ctx->clockid, htmode);
  hrtimer_set_expires(&ctx->tmr, texp);
  ctx->tmr.function = timerfd_tmrproc;
  if (!ktime_is_zero(texp)) hrtimer_start(&ctx->tmr, texp, htmode);
}

// Forwards an expired periodic timer past now and starts it again; the
// periods it moved beyond the one the callback counted.
u64 timerfd_rearm(timerfd_ctx* ctx) {
  u64 orun = hrtimer_forward_now(&ctx->tmr, ctx->tintv);
  hrtimer_start(&ctx->tmr, hrtimer_get_expires(&ctx->tmr), HRTIMER_MODE_ABS);
  return orun ? orun - 1 : 0;
}

ssize_t timerfd_read(file* f, u32 buf, size_t count, s64*) {
  auto* ctx = static_cast<timerfd_ctx*>(f->private_data);
  if (count < sizeof(u64)) return -EINVAL;
  spin_lock_irq(&ctx->wqh.lock);
  ssize_t res = 0;
  if (f->f_flags & O_NONBLOCK) {
    res = -EAGAIN;
  } else if (!ctx->ticks) {
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    list_add(&wait.task_list, &ctx->wqh.task_list);
    for (;;) {
      set_current_state(TASK_INTERRUPTIBLE);
      if (ctx->ticks) break;
      if (signal_pending(get_current())) {
        res = -ERESTARTSYS;
        break;
      }
      spin_unlock_irq(&ctx->wqh.lock);
      schedule();
      spin_lock_irq(&ctx->wqh.lock);
    }
    list_del_init(&wait.task_list);
    __set_current_state(TASK_RUNNING);
  }
  u64 ticks = 0;
  // A clock change cancelled the timer: the read says so once.
  if (timerfd_canceled(ctx)) {
    ctx->ticks = 0;
    ctx->expired = 0;
    res = -ECANCELED;
  }
  if (ctx->ticks) {
    ticks = ctx->ticks;
    if (ctx->expired && !ktime_is_zero(ctx->tintv)) {
      // The periods missed since the callback count too.
      ticks += timerfd_rearm(ctx);
    }
    ctx->expired = 0;
    ctx->ticks = 0;
    res = 0;
  }
  spin_unlock_irq(&ctx->wqh.lock);
  if (ticks) res = copy_to_user(buf, &ticks, sizeof ticks) ? -EFAULT : static_cast<ssize_t>(sizeof ticks);
  return res;
}

u32 timerfd_poll(file* f, poll_table* wait) {
  auto* ctx = static_cast<timerfd_ctx*>(f->private_data);
  poll_wait(f, &ctx->wqh, wait);
  u32 flags = spin_lock_irqsave(&ctx->wqh.lock);
  u32 events = ctx->ticks ? POLLIN : 0;
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return events;
}

void timerfd_free_rcu(rcu_head* head) { kfree(container_of(head, timerfd_ctx, rcu)); }

int timerfd_release(inode*, file* f) {
  auto* ctx = static_cast<timerfd_ctx*>(f->private_data);
  timerfd_remove_cancel(ctx);
  hrtimer_cancel(&ctx->tmr);
  // The clock-change walk may still be looking at it.
  call_rcu(&ctx->rcu, timerfd_free_rcu);
  return 0;
}

const file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
};

// The timerfd context of a descriptor, with the file held; an error
// pointer otherwise.
file* timerfd_fget(s32 fd) {
  file* f = fget(static_cast<u32>(fd));
  if (!f) return static_cast<file*>(ERR_PTR(-EBADF));
  if (f->f_op != &timerfd_fops) {
    fput(f);
    return static_cast<file*>(ERR_PTR(-EINVAL));
  }
  return f;
}

bool itimerspec_valid(const itimerspec& t) { return timespec_valid(t.it_interval) && timespec_valid(t.it_value); }

}  // namespace

void timerfd_clock_was_set() {
  ktime_t moffs = ktime_get_monotonic_offset();
  rcu_read_lock();
  timerfd_ctx* ctx;
  list_for_each_entry_rcu(ctx, &cancel_list, clist) {
    if (!ctx->might_cancel) continue;
    u32 flags = spin_lock_irqsave(&ctx->wqh.lock);
    if (!ktime_equal(ctx->moffs, moffs)) {
      ctx->moffs = KTIME_MAX;
      ctx->ticks++;
      wake_up_locked_poll(&ctx->wqh, POLLIN);
    }
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  }
  rcu_read_unlock();
}

s32 sys_timerfd_create(s32 clockid, u32 flags) {
  if ((flags & ~(TFD_CLOEXEC | TFD_NONBLOCK)) || (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME))
    return -EINVAL;
  auto* ctx = static_cast<timerfd_ctx*>(kzalloc(sizeof(timerfd_ctx), GFP_KERNEL));
  if (!ctx) return -ENOMEM;
  init_waitqueue_head(&ctx->wqh);
  ctx->clockid = clockid;
  INIT_LIST_HEAD(&ctx->clist);
  hrtimer_init(&ctx->tmr, clockid, HRTIMER_MODE_ABS);
  ctx->moffs = ktime_get_monotonic_offset();
  int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & (TFD_CLOEXEC | TFD_NONBLOCK)));
  if (ufd < 0) kfree(ctx);
  return ufd;
}

s32 sys_timerfd_settime(s32 ufd, u32 flags, u32 utmr, u32 otmr) {
  itimerspec ktmr;
  if (copy_from_user(&ktmr, utmr, sizeof ktmr)) return -EFAULT;
  if ((flags & ~(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) || !itimerspec_valid(ktmr)) return -EINVAL;
  file* f = timerfd_fget(ufd);
  if (IS_ERR(f)) return static_cast<s32>(PTR_ERR(f));
  auto* ctx = static_cast<timerfd_ctx*>(f->private_data);
  timerfd_setup_cancel(ctx, flags);

  // Stop the timer; a callback running on the other CPU finishes first.
  for (;;) {
    spin_lock_irq(&ctx->wqh.lock);
    if (hrtimer_try_to_cancel(&ctx->tmr) >= 0) break;
    spin_unlock_irq(&ctx->wqh.lock);
    checkpoint();
  }
  // The old value of an expired periodic timer is its next expiry.
  if (ctx->expired && !ktime_is_zero(ctx->tintv)) hrtimer_forward_now(&ctx->tmr, ctx->tintv);
  itimerspec old;
  old.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
  old.it_interval = ktime_to_timespec(ctx->tintv);

  timerfd_setup(ctx, flags, &ktmr);
  int ret = 0;
  // Armed after a clock change already cancelled it: refused.
  if (timerfd_canceled(ctx)) ret = -ECANCELED;
  spin_unlock_irq(&ctx->wqh.lock);
  fput(f);
  if (!ret && otmr && copy_to_user(otmr, &old, sizeof old)) return -EFAULT;
  return ret;
}

s32 sys_timerfd_gettime(s32 ufd, u32 otmr) {
  file* f = timerfd_fget(ufd);
  if (IS_ERR(f)) return static_cast<s32>(PTR_ERR(f));
  auto* ctx = static_cast<timerfd_ctx*>(f->private_data);
  spin_lock_irq(&ctx->wqh.lock);
  if (ctx->expired && !ktime_is_zero(ctx->tintv)) {
    ctx->expired = 0;
    ctx->ticks += timerfd_rearm(ctx);
  }
  itimerspec kotmr;
  kotmr.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
  kotmr.it_interval = ktime_to_timespec(ctx->tintv);
  spin_unlock_irq(&ctx->wqh.lock);
  fput(f);
  return copy_to_user(otmr, &kotmr, sizeof kotmr) ? -EFAULT : 0;
}

}  // namespace zelvo
