// Pseudo-terminals: pairs of terminals where what one side writes arrives
// as the other side's input. Opening /dev/ptmx makes a pair and returns its
// master; the slave appears as a numbered node of devpts, locked until the
// master unlocks it. The terminal core does opening, reading and line
// disciplines; this driver creates pairs, moves data across and couples
// the two sides' close and hang-up.
#include <zelvo/cdev.h>
#include <zelvo/devpts_fs.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>
#include <asm/uaccess.h>

#include "pty.h"
#include "tty_internal.h"

namespace zelvo {

tty_driver* ptm_driver;
tty_driver* pts_driver;
mutex devpts_mutex;

namespace {

constexpr u32 NR_UNIX98_PTY_MAX = 1u << 20;
constexpr int UNIX98_PTY_MASTER_MAJOR = 128, UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr int PTY_BUFFER_ROOM = 8192;
constexpr u8 TIOCPKT_FLUSHWRITE = 2;

file_operations ptmx_fops;
cdev ptmx_cdev;

// ---- Both sides ----------------------------------------------------------------------

int pty_open(tty_struct* tty, file*) {
  if (!tty || !tty->link) return -ENODEV;
  set_bit(TTY_IO_ERROR, &tty->flags);
  if (tty_flag(tty, TTY_OTHER_CLOSED)) return -EIO;
  if (tty_flag(tty->link, TTY_PTY_LOCK)) return -EIO;
  if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1) return -EIO;
  clear_bit(TTY_IO_ERROR, &tty->flags);
  clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
  set_bit(TTY_THROTTLED, &tty->flags);
  return 0;
}

void pty_close(tty_struct* tty, file*) {
  BUG_ON(!tty);
  if (tty->driver->subtype == PTY_TYPE_MASTER) {
    WARN_ON(tty->count > 1);
  } else {
    if (tty_flag(tty, TTY_IO_ERROR)) return;
    if (tty->count > 2) return;  // other opens of the slave remain
  }
  set_bit(TTY_IO_ERROR, &tty->flags);
  wake_up_interruptible(&tty->read_wait);
  wake_up_interruptible(&tty->write_wait);
  tty->packet = 0;
  if (!tty->link) return;
  set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
  wake_up_interruptible(&tty->link->read_wait);
  wake_up_interruptible(&tty->link->write_wait);
  if (tty->driver->subtype == PTY_TYPE_MASTER) {
    set_bit(TTY_OTHER_CLOSED, &tty->flags);
    if (tty->driver == ptm_driver) {
      mutex_lock(&devpts_mutex);
      if (tty->link->driver_data) devpts_pty_kill(static_cast<inode*>(tty->link->driver_data));
      mutex_unlock(&devpts_mutex);
    }
    tty_unlock(tty);
    tty_vhangup(tty->link);
    tty_lock(tty);
  }
}

// The writer's peer reads again: wake the writers blocked on a full pair.
void pty_unthrottle(tty_struct* tty) {
  tty_wakeup(tty->link);
  set_bit(TTY_THROTTLED, &tty->flags);
}

int pty_write(tty_struct* tty, const u8* buf, int c) {
  tty_struct* to = tty->link;
  if (tty->stopped) return 0;
  if (c <= 0) return 0;
  c = tty_insert_flip_string(to->port, buf, static_cast<size_t>(c));
  if (c) {
    tty_flip_buffer_push(to->port);
    tty_wakeup(tty);
  }
  return c;
}

int pty_write_room(tty_struct* tty) {
  if (tty->stopped) return 0;
  int left = PTY_BUFFER_ROOM - tty->link->port->buf.memory_used;
  return left < 0 ? 0 : left;
}

// Nothing waits on the writing side: bytes go straight to the peer.
int pty_chars_in_buffer(tty_struct*) { return 0; }

void pty_set_termios(tty_struct* tty, ktermios*) {
  tty->termios.c_cflag &= ~(CSIZE | PARENB);
  tty->termios.c_cflag |= (CS8 | CREAD);
}

void pty_flush_buffer(tty_struct* tty) {
  tty_struct* to = tty->link;
  if (!to) return;
  if (to->packet) {
    u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
    tty->packet_status |= TIOCPKT_FLUSHWRITE;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    wake_up_interruptible(&to->read_wait);
  }
}

// A new size on the master signals the foreground groups of both sides.
int pty_resize(tty_struct* tty, winsize* ws) {
  tty_struct* pty = tty->link;
  mutex_lock(&tty->termios_mutex);
  if (!memcmp(ws, &tty->winsize_, sizeof(*ws))) {
    mutex_unlock(&tty->termios_mutex);
    return 0;
  }
  u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
  pid* pgrp = get_pid(tty->pgrp);
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  flags = spin_lock_irqsave(&pty->ctrl_lock);
  pid* rpgrp = get_pid(pty->pgrp);
  spin_unlock_irqrestore(&pty->ctrl_lock, flags);
  if (pgrp) kill_pgrp(pgrp, SIGWINCH, 1);
  if (rpgrp != pgrp && rpgrp) kill_pgrp(rpgrp, SIGWINCH, 1);
  put_pid(pgrp);
  put_pid(rpgrp);
  tty->winsize_ = *ws;
  pty->winsize_ = *ws;
  mutex_unlock(&tty->termios_mutex);
  return 0;
}

void pty_cleanup(tty_struct* tty) {
  tty->port->itty = nullptr;
  tty_port_put(tty->port);
}

// ---- Master requests --------------------------------------------------------------------

int pty_set_lock(tty_struct* tty, u32 arg) {
  s32 val;
  if (get_user(val, arg)) return -EFAULT;
  if (val)
    set_bit(TTY_PTY_LOCK, &tty->flags);
  else
    clear_bit(TTY_PTY_LOCK, &tty->flags);
  return 0;
}

int pty_set_pktmode(tty_struct* tty, u32 arg) {
  s32 pktmode;
  if (get_user(pktmode, arg)) return -EFAULT;
  u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
  if (pktmode) {
    if (!tty->packet) {
      tty->packet = 1;
      tty->link->packet_status = 0;
    }
  } else {
    tty->packet = 0;
  }
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return 0;
}

int pty_signal(tty_struct* tty, int sig) {
  if (!tty->link) return 0;
  u32 flags = spin_lock_irqsave(&tty->link->ctrl_lock);
  pid* pgrp = get_pid(tty->link->pgrp);
  spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
  if (pgrp) kill_pgrp(pgrp, sig, 1);
  put_pid(pgrp);
  return 0;
}

int pty_unix98_ioctl(tty_struct* tty, u32 cmd, u32 arg) {
  switch (cmd) {
    case TIOCSPTLCK:
      return pty_set_lock(tty, arg);
    case TIOCGPTLCK:
      return put_user(static_cast<s32>(tty_flag(tty, TTY_PTY_LOCK)), arg) ? -EFAULT : 0;
    case TIOCPKT:
      return pty_set_pktmode(tty, arg);
    case TIOCGPKT:
      return put_user(static_cast<s32>(tty->packet), arg) ? -EFAULT : 0;
    case TIOCGPTN:
      return put_user(static_cast<s32>(tty->index), arg) ? -EFAULT : 0;
    case TIOCSIG:
      return pty_signal(tty, static_cast<int>(arg));
  }
  return -ENOIOCTLCMD;
}

// ---- Pairs ------------------------------------------------------------------------------

// A master is never reopened by path.
tty_struct* ptm_unix98_lookup(tty_driver*, inode*, int) { return static_cast<tty_struct*>(ERR_PTR(-EIO)); }

tty_struct* pts_unix98_lookup(tty_driver*, inode* pts_inode, int) {
  mutex_lock(&devpts_mutex);
  auto* tty = static_cast<tty_struct*>(devpts_get_priv(pts_inode));
  mutex_unlock(&devpts_mutex);
  return tty ? tty : static_cast<tty_struct*>(ERR_PTR(-EIO));
}

// Installs the master with its slave: the slave is never installed alone.
int pty_unix98_install(tty_driver* driver, tty_struct* tty) {
  tty_struct* o_tty = alloc_tty_struct();
  auto* ports0 = static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL));
  auto* ports1 = static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL));
  if (!o_tty || !ports0 || !ports1 || !try_module_get(driver->other->owner)) {
    kfree(ports0);
    kfree(ports1);
    if (o_tty) free_tty_struct(o_tty);
    return -ENOMEM;
  }
  initialize_tty_struct(o_tty, driver->other, tty->index);
  memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
  memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
  tty->termios = driver->init_termios;
  o_tty->termios = driver->other->init_termios;
  tty_driver_kref_get(driver->other);
  if (driver->subtype == PTY_TYPE_MASTER) o_tty->count++;
  tty->link = o_tty;
  o_tty->link = tty;
  tty_port_init(ports0);
  tty_port_init(ports1);
  o_tty->port = ports0;
  tty->port = ports1;
  o_tty->port->itty = o_tty;
  tty_driver_kref_get(driver);
  tty->count++;
  return 0;
}

void pty_unix98_remove(tty_driver*, tty_struct*) {}

void pty_unix98_shutdown(tty_struct* tty) {
  devpts_kill_index(static_cast<inode*>(tty->driver_data), tty->index);
}

const tty_operations ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

const tty_operations pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
};

int ptmx_open(inode* ino, file* filp) {
  nonseekable_open(ino, filp);
  filp->f_mode |= FMODE_NONOTIFY_FLAG;
  int retval = tty_alloc_file(filp);
  if (retval) return retval;

  mutex_lock(&devpts_mutex);
  int index = devpts_new_index(ino);
  mutex_unlock(&devpts_mutex);
  if (index < 0) {
    tty_free_file(filp);
    return index;
  }

  mutex_lock(&tty_mutex);
  tty_struct* tty = tty_init_dev(ptm_driver, index);
  mutex_unlock(&tty_mutex);
  if (IS_ERR(tty)) {
    mutex_lock(&devpts_mutex);
    devpts_kill_index(ino, index);
    mutex_unlock(&devpts_mutex);
    tty_free_file(filp);
    return static_cast<int>(PTR_ERR(tty));
  }

  set_bit(TTY_PTY_LOCK, &tty->flags);  // the slave opens once the master unlocks it
  tty->driver_data = ino;
  tty_add_file(tty, filp);

  inode* slave_inode = devpts_pty_new(ino, MKDEV(static_cast<u32>(pts_driver->major), static_cast<u32>(index)),
                                      index, tty->link);
  if (IS_ERR(slave_inode)) {
    retval = static_cast<int>(PTR_ERR(slave_inode));
  } else {
    tty->link->driver_data = slave_inode;
    retval = ptm_driver->ops->open(tty, filp);
  }
  if (retval) {
    tty_unlock(tty);
    tty_release(ino, filp);
    return retval;
  }
  tty_unlock(tty);
  return 0;
}

tty_driver* alloc_pty_driver(const char* what) {
  tty_driver* d = __tty_alloc_driver(NR_UNIX98_PTY_MAX, nullptr,
                                     TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
                                         TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC);
  if (IS_ERR(d)) panic("Couldn't allocate Unix98 %s driver", what);
  return d;
}

// The master's line starts with no input, output or local processing; the
// slave's keeps the standard ones. Both are 8-bit lines at 38400.
void fill_pty_driver(tty_driver* d, const char* driver_name, const char* name, int major, u16 subtype,
                     bool bare, const tty_operations* ops) {
  d->driver_name = driver_name;
  d->name = name;
  d->major = major;
  d->minor_start = 0;
  d->type = TTY_DRIVER_TYPE_PTY;
  d->subtype = subtype;
  d->init_termios = tty_std_termios;
  if (bare) {
    d->init_termios.c_iflag = 0;
    d->init_termios.c_oflag = 0;
    d->init_termios.c_lflag = 0;
  }
  d->init_termios.c_cflag = B38400 | CS8 | CREAD;
  d->init_termios.c_ispeed = 38400;
  d->init_termios.c_ospeed = 38400;
  tty_set_operations(d, ops);
}

}  // namespace

int pty_init() {
  if (ptm_driver) return 0;
  ptm_driver = alloc_pty_driver("ptm");
  pts_driver = alloc_pty_driver("pts");
  fill_pty_driver(ptm_driver, "pty_master", "ptm", UNIX98_PTY_MASTER_MAJOR, PTY_TYPE_MASTER, true, &ptm_unix98_ops);
  ptm_driver->other = pts_driver;
  fill_pty_driver(pts_driver, "pty_slave", "pts", UNIX98_PTY_SLAVE_MAJOR, PTY_TYPE_SLAVE, false, &pty_unix98_ops);
  pts_driver->other = ptm_driver;
  if (tty_register_driver(ptm_driver)) panic("Couldn't register Unix98 ptm driver");
  if (tty_register_driver(pts_driver)) panic("Couldn't register Unix98 pts driver");

  tty_default_fops(&ptmx_fops);
  ptmx_fops.open = ptmx_open;
  cdev_init(&ptmx_cdev, &ptmx_fops);
  if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
    panic("Couldn't register /dev/ptmx driver");
  device_create(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
  return 0;
}

namespace {
int pty_initcall() { return pty_init(); }
device_initcall(pty_initcall);
}  // namespace

}  // namespace zelvo
