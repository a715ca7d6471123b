// N_TTY input: the processing of every received byte (signals, flow
// control, mapping, canonical line editing with its echo, raw and real-raw
// fast paths, error marks), the read buffer with its line marks, read()
// with the VMIN/VTIME rules and packet mode, poll, throttling, the reaction
// to settings changes and the discipline's own ioctls.
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/pid.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_stop.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>

#include "n_tty.h"
#include "tty_internal.h"

namespace zelvo {

namespace {

constexpr u32 TTY_THRESHOLD_THROTTLE = 128;
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr u32 OVERRUN_REPORT_TICKS = 1000;

bool test_map(const u32* map, u32 bit) { return (map[bit >> 5] >> (bit & 31)) & 1; }
void set_map(u32* map, u32 bit) { map[bit >> 5] |= 1u << (bit & 31); }
void clear_map(u32* map, u32 bit) { map[bit >> 5] &= ~(1u << (bit & 31)); }


DEFINE_RATELIMIT_STATE(itty_warning_rs, 5 * HZ, 10);

void n_tty_set_room(tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  int left;
  if (I_FLAG(tty, PARMRK))
    left = N_TTY_BUF_SIZE - ldata->read_cnt * 3 - 1;
  else
    left = N_TTY_BUF_SIZE - ldata->read_cnt - 1;
  // Leave room for erase and kill while no whole line is there to read.
  if (left <= 0) left = ldata->icanon && !ldata->canon_data ? 1 : 0;
  u32 old_left = tty->receive_room;
  tty->receive_room = static_cast<u32>(left);
  if (left && !old_left) {
    if (!tty->port) return;
    if (!tty->port->itty) {
      if (__ratelimit(&itty_warning_rs)) printk(KERN_WARNING "scheduling with invalid itty\n");
      return;
    }
    schedule_work(&tty->port->buf.work);
  }
}

void put_tty_queue_nolock(u8 c, n_tty_data* ldata) {
  if (ldata->read_cnt < N_TTY_BUF_SIZE) {
    ldata->read_buf[ldata->read_head] = c;
    ldata->read_head = (ldata->read_head + 1) & static_cast<int>(N_TTY_BUF_MASK);
    ldata->read_cnt++;
  }
}

void put_tty_queue(u8 c, n_tty_data* ldata) {
  u32 flags = spin_lock_irqsave(&ldata->read_lock);
  put_tty_queue_nolock(c, ldata);
  spin_unlock_irqrestore(&ldata->read_lock, flags);
}

void reset_buffer_flags(tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  u32 flags = spin_lock_irqsave(&ldata->read_lock);
  ldata->read_head = ldata->read_tail = ldata->read_cnt = 0;
  spin_unlock_irqrestore(&ldata->read_lock, flags);
  mutex_lock(&ldata->echo_lock);
  ldata->echo_pos = ldata->echo_cnt = 0;
  ldata->echo_overrun = 0;
  mutex_unlock(&ldata->echo_lock);
  ldata->canon_head = 0;
  ldata->canon_data = 0;
  ldata->erasing = 0;
  memset(ldata->read_flags, 0, sizeof(ldata->read_flags));
  n_tty_set_room(tty);
}

void kill_readers_of_line(tty_struct* tty) { tty_wake_up_poll(&tty->read_wait, TTY_POLLIN); }

void n_tty_flush_buffer(tty_struct* tty) {
  if (!tty->disc_data) return;
  reset_buffer_flags(tty);
  if (!tty->link) return;
  if (tty->link->packet) {
    u32 flags = spin_lock_irqsave(&tty->ctrl_lock);
    tty->packet_status |= TIOCPKT_FLUSHREAD;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    kill_readers_of_line(tty->link);
  }
}

ssize_t n_tty_chars_in_buffer(tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  u32 flags = spin_lock_irqsave(&ldata->read_lock);
  ssize_t n = 0;
  if (!ldata->icanon) {
    n = ldata->read_cnt;
  } else if (ldata->canon_data) {
    n = static_cast<int>(ldata->canon_head) > ldata->read_tail
            ? static_cast<int>(ldata->canon_head) - ldata->read_tail
            : static_cast<int>(ldata->canon_head) + (N_TTY_BUF_SIZE - ldata->read_tail);
  }
  spin_unlock_irqrestore(&ldata->read_lock, flags);
  return n;
}

void check_unthrottle(tty_struct* tty) {
  if (tty->count) tty_unthrottle(tty);
}

void send_sig_to_fg(tty_struct* tty, int sig) {
  pid* pgrp = tty_get_pgrp(tty);
  if (pgrp) {
    kill_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
  }
}

// Readers and signal-driven subscribers learn that input arrived.
void wake_readers(tty_struct* tty) {
  kill_fasync(&tty->fasync, SIGIO, __SI_POLL | POLL_IN);
  if (waitqueue_active(&tty->read_wait)) wake_up_interruptible(&tty->read_wait);
}

void bell(tty_struct* tty) {
  if (L_FLAG(tty, ECHO)) {
    echo_char_raw('\a', n_tty_ldata(tty));
    process_echoes(tty);
  }
}

void finish_erasing(n_tty_data* ldata) {
  if (ldata->erasing) {
    echo_char_raw('/', ldata);
    ldata->erasing = 0;
  }
}

// ---- The eraser --------------------------------------------------------------------------

void eraser(u8 c, tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  enum { ERASE, WERASE, KILL } kind;
  if (static_cast<u32>(ldata->read_head) == ldata->canon_head) return;
  if (c == CC(tty, VERASE))
    kind = ERASE;
  else if (c == CC(tty, VWERASE))
    kind = WERASE;
  else
    kind = KILL;
  auto drop_line = [&] {
    u32 flags = spin_lock_irqsave(&ldata->read_lock);
    ldata->read_cnt -= (ldata->read_head - static_cast<int>(ldata->canon_head)) & static_cast<int>(N_TTY_BUF_MASK);
    ldata->read_head = static_cast<int>(ldata->canon_head);
    spin_unlock_irqrestore(&ldata->read_lock, flags);
  };
  if (kind == KILL) {
    if (!L_FLAG(tty, ECHO)) {
      drop_line();
      return;
    }
    if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
      drop_line();
      finish_erasing(ldata);
      echo_char(c, tty);
      if (L_FLAG(tty, ECHOK)) echo_char_raw('\n', ldata);
      return;
    }
  }
  bool seen_alnums = false;
  while (static_cast<u32>(ldata->read_head) != ldata->canon_head) {
    int head = ldata->read_head;
    u8 ch;
    // Step back over one character (a UTF-8 character with its continuation bytes).
    do {
      head = (head - 1) & static_cast<int>(N_TTY_BUF_MASK);
      ch = ldata->read_buf[head];
    } while ((ch & 0xc0) == 0x80 && I_FLAG(tty, IUTF8) && static_cast<u32>(head) != ldata->canon_head);
    if (I_FLAG(tty, IUTF8) && (ch & 0xc0) == 0x80) break;  // its start is not inside the line
    if (kind == WERASE) {
      if (isalnum(ch) || ch == '_') {
        seen_alnums = true;
      } else if (seen_alnums) {
        break;
      }
    }
    int cnt = (ldata->read_head - head) & static_cast<int>(N_TTY_BUF_MASK);
    u32 flags = spin_lock_irqsave(&ldata->read_lock);
    ldata->read_head = head;
    ldata->read_cnt -= cnt;
    spin_unlock_irqrestore(&ldata->read_lock, flags);
    if (L_FLAG(tty, ECHO)) {
      if (L_FLAG(tty, ECHOPRT)) {
        if (!ldata->erasing) {
          echo_char_raw('\\', ldata);
          ldata->erasing = 1;
        }
        echo_char(ch, tty);
        while (--cnt > 0) {
          head = (head + 1) & static_cast<int>(N_TTY_BUF_MASK);
          echo_char_raw(ldata->read_buf[head], ldata);
          echo_move_back_col(ldata);
        }
      } else if (kind == ERASE && !L_FLAG(tty, ECHOE)) {
        echo_char(CC(tty, VERASE), tty);
      } else if (ch == '\t') {
        u32 num_chars = 0;
        bool after_tab = false;
        u32 tail = static_cast<u32>(ldata->read_head);
        while (tail != ldata->canon_head) {
          tail = (tail - 1) & N_TTY_BUF_MASK;
          u8 t = ldata->read_buf[tail];
          if (t == '\t') {
            after_tab = true;
            break;
          } else if (iscntrl(t)) {
            if (L_FLAG(tty, ECHOCTL)) num_chars += 2;
          } else if (!(I_FLAG(tty, IUTF8) && (t & 0xc0) == 0x80)) {
            num_chars++;
          }
        }
        echo_erase_tab(num_chars, after_tab, ldata);
      } else {
        if (iscntrl(ch) && L_FLAG(tty, ECHOCTL)) {
          echo_char_raw('\b', ldata);
          echo_char_raw(' ', ldata);
          echo_char_raw('\b', ldata);
        }
        if (!iscntrl(ch) || L_FLAG(tty, ECHOCTL)) {
          echo_char_raw('\b', ldata);
          echo_char_raw(' ', ldata);
          echo_char_raw('\b', ldata);
        }
      }
    }
    if (kind == ERASE) break;
  }
  if (static_cast<u32>(ldata->read_head) == ldata->canon_head && L_FLAG(tty, ECHO)) finish_erasing(ldata);
}

// ---- Receiving ----------------------------------------------------------------------------

void isig(int sig, tty_struct* tty) { send_sig_to_fg(tty, sig); }

void n_tty_receive_break(tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  if (I_FLAG(tty, IGNBRK)) return;
  if (I_FLAG(tty, BRKINT)) {
    isig(SIGINT, tty);
    if (!L_FLAG(tty, NOFLSH)) {
      n_tty_flush_buffer(tty);
      tty_driver_flush_buffer(tty);
    }
    return;
  }
  if (I_FLAG(tty, PARMRK)) {
    put_tty_queue('\377', ldata);
    put_tty_queue('\0', ldata);
  }
  put_tty_queue('\0', ldata);
  wake_up_interruptible(&tty->read_wait);
}

void n_tty_receive_overrun(tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  ldata->num_overrun++;
  u32 now = jiffies;
  if (static_cast<s32>(now - (ldata->overrun_time + OVERRUN_REPORT_TICKS)) > 0 ||
      static_cast<s32>(ldata->overrun_time - now) > 0) {
    printk(KERN_WARNING "%s: %d input overrun(s)\n", tty->name, ldata->num_overrun);
    ldata->overrun_time = now;
    ldata->num_overrun = 0;
  }
}

void n_tty_receive_parity_error(tty_struct* tty, u8 c) {
  n_tty_data* ldata = n_tty_ldata(tty);
  if (I_FLAG(tty, IGNPAR)) return;
  if (I_FLAG(tty, PARMRK)) {
    put_tty_queue('\377', ldata);
    put_tty_queue('\0', ldata);
    put_tty_queue(c, ldata);
  } else if (I_FLAG(tty, INPCK)) {
    put_tty_queue('\0', ldata);
  } else {
    put_tty_queue(c, ldata);
  }
  wake_up_interruptible(&tty->read_wait);
}

// Stores a line end: marks the slot, queues c and completes the line.
void store_line_end(tty_struct* tty, u8 c) {
  n_tty_data* ldata = n_tty_ldata(tty);
  u32 flags = spin_lock_irqsave(&ldata->read_lock);
  set_map(ldata->read_flags, static_cast<u32>(ldata->read_head));
  put_tty_queue_nolock(c, ldata);
  ldata->canon_head = static_cast<u32>(ldata->read_head);
  ldata->canon_data++;
  spin_unlock_irqrestore(&ldata->read_lock, flags);
  wake_readers(tty);
}

void n_tty_receive_char(tty_struct* tty, u8 c) {
  n_tty_data* ldata = n_tty_ldata(tty);
  if (ldata->raw) {
    put_tty_queue(c, ldata);
    return;
  }
  if (I_FLAG(tty, ISTRIP)) c &= 0x7f;
  if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN)) c = tolower(c);
  if (L_FLAG(tty, EXTPROC)) {
    put_tty_queue(c, ldata);
    return;
  }
  if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY) && c != CC(tty, VSTART) &&
      c != CC(tty, VSTOP) && c != CC(tty, VINTR) && c != CC(tty, VQUIT) && c != CC(tty, VSUSP)) {
    start_tty(tty);
    process_echoes(tty);
  }
  if (tty->closing) {
    if (I_FLAG(tty, IXON)) {
      if (c == CC(tty, VSTART)) {
        start_tty(tty);
        process_echoes(tty);
      } else if (c == CC(tty, VSTOP)) {
        stop_tty(tty);
      }
    }
    return;
  }
  bool parmrk = false;
  if (!test_map(ldata->process_char_map, c) || ldata->lnext) {
    ldata->lnext = 0;
    parmrk = (c == 0xff && I_FLAG(tty, PARMRK));
    if (ldata->read_cnt >= N_TTY_BUF_SIZE - (parmrk ? 2 : 1)) {
      bell(tty);
      return;
    }
    if (L_FLAG(tty, ECHO)) {
      finish_erasing(ldata);
      if (static_cast<u32>(ldata->read_head) == ldata->canon_head) echo_set_canon_col(ldata);
      echo_char(c, tty);
      process_echoes(tty);
    }
    if (parmrk) put_tty_queue(c, ldata);
    put_tty_queue(c, ldata);
    return;
  }
  if (I_FLAG(tty, IXON)) {
    if (c == CC(tty, VSTART)) {
      start_tty(tty);
      process_echoes(tty);
      return;
    }
    if (c == CC(tty, VSTOP)) {
      stop_tty(tty);
      return;
    }
  }
  if (L_FLAG(tty, ISIG)) {
    int signal = 0;
    if (c == CC(tty, VINTR))
      signal = SIGINT;
    else if (c == CC(tty, VQUIT))
      signal = SIGQUIT;
    else if (c == CC(tty, VSUSP))
      signal = SIGTSTP;
    if (signal) {
      if (!L_FLAG(tty, NOFLSH)) {
        n_tty_flush_buffer(tty);
        tty_driver_flush_buffer(tty);
      }
      if (I_FLAG(tty, IXON)) start_tty(tty);
      if (L_FLAG(tty, ECHO)) {
        echo_char(c, tty);
        process_echoes(tty);
      }
      isig(signal, tty);
      return;
    }
  }
  if (c == '\r') {
    if (I_FLAG(tty, IGNCR)) return;
    if (I_FLAG(tty, ICRNL)) c = '\n';
  } else if (c == '\n' && I_FLAG(tty, INLCR)) {
    c = '\r';
  }
  if (ldata->icanon) {
    if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L_FLAG(tty, IEXTEN))) {
      eraser(c, tty);
      process_echoes(tty);
      return;
    }
    if (c == CC(tty, VLNEXT) && L_FLAG(tty, IEXTEN)) {
      ldata->lnext = 1;
      if (L_FLAG(tty, ECHO)) {
        finish_erasing(ldata);
        if (L_FLAG(tty, ECHOCTL)) {
          echo_char_raw('^', ldata);
          echo_char_raw('\b', ldata);
          process_echoes(tty);
        }
      }
      return;
    }
    if (c == CC(tty, VREPRINT) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
      u32 tail = ldata->canon_head;
      finish_erasing(ldata);
      echo_char(c, tty);
      echo_char_raw('\n', ldata);
      while (tail != static_cast<u32>(ldata->read_head)) {
        echo_char(ldata->read_buf[tail], tty);
        tail = (tail + 1) & N_TTY_BUF_MASK;
      }
      process_echoes(tty);
      return;
    }
    if (c == '\n') {
      if (ldata->read_cnt >= N_TTY_BUF_SIZE) {
        if (L_FLAG(tty, ECHO)) bell(tty);
        return;
      }
      if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
        echo_char_raw('\n', ldata);
        process_echoes(tty);
      }
      store_line_end(tty, c);
      return;
    }
    if (c == CC(tty, VEOF)) {
      if (ldata->read_cnt >= N_TTY_BUF_SIZE) return;
      if (ldata->canon_head != static_cast<u32>(ldata->read_head)) set_bit(TTY_PUSH, &tty->flags);
      store_line_end(tty, 0);  // the end-of-file mark, not returned to the reader
      return;
    }
    if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L_FLAG(tty, IEXTEN))) {
      parmrk = (c == 0xff && I_FLAG(tty, PARMRK));
      if (ldata->read_cnt >= N_TTY_BUF_SIZE - (parmrk ? 1 : 0)) {
        if (L_FLAG(tty, ECHO)) bell(tty);
        return;
      }
      if (L_FLAG(tty, ECHO)) {
        if (ldata->canon_head == static_cast<u32>(ldata->read_head)) echo_set_canon_col(ldata);
        echo_char(c, tty);
        process_echoes(tty);
      }
      if (parmrk) put_tty_queue(c, ldata);
      store_line_end(tty, c);
      return;
    }
  }
  parmrk = (c == 0xff && I_FLAG(tty, PARMRK));
  if (ldata->read_cnt >= N_TTY_BUF_SIZE - (parmrk ? 2 : 1)) {
    bell(tty);
    return;
  }
  if (L_FLAG(tty, ECHO)) {
    finish_erasing(ldata);
    if (c == '\n') {
      echo_char_raw('\n', ldata);
    } else {
      if (ldata->canon_head == static_cast<u32>(ldata->read_head)) echo_set_canon_col(ldata);
      echo_char(c, tty);
    }
    process_echoes(tty);
  }
  if (parmrk) put_tty_queue(c, ldata);
  put_tty_queue(c, ldata);
}

void n_tty_receive_buf(tty_struct* tty, const u8* cp, const u8* fp, int count) {
  n_tty_data* ldata = n_tty_ldata(tty);
  if (ldata->real_raw) {
    u32 flags = spin_lock_irqsave(&ldata->read_lock);
    for (int piece = 0; piece < 2; ++piece) {
      int i = N_TTY_BUF_SIZE - ldata->read_cnt;
      int to_end = N_TTY_BUF_SIZE - ldata->read_head;
      if (i > to_end) i = to_end;
      if (i > count) i = count;
      if (i <= 0) break;
      memcpy(ldata->read_buf + ldata->read_head, cp, static_cast<size_t>(i));
      ldata->read_head = (ldata->read_head + i) & static_cast<int>(N_TTY_BUF_MASK);
      ldata->read_cnt += i;
      cp += i;
      count -= i;
    }
    spin_unlock_irqrestore(&ldata->read_lock, flags);
  } else {
    for (int i = 0; i < count; ++i) {
      u8 flag = fp ? fp[i] : TTY_NORMAL;
      switch (flag) {
        case TTY_NORMAL:
          n_tty_receive_char(tty, cp[i]);
          break;
        case TTY_BREAK:
          n_tty_receive_break(tty);
          break;
        case TTY_PARITY:
        case TTY_FRAME:
          n_tty_receive_parity_error(tty, cp[i]);
          break;
        case TTY_OVERRUN:
          n_tty_receive_overrun(tty);
          break;
        default:
          printk(KERN_ERR "%s: unknown flag %d\n", tty->name, flag);
          break;
      }
    }
    if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
  }
  n_tty_set_room(tty);
  if ((!ldata->icanon && ldata->read_cnt >= tty->minimum_to_wake) || L_FLAG(tty, EXTPROC)) wake_readers(tty);
  if (tty->receive_room < TTY_THRESHOLD_THROTTLE) tty_throttle(tty);
}

// ---- Settings -----------------------------------------------------------------------------

void n_tty_set_termios(tty_struct* tty, ktermios* old) {
  n_tty_data* ldata = n_tty_ldata(tty);
  bool canon_change = !old || ((old->c_lflag ^ tty->termios.c_lflag) & ICANON);
  if (canon_change) {
    memset(ldata->read_flags, 0, sizeof(ldata->read_flags));
    ldata->canon_head = static_cast<u32>(ldata->read_tail);
    ldata->canon_data = 0;
    ldata->erasing = 0;
  }
  if (canon_change && !L_FLAG(tty, ICANON) && ldata->read_cnt) wake_up_interruptible(&tty->read_wait);
  ldata->icanon = L_FLAG(tty, ICANON) ? 1 : 0;
  if (tty_flag(tty, TTY_HW_COOK_IN)) {
    ldata->raw = 1;
    ldata->real_raw = 1;
    n_tty_set_room(tty);
    return;
  }
  if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) || I_FLAG(tty, INLCR) ||
      L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) || L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
    memset(ldata->process_char_map, 0, sizeof(ldata->process_char_map));
    if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL)) set_map(ldata->process_char_map, '\r');
    if (I_FLAG(tty, INLCR)) set_map(ldata->process_char_map, '\n');
    if (L_FLAG(tty, ICANON)) {
      set_map(ldata->process_char_map, CC(tty, VERASE));
      set_map(ldata->process_char_map, CC(tty, VKILL));
      set_map(ldata->process_char_map, CC(tty, VEOF));
      set_map(ldata->process_char_map, '\n');
      set_map(ldata->process_char_map, CC(tty, VEOL));
      if (L_FLAG(tty, IEXTEN)) {
        set_map(ldata->process_char_map, CC(tty, VWERASE));
        set_map(ldata->process_char_map, CC(tty, VLNEXT));
        set_map(ldata->process_char_map, CC(tty, VEOL2));
        if (L_FLAG(tty, ECHO)) set_map(ldata->process_char_map, CC(tty, VREPRINT));
      }
    }
    if (I_FLAG(tty, IXON)) {
      set_map(ldata->process_char_map, CC(tty, VSTART));
      set_map(ldata->process_char_map, CC(tty, VSTOP));
    }
    if (L_FLAG(tty, ISIG)) {
      set_map(ldata->process_char_map, CC(tty, VINTR));
      set_map(ldata->process_char_map, CC(tty, VQUIT));
      set_map(ldata->process_char_map, CC(tty, VSUSP));
    }
    clear_map(ldata->process_char_map, 0);
    ldata->raw = 0;
    ldata->real_raw = 0;
  } else {
    ldata->raw = 1;
    bool breaks_plain = I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK));
    bool parity_plain = I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK);
    ldata->real_raw = breaks_plain && parity_plain && (tty->driver->flags & TTY_DRIVER_REAL_RAW) ? 1 : 0;
  }
  n_tty_set_room(tty);
  if (old && !I_FLAG(tty, IXON) && (old->c_iflag & IXON) && !tty->flow_stopped) start_tty(tty);
  wake_up_interruptible(&tty->write_wait);
  wake_up_interruptible(&tty->read_wait);
}

// ---- Open and close -----------------------------------------------------------------------

void n_tty_close(tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  // A binding whose open failed has no state to free.
  if (!ldata) return;
  n_tty_flush_buffer(tty);
  kfree(ldata->read_buf);
  kfree(ldata->echo_buf);
  kfree(ldata);
  tty->disc_data = nullptr;
}

int n_tty_open(tty_struct* tty) {
  auto* ldata = static_cast<n_tty_data*>(kzalloc(sizeof(n_tty_data), GFP_KERNEL));
  if (!ldata) return -ENOMEM;
  ldata->overrun_time = jiffies;
  mutex_init(&ldata->atomic_read_lock);
  mutex_init(&ldata->output_lock);
  mutex_init(&ldata->echo_lock);
  spin_lock_init(&ldata->read_lock);
  ldata->read_buf = static_cast<u8*>(kzalloc(N_TTY_BUF_SIZE, GFP_KERNEL));
  ldata->echo_buf = static_cast<u8*>(kzalloc(N_TTY_BUF_SIZE, GFP_KERNEL));
  if (!ldata->read_buf || !ldata->echo_buf) {
    kfree(ldata->read_buf);
    kfree(ldata->echo_buf);
    kfree(ldata);
    return -ENOMEM;
  }
  tty->disc_data = ldata;
  reset_buffer_flags(tty);
  tty_unthrottle(tty);
  ldata->column = 0;
  n_tty_set_termios(tty, nullptr);
  tty->closing = 0;
  tty->minimum_to_wake = 1;
  return 0;
}

// ---- Reading ------------------------------------------------------------------------------

bool input_available_p(tty_struct* tty, int amt) {
  n_tty_data* ldata = n_tty_ldata(tty);
  tty_flush_to_ldisc(tty);
  if (ldata->icanon && !L_FLAG(tty, EXTPROC)) return ldata->canon_data != 0;
  return ldata->read_cnt >= (amt ? amt : 1);
}

// Copies from the read buffer in at most two pieces; 0 or -EFAULT.
int copy_from_read_buf(tty_struct* tty, u32* b, size_t* nr) {
  n_tty_data* ldata = n_tty_ldata(tty);
  int retval = 0;
  u32 flags = spin_lock_irqsave(&ldata->read_lock);
  size_t n = static_cast<size_t>(ldata->read_cnt);
  size_t to_end = static_cast<size_t>(N_TTY_BUF_SIZE - ldata->read_tail);
  if (n > to_end) n = to_end;
  if (n > *nr) n = *nr;
  spin_unlock_irqrestore(&ldata->read_lock, flags);
  if (n) {
    const u8* from = ldata->read_buf + ldata->read_tail;
    u32 uncopied = copy_to_user(*b, from, static_cast<u32>(n));
    n -= uncopied;
    bool is_eof = n == 1 && *from == CC(tty, VEOF);
    flags = spin_lock_irqsave(&ldata->read_lock);
    ldata->read_tail = (ldata->read_tail + static_cast<int>(n)) & static_cast<int>(N_TTY_BUF_MASK);
    ldata->read_cnt -= static_cast<int>(n);
    // An end of file that empties the buffer reads as nothing in EXTPROC canonical mode.
    if (L_FLAG(tty, EXTPROC) && ldata->icanon && is_eof && !ldata->read_cnt) n = 0;
    spin_unlock_irqrestore(&ldata->read_lock, flags);
    *b += static_cast<u32>(n);
    *nr -= n;
    if (uncopied) retval = -EFAULT;
  }
  return retval;
}

// Job control for readers: background readers are stopped with SIGTTIN.
int job_control(tty_struct* tty, file* filp) {
  if (filp->f_op->write == redirected_tty_write) return 0;
  task_struct* cur = get_current();
  if (cur->signal->tty != tty) return 0;
  if (!tty->pgrp) {
    printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
    return 0;
  }
  if (task_pgrp(cur) == tty->pgrp) return 0;
  if (is_ignored(SIGTTIN)) return -EIO;
  read_lock(&tasklist_lock);
  bool orphaned = is_current_pgrp_orphaned();
  read_unlock(&tasklist_lock);
  if (orphaned) return -EIO;
  kill_pgrp(task_pgrp(cur), SIGTTIN, 1);
  set_ti_thread_flag(task_thread_info(cur), TIF_SIGPENDING);
  return -ERESTARTSYS;
}

ssize_t n_tty_read(tty_struct* tty, file* filp, u32 buf, size_t nr) {
  n_tty_data* ldata = n_tty_ldata(tty);
  u32 b = buf;
  ssize_t retval;
  for (;;) {
    retval = 0;
    int c = job_control(tty, filp);
    if (c < 0) return c;
    int minimum = 0;
    s32 time = 0;
    s32 timeout = MAX_SCHEDULE_TIMEOUT;
    if (!ldata->icanon) {
      time = static_cast<s32>(HZ / 10) * CC(tty, VTIME);
      minimum = CC(tty, VMIN);
      if (minimum) {
        if (time)
          tty->minimum_to_wake = 1;
        else if (!waitqueue_active(&tty->read_wait) || tty->minimum_to_wake > minimum)
          tty->minimum_to_wake = static_cast<u16>(minimum);
      } else {
        timeout = time;
        time = 0;
        tty->minimum_to_wake = 1;
        minimum = 1;
      }
    }
    if (filp->f_flags & O_NONBLOCK) {
      if (!mutex_trylock(&ldata->atomic_read_lock)) return -EAGAIN;
    } else if (mutex_lock_interruptible(&ldata->atomic_read_lock)) {
      return -ERESTARTSYS;
    }
    bool packet = tty->packet;
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    add_wait_queue(&tty->read_wait, &wait);
    while (nr) {
      if (packet && tty->link->packet_status) {
        if (b != buf) break;
        u32 flags = spin_lock_irqsave(&tty->link->ctrl_lock);
        u8 cs = tty->link->packet_status;
        tty->link->packet_status = 0;
        spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
        if (put_user(cs, b)) {
          retval = -EFAULT;
          break;
        }
        ++b;
        --nr;
        break;
      }
      set_current_state(TASK_INTERRUPTIBLE);
      int needed = minimum - static_cast<int>(b - buf);
      if (needed < tty->minimum_to_wake && needed >= 1) tty->minimum_to_wake = static_cast<u16>(needed);
      if (!input_available_p(tty, 0)) {
        if (tty_flag(tty, TTY_OTHER_CLOSED)) {
          retval = -EIO;
          break;
        }
        if (tty_hung_up_p(filp)) break;
        if (!timeout) break;
        if (filp->f_flags & O_NONBLOCK) {
          retval = -EAGAIN;
          break;
        }
        if (signal_pending(get_current())) {
          retval = -ERESTARTSYS;
          break;
        }
        n_tty_set_room(tty);
        timeout = schedule_timeout(timeout);
        continue;
      }
      __set_current_state(TASK_RUNNING);
      if (packet && b == buf) {
        if (put_user(static_cast<u8>(TIOCPKT_DATA), b)) {
          retval = -EFAULT;
          break;
        }
        ++b;
        --nr;
      }
      if (ldata->icanon && !L_FLAG(tty, EXTPROC)) {
        while (nr && ldata->read_cnt) {
          u32 flags = spin_lock_irqsave(&ldata->read_lock);
          int eol = test_map(ldata->read_flags, static_cast<u32>(ldata->read_tail));
          u8 ch = ldata->read_buf[ldata->read_tail];
          if (eol) clear_map(ldata->read_flags, static_cast<u32>(ldata->read_tail));
          ldata->read_tail = (ldata->read_tail + 1) & static_cast<int>(N_TTY_BUF_MASK);
          ldata->read_cnt--;
          if (eol && --ldata->canon_data < 0) ldata->canon_data = 0;
          spin_unlock_irqrestore(&ldata->read_lock, flags);
          if (!eol || ch != 0) {
            if (put_user(ch, b)) {
              retval = -EFAULT;
              break;
            }
            ++b;
            --nr;
          }
          if (eol) break;
        }
        if (retval) break;
      } else {
        int uncopied = copy_from_read_buf(tty, &b, &nr);
        uncopied += copy_from_read_buf(tty, &b, &nr);
        if (uncopied) {
          retval = -EFAULT;
          break;
        }
      }
      if (n_tty_chars_in_buffer(tty) <= TTY_THRESHOLD_UNTHROTTLE) {
        n_tty_set_room(tty);
        check_unthrottle(tty);
      }
      if (static_cast<int>(b - buf) >= minimum) break;
      if (time) timeout = time;
    }
    mutex_unlock(&ldata->atomic_read_lock);
    remove_wait_queue(&tty->read_wait, &wait);
    __set_current_state(TASK_RUNNING);
    if (!waitqueue_active(&tty->read_wait)) tty->minimum_to_wake = static_cast<u16>(minimum);
    size_t size = b - buf;
    if (size) {
      retval = static_cast<ssize_t>(size);
      if (nr) clear_bit(TTY_PUSH, &tty->flags);
    } else if (test_and_clear_bit(TTY_PUSH, &tty->flags)) {
      continue;  // an end of file after a non-empty line: read again
    }
    n_tty_set_room(tty);
    return retval;
  }
}

// ---- Poll and ioctls -----------------------------------------------------------------------

u32 n_tty_poll(tty_struct* tty, file* filp, poll_table* wait) {
  u32 mask = 0;
  poll_wait(filp, &tty->read_wait, wait);
  poll_wait(filp, &tty->write_wait, wait);
  if (input_available_p(tty, !CC(tty, VTIME) ? CC(tty, VMIN) : 1)) mask |= TTY_POLLIN | TTY_POLLRDNORM;
  if (tty->packet && tty->link->packet_status) mask |= TTY_POLLPRI | TTY_POLLIN | TTY_POLLRDNORM;
  if (tty_flag(tty, TTY_OTHER_CLOSED)) mask |= TTY_POLLHUP;
  if (tty_hung_up_p(filp)) mask |= TTY_POLLHUP;
  if (!(mask & (TTY_POLLHUP | TTY_POLLIN | TTY_POLLRDNORM))) {
    if (CC(tty, VMIN) > 0 && !CC(tty, VTIME))
      tty->minimum_to_wake = CC(tty, VMIN);
    else
      tty->minimum_to_wake = 1;
  }
  if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < 256 &&
      tty_write_room(tty) > 0)
    mask |= TTY_POLLOUT;
  return mask;
}

// Bytes of complete lines, without their end-of-file marks.
int inq_canon(n_tty_data* ldata) {
  if (!ldata->canon_data) return 0;
  int head = static_cast<int>(ldata->canon_head);
  int tail = ldata->read_tail;
  int nr = (head - tail) & static_cast<int>(N_TTY_BUF_MASK);
  while (head != tail) {
    if (test_map(ldata->read_flags, static_cast<u32>(tail)) && ldata->read_buf[tail] == 0) nr--;
    tail = (tail + 1) & static_cast<int>(N_TTY_BUF_MASK);
  }
  return nr;
}

int n_tty_ioctl(tty_struct* tty, file* filp, u32 cmd, u32 arg) {
  n_tty_data* ldata = n_tty_ldata(tty);
  switch (cmd) {
    case TIOCOUTQ:
      return put_user(static_cast<s32>(tty_chars_in_buffer(tty)), arg) ? -EFAULT : 0;
    case TIOCINQ: {
      s32 retval = ldata->read_cnt;
      if (L_FLAG(tty, ICANON)) retval = inq_canon(ldata);
      return put_user(retval, arg) ? -EFAULT : 0;
    }
  }
  return n_tty_ioctl_helper(tty, filp, cmd, arg);
}

}  // namespace

tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = 0,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .chars_in_buffer = n_tty_chars_in_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .owner = nullptr,
    .refcount = 0,
};

void n_tty_inherit_ops(tty_ldisc_ops* ops) {
  *ops = tty_ldisc_N_TTY;
  ops->owner = nullptr;
  ops->refcount = ops->flags = 0;
}

}  // namespace zelvo
