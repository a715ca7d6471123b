// Terminal settings: speeds and their encoding, applying new settings with
// the locked bits, the settings ioctls in the four user formats, drain,
// flush and flow-control commands, throttling and the small driver
// wrappers.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>

#include "tty_internal.h"

namespace zelvo {

namespace {

constexpr u32 baud_table[] = {0,      50,     75,      110,     134,     150,     200,     300,
                              600,    1200,   1800,    2400,    4800,    9600,    19200,   38400,
                              57600,  115200, 230400,  460800,  500000,  576000,  921600,  1000000,
                              1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);

constexpr u32 baud_bits(int i) { return i < 16 ? static_cast<u32>(i) : CBAUDEX | static_cast<u32>(i - 15); }

u32 speed_of_code(u32 cbaud) {
  if (cbaud & CBAUDEX) {
    cbaud &= ~CBAUDEX;
    if (cbaud < 1 || cbaud + 15 >= static_cast<u32>(n_baud_table)) return 0;
    return baud_table[cbaud + 15];
  }
  return baud_table[cbaud];
}

}  // namespace

// ---- Driver wrappers ----------------------------------------------------------------------

int tty_chars_in_buffer(tty_struct* tty) { return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0; }

int tty_write_room(tty_struct* tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }

void tty_driver_flush_buffer(tty_struct* tty) {
  if (tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
}

void tty_throttle(tty_struct* tty) {
  mutex_lock(&tty->termios_mutex);
  if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle) tty->ops->throttle(tty);
  mutex_unlock(&tty->termios_mutex);
}

void tty_unthrottle(tty_struct* tty) {
  mutex_lock(&tty->termios_mutex);
  if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle) tty->ops->unthrottle(tty);
  mutex_unlock(&tty->termios_mutex);
}

void tty_wait_until_sent(tty_struct* tty, s32 timeout) {
  s32 left = timeout ? timeout : MAX_SCHEDULE_TIMEOUT;
  waitqueue_entry wait;
  for (;;) {
    init_waitqueue_entry_autoremove(&wait);
    prepare_to_wait(&tty->write_wait, &wait, TASK_INTERRUPTIBLE);
    if (!tty_chars_in_buffer(tty) || signal_pending(get_current()) || left <= 0) break;
    left = schedule_timeout(left);
    finish_wait(&tty->write_wait, &wait);
  }
  finish_wait(&tty->write_wait, &wait);
  if (signal_pending(get_current())) return;
  if (tty->ops->wait_until_sent) tty->ops->wait_until_sent(tty, static_cast<int>(timeout));
}

// ---- Speeds --------------------------------------------------------------------------------

u32 tty_termios_baud_rate(const ktermios* termios) {
  u32 cbaud = termios->c_cflag & CBAUD;
  if (cbaud == BOTHER) return termios->c_ospeed;
  return speed_of_code(cbaud);
}

u32 tty_termios_input_baud_rate(const ktermios* termios) {
  u32 cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
  if (cbaud == B0) return tty_termios_baud_rate(termios);
  if (cbaud == BOTHER) return termios->c_ispeed;
  return speed_of_code(cbaud);
}

u32 tty_get_baud_rate(tty_struct* tty) {
  u32 baud = tty_termios_baud_rate(&tty->termios);
  if (baud == 38400 && tty->alt_speed) {
    if (!tty->warned) {
      printk(KERN_WARNING "Use of setserial/setrocket to set SPD_* flags is deprecated\n");
      tty->warned = 1;
    }
    baud = static_cast<u32>(tty->alt_speed);
  }
  return baud;
}

void tty_termios_encode_baud_rate(ktermios* termios, u32 ibaud, u32 obaud) {
  int ifound = -1, ofound = -1;
  if (obaud == 0) ibaud = 0;
  termios->c_ispeed = ibaud;
  termios->c_ospeed = obaud;
  u32 oclose = (termios->c_cflag & CBAUD) == BOTHER ? 0 : obaud / 50;
  u32 iclose = ((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER ? 0 : ibaud / 50;
  bool ibinput = ((termios->c_cflag >> IBSHIFT) & CBAUD) != B0;
  termios->c_cflag &= ~CBAUD;
  for (int i = 0; i < n_baud_table; ++i) {
    if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
      termios->c_cflag |= baud_bits(i);
      ofound = i;
    }
    if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
      if (ofound == i && !ibinput) {
        ifound = i;
      } else {
        ifound = i;
        termios->c_cflag |= baud_bits(i) << IBSHIFT;
      }
    }
  }
  if (ofound == -1) termios->c_cflag |= BOTHER;
  if (ifound == -1 && (ibaud != obaud || ibinput)) termios->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(tty_struct* tty, u32 ibaud, u32 obaud) {
  tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

void tty_termios_copy_hw(ktermios* nw, const ktermios* old) {
  nw->c_cflag &= HUPCL | CREAD | CLOCAL;
  nw->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
  nw->c_ispeed = old->c_ispeed;
  nw->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const ktermios* a, const ktermios* b) {
  if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed) return true;
  return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

// ---- Applying settings ----------------------------------------------------------------------

namespace {

void unset_locked_termios(ktermios* termios, const ktermios* old, const ktermios* locked) {
  auto keep = [](u32& nw, u32 o, u32 lock) { nw = (nw & ~lock) | (o & lock); };
  keep(termios->c_iflag, old->c_iflag, locked->c_iflag);
  keep(termios->c_oflag, old->c_oflag, locked->c_oflag);
  keep(termios->c_cflag, old->c_cflag, locked->c_cflag);
  keep(termios->c_lflag, old->c_lflag, locked->c_lflag);
  termios->c_line = locked->c_line ? old->c_line : termios->c_line;
  for (int i = 0; i < NCCS; ++i) termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
}

bool flow_control_on(const ktermios& t) { return (t.c_iflag & IXON) && t.c_cc[VSTOP] == 0x13 && t.c_cc[VSTART] == 0x11; }

}  // namespace

int tty_set_termios(tty_struct* tty, ktermios* nw) {
  mutex_lock(&tty->termios_mutex);
  ktermios old_termios = tty->termios;
  tty->termios = *nw;
  unset_locked_termios(&tty->termios, &old_termios, &tty->termios_locked);
  if (tty->link && tty->link->packet) {
    bool old_flow = flow_control_on(old_termios), new_flow = flow_control_on(tty->termios);
    bool extproc = (old_termios.c_lflag & EXTPROC) || (tty->termios.c_lflag & EXTPROC);
    if (old_flow != new_flow || extproc) {
      u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
      if (old_flow != new_flow) {
        tty->packet_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
        tty->packet_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
      }
      if (extproc) tty->packet_status |= TIOCPKT_IOCTL;
      spin_unlock_irqrestore(&tty->ctrl_lock, flags);
      wake_up_interruptible(&tty->link->read_wait);
    }
  }
  if (tty->ops->set_termios)
    tty->ops->set_termios(tty, &old_termios);
  else
    tty_termios_copy_hw(&tty->termios, &old_termios);
  tty_ldisc* ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->set_termios) ld->ops->set_termios(tty, &old_termios);
    tty_ldisc_deref(ld);
  }
  mutex_unlock(&tty->termios_mutex);
  return 0;
}

namespace {

constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8;

int user_termio_to_kernel(ktermios* t, u32 p) {
  termio tio;
  if (copy_from_user(&tio, p, sizeof(tio))) return -EFAULT;
  t->c_iflag = (t->c_iflag & 0xffff0000u) | tio.c_iflag;
  t->c_oflag = (t->c_oflag & 0xffff0000u) | tio.c_oflag;
  t->c_cflag = (t->c_cflag & 0xffff0000u) | tio.c_cflag;
  t->c_lflag = (t->c_lflag & 0xffff0000u) | tio.c_lflag;
  t->c_line = tio.c_line;
  memcpy(t->c_cc, tio.c_cc, NCC);
  return 0;
}

int kernel_termios_to_user_termio(u32 p, const ktermios* t) {
  termio tio;
  memset(&tio, 0, sizeof(tio));
  tio.c_iflag = static_cast<u16>(t->c_iflag);
  tio.c_oflag = static_cast<u16>(t->c_oflag);
  tio.c_cflag = static_cast<u16>(t->c_cflag);
  tio.c_lflag = static_cast<u16>(t->c_lflag);
  tio.c_line = t->c_line;
  memcpy(tio.c_cc, t->c_cc, NCC);
  return copy_to_user(p, &tio, sizeof(tio)) ? -EFAULT : 0;
}

int set_termios(tty_struct* tty, u32 arg, int opt) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  mutex_lock(&tty->termios_mutex);
  ktermios tmp = tty->termios;
  mutex_unlock(&tty->termios_mutex);
  if (opt & TERMIOS_TERMIO) {
    if (user_termio_to_kernel(&tmp, arg)) return -EFAULT;
  } else if (opt & TERMIOS_OLD) {
    if (copy_from_user(&tmp, arg, TERMIOS_USER_SIZE)) return -EFAULT;
  } else {
    if (copy_from_user(&tmp, arg, sizeof(ktermios))) return -EFAULT;
  }
  tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
  tmp.c_ospeed = tty_termios_baud_rate(&tmp);
  if (opt & TERMIOS_FLUSH) {
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
      tty_ldisc_deref(ld);
    }
  }
  if (opt & TERMIOS_WAIT) {
    tty_wait_until_sent(tty, 0);
    if (signal_pending(get_current())) return -ERESTARTSYS;
  }
  tty_set_termios(tty, &tmp);
  return 0;
}

int copy_termios_out(tty_struct* tty, u32 arg, u32 size, const ktermios* which) {
  mutex_lock(&tty->termios_mutex);
  ktermios k = *which;
  mutex_unlock(&tty->termios_mutex);
  return copy_to_user(arg, &k, size) ? -EFAULT : 0;
}

u8 speed_byte(u32 speed) {
  for (int i = 0; i < 16; ++i)
    if (baud_table[i] == speed) return static_cast<u8>(i);
  return 0;
}

int get_sgflags(tty_struct* tty) {
  int flags = 0;
  if (!L_FLAG(tty, ICANON)) flags |= L_FLAG(tty, ISIG) ? 0x02 : 0x20;
  if (L_FLAG(tty, ECHO)) flags |= 0x08;
  if (O_FLAG(tty, OPOST) && O_FLAG(tty, ONLCR)) flags |= 0x10;
  return flags;
}

int get_sgttyb(tty_struct* tty, u32 arg) {
  sgttyb tmp;
  mutex_lock(&tty->termios_mutex);
  tmp.sg_ispeed = speed_byte(tty->termios.c_ispeed);
  tmp.sg_ospeed = speed_byte(tty->termios.c_ospeed);
  tmp.sg_erase = tty->termios.c_cc[VERASE];
  tmp.sg_kill = tty->termios.c_cc[VKILL];
  tmp.sg_flags = get_sgflags(tty);
  mutex_unlock(&tty->termios_mutex);
  return copy_to_user(arg, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

void set_sgflags(ktermios* t, int flags) {
  t->c_iflag = ICRNL | IXON;
  t->c_oflag = 0;
  t->c_lflag = ISIG | ICANON;
  if (flags & 0x02) {
    t->c_iflag = 0;
    t->c_lflag &= ~ICANON;
  }
  if (flags & 0x08) t->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  if (flags & 0x10) t->c_oflag |= OPOST | ONLCR;
  if (flags & 0x20) {
    t->c_iflag = 0;
    t->c_lflag &= ~(ISIG | ICANON);
  }
  if (!(t->c_lflag & ICANON)) {
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
  }
}

int set_sgttyb(tty_struct* tty, u32 arg) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  sgttyb tmp;
  if (copy_from_user(&tmp, arg, sizeof(tmp))) return -EFAULT;
  mutex_lock(&tty->termios_mutex);
  ktermios termios = tty->termios;
  termios.c_cc[VERASE] = tmp.sg_erase;
  termios.c_cc[VKILL] = tmp.sg_kill;
  set_sgflags(&termios, tmp.sg_flags);
  tty_termios_encode_baud_rate(&termios, termios.c_ispeed, termios.c_ospeed);
  mutex_unlock(&tty->termios_mutex);
  tty_set_termios(tty, &termios);
  return 0;
}

int get_ltchars(tty_struct* tty, u32 arg) {
  ltchars tmp;
  mutex_lock(&tty->termios_mutex);
  tmp.t_suspc = tty->termios.c_cc[VSUSP];
  tmp.t_dsuspc = tty->termios.c_cc[VSUSP];
  tmp.t_rprntc = tty->termios.c_cc[VREPRINT];
  tmp.t_flushc = tty->termios.c_cc[VEOL2];
  tmp.t_werasc = tty->termios.c_cc[VWERASE];
  tmp.t_lnextc = tty->termios.c_cc[VLNEXT];
  mutex_unlock(&tty->termios_mutex);
  return copy_to_user(arg, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int set_ltchars(tty_struct* tty, u32 arg) {
  ltchars tmp;
  if (copy_from_user(&tmp, arg, sizeof(tmp))) return -EFAULT;
  mutex_lock(&tty->termios_mutex);
  tty->termios.c_cc[VSUSP] = tmp.t_suspc;
  tty->termios.c_cc[VREPRINT] = tmp.t_rprntc;
  tty->termios.c_cc[VEOL2] = tmp.t_flushc;
  tty->termios.c_cc[VWERASE] = tmp.t_werasc;
  tty->termios.c_cc[VLNEXT] = tmp.t_lnextc;
  mutex_unlock(&tty->termios_mutex);
  return 0;
}

int tty_change_softcar(tty_struct* tty, int arg) {
  u32 bit = arg ? CLOCAL : 0;
  mutex_lock(&tty->termios_mutex);
  ktermios old = tty->termios;
  tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | bit;
  if (tty->ops->set_termios) tty->ops->set_termios(tty, &old);
  int ret = (tty->termios.c_cflag & CLOCAL) != bit ? -EINVAL : 0;
  mutex_unlock(&tty->termios_mutex);
  return ret;
}

// A priority byte: through send_xchar, else written with output restarted.
int send_prio_char(tty_struct* tty, u8 ch) {
  if (tty->ops->send_xchar) {
    tty->ops->send_xchar(tty, static_cast<char>(ch));
    return 0;
  }
  if (tty_write_lock(tty, 0) < 0) return -ERESTARTSYS;
  bool was_stopped = tty->stopped;
  if (was_stopped) start_tty(tty);
  tty->ops->write(tty, &ch, 1);
  if (was_stopped) stop_tty(tty);
  tty_write_unlock(tty);
  return 0;
}

}  // namespace

int tty_mode_ioctl(tty_struct* tty, file* filp, u32 cmd, u32 arg) {
  tty_struct* real_tty =
      tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER ? tty->link : tty;
  (void)filp;
  switch (cmd) {
    case TIOCGETP:
      return get_sgttyb(real_tty, arg);
    case TIOCSETP:
    case TIOCSETN:
      return set_sgttyb(real_tty, arg);
    case TIOCGLTC:
      return get_ltchars(real_tty, arg);
    case TIOCSLTC:
      return set_ltchars(real_tty, arg);
    case TCSETSF:
      return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
      return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
      return set_termios(real_tty, arg, TERMIOS_OLD);
    case TCGETS:
      return copy_termios_out(real_tty, arg, TERMIOS_USER_SIZE, &real_tty->termios);
    case TCGETS2:
      return copy_termios_out(real_tty, arg, sizeof(ktermios), &real_tty->termios);
    case TCSETSF2:
      return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
      return set_termios(real_tty, arg, TERMIOS_WAIT);
    case TCSETS2:
      return set_termios(real_tty, arg, 0);
    case TCGETA: {
      mutex_lock(&real_tty->termios_mutex);
      ktermios k = real_tty->termios;
      mutex_unlock(&real_tty->termios_mutex);
      return kernel_termios_to_user_termio(arg, &k);
    }
    case TCSETAF:
      return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
      return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
      return set_termios(real_tty, arg, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
      return copy_termios_out(real_tty, arg, TERMIOS_USER_SIZE, &real_tty->termios_locked);
    case TIOCSLCKTRMIOS: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      ktermios kterm = real_tty->termios_locked;
      if (copy_from_user(&kterm, arg, TERMIOS_USER_SIZE)) return -EFAULT;
      mutex_lock(&real_tty->termios_mutex);
      memcpy(&real_tty->termios_locked, &kterm, TERMIOS_USER_SIZE);
      mutex_unlock(&real_tty->termios_mutex);
      return 0;
    }
    case TIOCGSOFTCAR: {
      mutex_lock(&real_tty->termios_mutex);
      s32 v = C_FLAG(real_tty, CLOCAL) ? 1 : 0;
      mutex_unlock(&real_tty->termios_mutex);
      return put_user(v, arg) ? -EFAULT : 0;
    }
    case TIOCSSOFTCAR: {
      s32 v;
      if (get_user(v, arg)) return -EFAULT;
      return tty_change_softcar(real_tty, v);
    }
  }
  return -ENOIOCTLCMD;
}

int tty_perform_flush(tty_struct* tty, u32 arg) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  switch (arg) {
    case TCIFLUSH:
      if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
      tty_unthrottle(tty);
      break;
    case TCIOFLUSH:
      if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
      tty_unthrottle(tty);
      tty_driver_flush_buffer(tty);
      break;
    case TCOFLUSH:
      tty_driver_flush_buffer(tty);
      break;
    default:
      retval = -EINVAL;
  }
  tty_ldisc_deref(ld);
  return retval;
}

int n_tty_ioctl_helper(tty_struct* tty, file* filp, u32 cmd, u32 arg) {
  int retval;
  switch (cmd) {
    case TCXONC:
      retval = tty_check_change(tty);
      if (retval) return retval;
      switch (arg) {
        case TCOOFF:
          if (!tty->flow_stopped) {
            tty->flow_stopped = 1;
            stop_tty(tty);
          }
          return 0;
        case TCOON:
          if (tty->flow_stopped) {
            tty->flow_stopped = 0;
            start_tty(tty);
          }
          return 0;
        case TCIOFF:
          if (CC(tty, VSTOP)) return send_prio_char(tty, CC(tty, VSTOP));
          return 0;
        case TCION:
          if (CC(tty, VSTART)) return send_prio_char(tty, CC(tty, VSTART));
          return 0;
      }
      return -EINVAL;
    case TCFLSH:
      return tty_perform_flush(tty, arg);
  }
  return tty_mode_ioctl(tty, filp, cmd, arg);
}

}  // namespace zelvo
