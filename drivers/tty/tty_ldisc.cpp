// Line disciplines: the registry by number, the per-terminal binding with
// its user count, the references every terminal path takes, and the three
// ways a terminal's discipline is replaced: TIOCSETD, hangup and the final
// shutdown.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>

#include "tty_internal.h"

namespace zelvo {

namespace {

spinlock tty_ldisc_lock;
waitqueue_head tty_ldisc_wait;
bool tty_ldisc_wait_ready;
tty_ldisc_ops* tty_ldiscs[NR_LDISCS];

waitqueue_head* ldisc_wait() {
  if (!tty_ldisc_wait_ready) {
    init_waitqueue_head(&tty_ldisc_wait);
    tty_ldisc_wait_ready = true;
  }
  return &tty_ldisc_wait;
}

tty_ldisc_ops* get_ldops(int disc) {
  u32 flags = spin_lock_irqsave(&tty_ldisc_lock);
  tty_ldisc_ops* ldops = tty_ldiscs[disc];
  tty_ldisc_ops* ret = static_cast<tty_ldisc_ops*>(ERR_PTR(-EINVAL));
  if (ldops) {
    ret = static_cast<tty_ldisc_ops*>(ERR_PTR(-EAGAIN));
    if (try_module_get(ldops->owner)) {
      ldops->refcount++;
      ret = ldops;
    }
  }
  spin_unlock_irqrestore(&tty_ldisc_lock, flags);
  return ret;
}

void put_ldops(tty_ldisc_ops* ldops) {
  u32 flags = spin_lock_irqsave(&tty_ldisc_lock);
  ldops->refcount--;
  module_put(ldops->owner);
  spin_unlock_irqrestore(&tty_ldisc_lock, flags);
}

tty_ldisc* tty_ldisc_get(int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return static_cast<tty_ldisc*>(ERR_PTR(-EINVAL));
  tty_ldisc_ops* ldops = get_ldops(disc);
  if (IS_ERR(ldops)) {
    __request_module(true, "tty-ldisc-%d", disc);
    ldops = get_ldops(disc);
    if (IS_ERR(ldops)) return reinterpret_cast<tty_ldisc*>(ldops);
  }
  auto* ld = static_cast<tty_ldisc*>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL));
  if (!ld) {
    put_ldops(ldops);
    return static_cast<tty_ldisc*>(ERR_PTR(-ENOMEM));
  }
  ld->ops = ldops;
  atomic_set(&ld->users, 1);
  init_waitqueue_head(&ld->wq_idle);
  return ld;
}

void put_ldisc(tty_ldisc* ld) {
  if (!ld) {
    WARN_ON_ONCE(true);
    return;
  }
  u32 flags = spin_lock_irqsave(&tty_ldisc_lock);
  if (atomic_dec_return(&ld->users) == 0) {
    tty_ldisc_ops* ldo = ld->ops;
    ldo->refcount--;
    module_put(ldo->owner);
    spin_unlock_irqrestore(&tty_ldisc_lock, flags);
    kfree(ld);
    return;
  }
  spin_unlock_irqrestore(&tty_ldisc_lock, flags);
  wake_up(&ld->wq_idle);
}

tty_ldisc* tty_ldisc_try(tty_struct* tty) {
  tty_ldisc* ld = nullptr;
  u32 flags = spin_lock_irqsave(&tty_ldisc_lock);
  if (tty_flag(tty, TTY_LDISC) && tty->ldisc) {
    ld = tty->ldisc;
    atomic_inc(&ld->users);
  }
  spin_unlock_irqrestore(&tty_ldisc_lock, flags);
  return ld;
}

int tty_ldisc_open(tty_struct* tty, tty_ldisc* ld) {
  WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
  if (ld->ops->open) {
    int ret = ld->ops->open(tty);
    if (ret) clear_bit(TTY_LDISC_OPEN, &tty->flags);
    return ret;
  }
  return 0;
}

void tty_ldisc_close(tty_struct* tty, tty_ldisc* ld) {
  WARN_ON(!tty_flag(tty, TTY_LDISC_OPEN));
  clear_bit(TTY_LDISC_OPEN, &tty->flags);
  if (ld->ops->close) ld->ops->close(tty);
}

void tty_set_termios_ldisc(tty_struct* tty, int num) {
  mutex_lock(&tty->termios_mutex);
  tty->termios.c_line = static_cast<u8>(num);
  mutex_unlock(&tty->termios_mutex);
}

// Stops new references and cancels pending hand-overs; whether work was pending.
bool tty_ldisc_halt(tty_struct* tty) {
  clear_bit(TTY_LDISC, &tty->flags);
  return tty->port ? cancel_work_sync(&tty->port->buf.work) : false;
}

void tty_ldisc_flush_works(tty_struct* tty) {
  flush_work(&tty->hangup_work);
  flush_work(&tty->SAK_work);
  if (tty->port) flush_work(&tty->port->buf.work);
}

// Waits until only the terminal's own binding uses the discipline; timeout
// in ticks, negative without limit. 0, or -EBUSY on time-out.
int tty_ldisc_wait_idle(tty_struct* tty, s32 timeout) {
  tty_ldisc* ld = tty->ldisc;
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  s32 left = timeout < 0 ? MAX_SCHEDULE_TIMEOUT : timeout;
  for (;;) {
    prepare_to_wait(&ld->wq_idle, &wait, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&ld->users) == 1) break;
    if (!left) break;
    left = schedule_timeout(left);
  }
  finish_wait(&ld->wq_idle, &wait);
  return atomic_read(&ld->users) == 1 ? 0 : -EBUSY;
}

// Replaces the binding by a fresh one of disc (not opened); -1 when none
// can be made.
int tty_ldisc_reinit(tty_struct* tty, int disc) {
  if (disc >= NR_LDISCS) return -1;
  tty_ldisc* ld = tty_ldisc_get(disc);
  if (IS_ERR(ld)) return -1;
  if (tty->ldisc) {
    tty_ldisc_close(tty, tty->ldisc);
    put_ldisc(tty->ldisc);
  }
  tty->ldisc = ld;
  tty_set_termios_ldisc(tty, disc);
  return 0;
}

// After a failed switch: the old discipline again, else N_TTY.
void tty_ldisc_restore(tty_struct* tty, tty_ldisc* old) {
  char buf[64];
  tty_ldisc* nw = tty_ldisc_get(old->ops->num);
  if (IS_ERR(nw)) {
    WARN_ON(true);
    nw = nullptr;
  }
  if (nw) {
    tty->ldisc = nw;
    tty_set_termios_ldisc(tty, old->ops->num);
    if (tty_ldisc_open(tty, nw) >= 0) return;
    put_ldisc(nw);
  }
  nw = tty_ldisc_get(N_TTY);
  if (IS_ERR(nw)) panic("n_tty: get");
  tty->ldisc = nw;
  tty_set_termios_ldisc(tty, N_TTY);
  int r = tty_ldisc_open(tty, nw);
  if (r < 0) panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty, buf), r);
}

DEFINE_RATELIMIT_STATE(hangup_wait_rs, 5 * HZ, 10);

}  // namespace

void tty_ldisc_begin() {
  ldisc_wait();
  tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
}

int tty_register_ldisc(int disc, tty_ldisc_ops* new_ldisc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  u32 flags = spin_lock_irqsave(&tty_ldisc_lock);
  tty_ldiscs[disc] = new_ldisc;
  new_ldisc->num = disc;
  new_ldisc->refcount = 0;
  spin_unlock_irqrestore(&tty_ldisc_lock, flags);
  return 0;
}

int tty_unregister_ldisc(int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  u32 flags = spin_lock_irqsave(&tty_ldisc_lock);
  int ret = 0;
  if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
    ret = -EBUSY;
  else
    tty_ldiscs[disc] = nullptr;
  spin_unlock_irqrestore(&tty_ldisc_lock, flags);
  return ret;
}

int tty_ldiscs_show(char* buf, int size) {
  int len = 0;
  for (int i = 0; i < NR_LDISCS; ++i) {
    tty_ldisc_ops* ops = get_ldops(i);
    if (IS_ERR(ops)) continue;
    len += snprintf(buf + len, static_cast<size_t>(size - len), "%-10s %2d\n", ops->name ? ops->name : "???", i);
    put_ldops(ops);
    if (len >= size) return size - 1;
  }
  return len;
}

tty_ldisc* tty_ldisc_ref(tty_struct* tty) { return tty_ldisc_try(tty); }

tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty) {
  tty_ldisc* ld = nullptr;
  wait_event(ldisc_wait(), [&] { return (ld = tty_ldisc_try(tty)) != nullptr; });
  return ld;
}

void tty_ldisc_deref(tty_ldisc* ld) { put_ldisc(ld); }

void tty_ldisc_enable(tty_struct* tty) {
  set_bit(TTY_LDISC, &tty->flags);
  clear_bit(TTY_LDISC_CHANGING, &tty->flags);
  wake_up_all(ldisc_wait());
}

void tty_ldisc_flush(tty_struct* tty) {
  tty_ldisc* ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    tty_ldisc_deref(ld);
  }
  tty_buffer_flush(tty);
}

int tty_set_ldisc(tty_struct* tty, int ldisc) {
  if (ldisc < N_TTY || ldisc >= NR_LDISCS) return -EINVAL;
  tty_ldisc* new_ldisc = tty_ldisc_get(ldisc);
  if (IS_ERR(new_ldisc)) return static_cast<int>(PTR_ERR(new_ldisc));
  tty_lock(tty);
  tty_struct* o_tty = tty->link;
  if (tty->ldisc->ops->num == ldisc) {
    tty_unlock(tty);
    put_ldisc(new_ldisc);
    return 0;
  }
  tty_unlock(tty);
  tty_wait_until_sent(tty, 0);
  tty_lock(tty);
  mutex_lock(&tty->ldisc_mutex);
  while (tty_flag(tty, TTY_LDISC_CHANGING)) {
    mutex_unlock(&tty->ldisc_mutex);
    tty_unlock(tty);
    wait_event(ldisc_wait(), [&] { return !tty_flag(tty, TTY_LDISC_CHANGING); });
    tty_lock(tty);
    mutex_lock(&tty->ldisc_mutex);
  }
  set_bit(TTY_LDISC_CHANGING, &tty->flags);
  tty->receive_room = 0;
  tty_ldisc* o_ldisc = tty->ldisc;
  tty_unlock(tty);
  bool work = tty_ldisc_halt(tty);
  bool o_work = o_tty ? tty_ldisc_halt(o_tty) : false;
  mutex_unlock(&tty->ldisc_mutex);
  tty_ldisc_flush_works(tty);
  int retval = tty_ldisc_wait_idle(tty, 5 * HZ);
  tty_lock(tty);
  mutex_lock(&tty->ldisc_mutex);
  if (retval) {
    put_ldisc(new_ldisc);
  } else if (tty_flag(tty, TTY_HUPPING)) {
    clear_bit(TTY_LDISC_CHANGING, &tty->flags);
    mutex_unlock(&tty->ldisc_mutex);
    put_ldisc(new_ldisc);
    tty_unlock(tty);
    return -EIO;
  } else {
    tty_ldisc_close(tty, o_ldisc);
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, ldisc);
    retval = tty_ldisc_open(tty, new_ldisc);
    if (retval < 0) {
      put_ldisc(new_ldisc);
      tty_ldisc_restore(tty, o_ldisc);
    }
    if (tty->ldisc->ops->num != o_ldisc->ops->num && tty->ops->set_ldisc) tty->ops->set_ldisc(tty);
    put_ldisc(o_ldisc);
  }
  tty_ldisc_enable(tty);
  if (o_tty) tty_ldisc_enable(o_tty);
  if (work && tty->port) schedule_work(&tty->port->buf.work);
  if (o_work && o_tty->port) schedule_work(&o_tty->port->buf.work);
  mutex_unlock(&tty->ldisc_mutex);
  tty_unlock(tty);
  return retval;
}

void tty_ldisc_hangup(tty_struct* tty) {
  bool reset = tty->driver->flags & TTY_DRIVER_RESET_TERMIOS;
  tty_ldisc* ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    tty_driver_flush_buffer(tty);
    if (tty_flag(tty, TTY_DO_WRITE_WAKEUP) && ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
    if (ld->ops->hangup) ld->ops->hangup(tty);
    tty_ldisc_deref(ld);
  }
  tty_wake_up_poll(&tty->write_wait, TTY_POLLOUT);
  tty_wake_up_poll(&tty->read_wait, TTY_POLLIN);
  mutex_lock(&tty->ldisc_mutex);
  clear_bit(TTY_LDISC, &tty->flags);
  tty_unlock(tty);
  if (tty->port) cancel_work_sync(&tty->port->buf.work);
  mutex_unlock(&tty->ldisc_mutex);
  for (;;) {
    tty_lock(tty);
    mutex_lock(&tty->ldisc_mutex);
    if (!tty->ldisc) break;
    if (atomic_read(&tty->ldisc->users) == 1) break;
    tty_unlock(tty);
    if (tty_ldisc_wait_idle(tty, 3 * HZ) == -EBUSY) {
      char name[64];
      if (__ratelimit(&hangup_wait_rs))
        printk(KERN_WARNING "%s: waiting (%s) for %s took too long, but we keep waiting...\n", "tty_ldisc_hangup",
               get_current()->comm, tty_name(tty, name));
      tty_ldisc_wait_idle(tty, -1);
    }
    mutex_unlock(&tty->ldisc_mutex);
  }
  if (tty->ldisc) {
    if (reset || tty_ldisc_reinit(tty, tty->termios.c_line) || tty_ldisc_open(tty, tty->ldisc) < 0) {
      if (tty_ldisc_reinit(tty, N_TTY) < 0) panic("n_tty: get");
      WARN_ON(tty_ldisc_open(tty, tty->ldisc) < 0);
    }
    tty_ldisc_enable(tty);
  }
  mutex_unlock(&tty->ldisc_mutex);
  if (reset) {
    mutex_lock(&tty->termios_mutex);
    tty->termios = tty->driver->init_termios;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    mutex_unlock(&tty->termios_mutex);
  }
}

int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty) {
  int retval = tty_ldisc_open(tty, tty->ldisc);
  if (retval) return retval;
  if (o_tty) {
    retval = tty_ldisc_open(o_tty, o_tty->ldisc);
    if (retval) {
      tty_ldisc_close(tty, tty->ldisc);
      return retval;
    }
    tty_ldisc_enable(o_tty);
  }
  tty_ldisc_enable(tty);
  return 0;
}

namespace {
void tty_ldisc_kill(tty_struct* tty) {
  tty_ldisc_wait_idle(tty, -1);
  mutex_lock(&tty->ldisc_mutex);
  tty_ldisc_close(tty, tty->ldisc);
  put_ldisc(tty->ldisc);
  tty->ldisc = nullptr;
  tty_set_termios_ldisc(tty, N_TTY);
  mutex_unlock(&tty->ldisc_mutex);
}
}  // namespace

void tty_ldisc_release(tty_struct* tty, tty_struct* o_tty) {
  tty_ldisc_halt(tty);
  if (o_tty) tty_ldisc_halt(o_tty);
  tty_ldisc_flush_works(tty);
  if (o_tty) tty_ldisc_flush_works(o_tty);
  tty_lock_pair(tty, o_tty);
  tty_ldisc_kill(tty);
  if (o_tty) tty_ldisc_kill(o_tty);
  tty_unlock_pair(tty, o_tty);
}

void tty_ldisc_init(tty_struct* tty) {
  tty_ldisc* ld = tty_ldisc_get(N_TTY);
  if (IS_ERR(ld)) panic("n_tty: init_tty");
  tty->ldisc = ld;
}

void tty_ldisc_deinit(tty_struct* tty) {
  put_ldisc(tty->ldisc);
  tty->ldisc = nullptr;
}

}  // namespace zelvo
