// What a program sees through an open terminal file: read and write
// (handed to the line discipline, writes in bounce-buffered chunks), the
// ioctls the core answers and the order in which the rest are passed on,
// breaks, console-output redirection and the operations of a hung-up file.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>

#include "n_tty.h"
#include "tty_internal.h"

namespace zelvo {

namespace {

spinlock redirect_lock;
file* redirect;

bool is_pty_master(tty_struct* tty) {
  return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

}  // namespace

void tty_update_time(timespec* time) {
  s32 sec = static_cast<s32>(get_seconds() & ~7u);
  if (sec > time->tv_sec) time->tv_sec = sec;
}

bool tty_is_redirect_target_of(tty_struct* tty, file** taken) {
  *taken = nullptr;
  spin_lock(&redirect_lock);
  if (redirect && file_tty(redirect) == tty) {
    *taken = redirect;
    redirect = nullptr;
  }
  spin_unlock(&redirect_lock);
  return *taken != nullptr;
}

// ---- Read and write ----------------------------------------------------------------------

ssize_t tty_read(file* filp, u32 buf, size_t count, s64*) {
  inode* ino = file_inode(filp);
  tty_struct* tty = file_tty(filp);
  if (tty_paranoia_check(tty, ino, "tty_read")) return -EIO;
  if (tty_flag(tty, TTY_IO_ERROR)) return -EIO;
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  ssize_t i = ld->ops->read ? ld->ops->read(tty, filp, buf, count) : -EIO;
  tty_ldisc_deref(ld);
  if (i > 0 && ino) tty_update_time(&ino->i_atime);
  return i;
}

int tty_write_lock(tty_struct* tty, int ndelay) {
  if (!mutex_trylock(&tty->atomic_write_lock)) {
    if (ndelay) return -EAGAIN;
    if (mutex_lock_interruptible(&tty->atomic_write_lock)) return -ERESTARTSYS;
  }
  return 0;
}

void tty_write_unlock(tty_struct* tty) {
  mutex_unlock(&tty->atomic_write_lock);
  tty_wake_up_poll(&tty->write_wait, TTY_POLLOUT);
}

namespace {

ssize_t do_tty_write(ssize_t (*write)(tty_struct*, file*, const u8*, size_t), tty_struct* tty, file* filp, u32 buf,
                     size_t count) {
  ssize_t ret = tty_write_lock(tty, filp->f_flags & O_NONBLOCK);
  if (ret < 0) return ret;
  size_t chunk = tty_flag(tty, TTY_NO_WRITE_SPLIT) ? 65536 : 2048;
  if (count < chunk) chunk = count;
  if (static_cast<size_t>(tty->write_cnt) < chunk) {
    size_t size = chunk < 1024 ? 1024 : chunk;
    auto* buf_chunk = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
    if (!buf_chunk) {
      tty_write_unlock(tty);
      return -ENOMEM;
    }
    kfree(tty->write_buf);
    tty->write_cnt = static_cast<int>(size);
    tty->write_buf = buf_chunk;
  }
  size_t written = 0;
  for (;;) {
    size_t size = count < chunk ? count : chunk;
    ret = -EFAULT;
    // An empty write on a terminal never written to has no bounce buffer
    // yet; it copies nothing and the discipline sees a count of 0.
    if (size && copy_from_user(tty->write_buf, buf, static_cast<u32>(size))) break;
    ret = write(tty, filp, tty->write_buf, size);
    if (ret <= 0) break;
    written += static_cast<size_t>(ret);
    buf += static_cast<u32>(ret);
    count -= static_cast<size_t>(ret);
    if (!count) break;
    ret = -ERESTARTSYS;
    if (signal_pending(get_current())) break;
    cond_resched();
  }
  if (written) {
    inode* ino = file_inode(filp);
    if (ino) tty_update_time(&ino->i_mtime);
    ret = static_cast<ssize_t>(written);
  }
  tty_write_unlock(tty);
  return ret;
}

}  // namespace

ssize_t tty_write(file* filp, u32 buf, size_t count, s64*) {
  tty_struct* tty = file_tty(filp);
  if (tty_paranoia_check(tty, file_inode(filp), "tty_write")) return -EIO;
  if (!tty->ops->write || tty_flag(tty, TTY_IO_ERROR)) return -EIO;
  if (!tty->ops->write_room) printk(KERN_ERR "tty driver %s lacks a write_room method.\n", tty->driver->name);
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  ssize_t ret = ld->ops->write ? do_tty_write(ld->ops->write, tty, filp, buf, count) : -EIO;
  tty_ldisc_deref(ld);
  return ret;
}

ssize_t redirected_tty_write(file* filp, u32 buf, size_t count, s64* pos) {
  spin_lock(&redirect_lock);
  file* p = redirect ? get_file(redirect) : nullptr;
  spin_unlock(&redirect_lock);
  if (p) {
    ssize_t res = vfs_write(p, buf, count, &p->f_pos);
    fput(p);
    return res;
  }
  return tty_write(filp, buf, count, pos);
}

int tty_put_char(tty_struct* tty, u8 ch) {
  if (tty->ops->put_char) return tty->ops->put_char(tty, ch);
  return tty->ops->write(tty, &ch, 1);
}

void tty_write_message(tty_struct* tty, const char* msg) {
  if (!tty) return;
  mutex_lock(&tty->atomic_write_lock);
  tty_lock(tty);
  if (tty->ops->write && !tty_flag(tty, TTY_CLOSING)) {
    tty_unlock(tty);
    tty->ops->write(tty, reinterpret_cast<const u8*>(msg), static_cast<int>(strlen(msg)));
  } else {
    tty_unlock(tty);
  }
  tty_write_unlock(tty);
}

u32 tty_poll(file* filp, poll_table* wait) {
  tty_struct* tty = file_tty(filp);
  if (tty_paranoia_check(tty, file_inode(filp), "tty_poll")) return 0;
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  u32 ret = ld->ops->poll ? ld->ops->poll(tty, filp, wait) : 0;
  tty_ldisc_deref(ld);
  return ret;
}

// Signal-driven I/O: a subscribed file gets SIGIO as input arrives (so the
// line discipline wakes on every byte while someone subscribes) and when
// output room comes back. The signal goes to the foreground group, or to
// the subscriber when the terminal has none, unless the file already has
// an owner set by the program.
int tty_fasync(int fd, file* filp, int on) {
  tty_struct* tty = file_tty(filp);
  if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync")) return 0;
  tty_lock(tty);
  int retval = fasync_helper(fd, filp, on, &tty->fasync);
  if (retval > 0) retval = 0;
  if (retval == 0 && on) {
    if (!waitqueue_active(&tty->read_wait)) tty->minimum_to_wake = 1;
    u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
    pid* owner = tty->pgrp ? get_pid(tty->pgrp) : get_task_pid(get_current(), PIDTYPE_PID);
    int type = tty->pgrp ? FOWN_PGRP : FOWN_PROCESS;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    __f_setown(filp, owner, type, 0);
    put_pid(owner);
  } else if (retval == 0 && !tty->fasync && !waitqueue_active(&tty->read_wait)) {
    tty->minimum_to_wake = N_TTY_BUF_SIZE;
  }
  tty_unlock(tty);
  return retval;
}

// ---- Hung-up files -----------------------------------------------------------------------

namespace {

ssize_t hung_up_tty_read(file*, u32, size_t, s64*) { return 0; }
ssize_t hung_up_tty_write(file*, u32, size_t, s64*) { return -EIO; }
u32 hung_up_tty_poll(file*, poll_table*) {
  return TTY_POLLIN | TTY_POLLOUT | TTY_POLLERR | TTY_POLLHUP | TTY_POLLRDNORM;
}
s32 hung_up_tty_ioctl(file*, u32 cmd, u32) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }

}  // namespace

const file_operations hung_up_tty_fops = {
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
};

// ---- Breaks --------------------------------------------------------------------------------

int tty_send_break(tty_struct* tty, u32 duration) {
  if (!tty->ops->break_ctl) return 0;
  if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK) return tty->ops->break_ctl(tty, static_cast<int>(duration));
  if (tty_write_lock(tty, 0) < 0) return -EINTR;
  int retval = tty->ops->break_ctl(tty, -1);
  if (!retval) {
    if (!signal_pending(get_current())) {
      set_current_state(TASK_INTERRUPTIBLE);
      schedule_timeout(static_cast<s32>(msecs_to_jiffies(duration)));
    }
    retval = tty->ops->break_ctl(tty, 0);
  }
  tty_write_unlock(tty);
  if (signal_pending(get_current())) retval = -EINTR;
  return retval;
}

// ---- ioctl ----------------------------------------------------------------------------------

namespace {

int tiocsti(tty_struct* tty, u32 p) {
  if (get_current()->signal->tty != tty && !capable(CAP_SYS_ADMIN)) return -EPERM;
  u8 ch;
  if (get_user(ch, p)) return -EFAULT;
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  u8 mbz = 0;
  if (ld->ops->receive_buf) ld->ops->receive_buf(tty, &ch, &mbz, 1);
  tty_ldisc_deref(ld);
  return 0;
}

int tiocgwinsz(tty_struct* tty, u32 arg) {
  mutex_lock(&tty->termios_mutex);
  u32 err = copy_to_user(arg, &tty->winsize_, sizeof(winsize));
  mutex_unlock(&tty->termios_mutex);
  return err ? -EFAULT : 0;
}

int tiocswinsz(tty_struct* tty, u32 arg) {
  winsize ws;
  if (copy_from_user(&ws, arg, sizeof(ws))) return -EFAULT;
  if (tty->ops->resize) return tty->ops->resize(tty, &ws);
  return tty_do_resize(tty, &ws);
}

int tioccons(file* filp) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (filp->f_op->write == redirected_tty_write) {
    spin_lock(&redirect_lock);
    file* f = redirect;
    redirect = nullptr;
    spin_unlock(&redirect_lock);
    if (f) fput(f);
    return 0;
  }
  spin_lock(&redirect_lock);
  if (redirect) {
    spin_unlock(&redirect_lock);
    return -EBUSY;
  }
  redirect = get_file(filp);
  spin_unlock(&redirect_lock);
  return 0;
}

int fionbio(file* filp, u32 p) {
  s32 nonblock;
  if (get_user(nonblock, p)) return -EFAULT;
  spin_lock(&filp->f_lock);
  if (nonblock)
    filp->f_flags |= O_NONBLOCK;
  else
    filp->f_flags &= ~O_NONBLOCK;
  spin_unlock(&filp->f_lock);
  return 0;
}

int tiocgetd(tty_struct* tty, u32 p) {
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  int ret = put_user(ld->ops->num, p) ? -EFAULT : 0;
  tty_ldisc_deref(ld);
  return ret;
}

int tiocsetd(tty_struct* tty, u32 p) {
  s32 ldisc;
  if (get_user(ldisc, p)) return -EFAULT;
  return tty_set_ldisc(tty, ldisc);
}

int tty_tiocmget(tty_struct* tty, u32 p) {
  if (!tty->ops->tiocmget) return -EINVAL;
  int retval = tty->ops->tiocmget(tty);
  if (retval >= 0) retval = put_user(retval, p) ? -EFAULT : 0;
  return retval;
}

int tty_tiocmset(tty_struct* tty, u32 cmd, u32 p) {
  if (!tty->ops->tiocmset) return -EINVAL;
  u32 val;
  if (get_user(val, p)) return -EFAULT;
  constexpr u32 mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
  u32 set = 0, clear = 0;
  switch (cmd) {
    case TIOCMBIS:
      set = val;
      break;
    case TIOCMBIC:
      clear = val;
      break;
    case TIOCMSET:
      set = val;
      clear = ~val;
      break;
  }
  return tty->ops->tiocmset(tty, set & mask, clear & mask);
}

int tty_tiocgicount(tty_struct* tty, u32 arg) {
  serial_icounter_struct icount;
  memset(&icount, 0, sizeof(icount));
  int retval = tty->ops->get_icount(tty, &icount);
  if (retval) return retval;
  return copy_to_user(arg, &icount, sizeof(icount)) ? -EFAULT : 0;
}

// The user encoding of a device number for TIOCGDEV.
u32 new_encode_dev(u32 dev) {
  u32 major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

}  // namespace

s32 tty_ioctl(file* filp, u32 cmd, u32 arg) {
  tty_struct* tty = file_tty(filp);
  if (tty_paranoia_check(tty, file_inode(filp), "tty_ioctl")) return -EINVAL;
  tty_struct* real_tty = is_pty_master(tty) ? tty->link : tty;
  int retval;
  switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
      retval = tty_check_change(tty);
      if (retval) return retval;
      if (cmd != TIOCCBRK) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(get_current())) return -EINTR;
      }
      break;
  }
  switch (cmd) {
    case TIOCSTI:
      return tiocsti(tty, arg);
    case TIOCGWINSZ:
      return tiocgwinsz(real_tty, arg);
    case TIOCSWINSZ:
      return tiocswinsz(real_tty, arg);
    case TIOCCONS:
      return real_tty != tty ? -EINVAL : tioccons(filp);
    case FIONBIO:
      return fionbio(filp, arg);
    case TIOCEXCL:
      set_bit(TTY_EXCLUSIVE, &tty->flags);
      return 0;
    case TIOCNXCL:
      clear_bit(TTY_EXCLUSIVE, &tty->flags);
      return 0;
    case TIOCGEXCL:
      return put_user(static_cast<s32>(tty_flag(tty, TTY_EXCLUSIVE)), arg) ? -EFAULT : 0;
    case TIOCNOTTY:
    case TIOCSCTTY:
    case TIOCGPGRP:
    case TIOCSPGRP:
    case TIOCGSID:
      return tty_jobctrl_ioctl(tty, real_tty, filp, cmd, arg);
    case TIOCGETD:
      return tiocgetd(tty, arg);
    case TIOCSETD:
      return tiocsetd(tty, arg);
    case TIOCVHANGUP:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      tty_vhangup(tty);
      return 0;
    case TIOCGDEV:
      return put_user(new_encode_dev(tty_devnum(real_tty)), arg) ? -EFAULT : 0;
    case TIOCSBRK:
      return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
      return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
      return arg ? 0 : tty_send_break(tty, 250);
    case TCSBRKP:
      return tty_send_break(tty, arg ? arg * 100 : 250);
    case TIOCMGET:
      return tty_tiocmget(tty, arg);
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
      return tty_tiocmset(tty, cmd, arg);
    case TIOCGICOUNT:
      if (tty->ops->get_icount) {
        retval = tty_tiocgicount(tty, arg);
        if (retval != -EINVAL) return retval;
      }
      break;
    case TCFLSH:
      if (arg == TCIFLUSH || arg == TCIOFLUSH) tty_buffer_flush(tty);
      break;
  }
  if (tty->ops->ioctl) {
    retval = tty->ops->ioctl(tty, cmd, arg);
    if (retval != -ENOIOCTLCMD) return retval;
  }
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  retval = -EINVAL;
  if (ld->ops->ioctl) {
    retval = ld->ops->ioctl(tty, filp, cmd, arg);
    if (retval == -ENOIOCTLCMD) retval = -ENOTTY;
  }
  tty_ldisc_deref(ld);
  return retval;
}

}  // namespace zelvo
