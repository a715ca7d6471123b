// N_TTY output: the translation of written bytes under OPOST with the
// column tracking it needs, write() with its blocking, and the echo buffer
// through which input processing produces its echo without ever waiting
// for the driver.
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>

#include "n_tty.h"
#include "tty_internal.h"

namespace zelvo {

namespace {

bool is_utf8_continuation(u8 c) { return (c & 0xc0) == 0x80; }
bool is_continuation(u8 c, tty_struct* tty) { return I_FLAG(tty, IUTF8) && is_utf8_continuation(c); }

// One byte through the translation with space output positions; the
// positions used, or -1 when it does not fit. output_lock is held.
int do_output_char(u8 c, tty_struct* tty, int space) {
  n_tty_data* ldata = n_tty_ldata(tty);
  if (!space) return -1;
  switch (c) {
    case '\n':
      if (O_FLAG(tty, ONLRET)) ldata->column = 0;
      if (O_FLAG(tty, ONLCR)) {
        if (space < 2) return -1;
        ldata->canon_column = ldata->column = 0;
        tty->ops->write(tty, reinterpret_cast<const u8*>("\r\n"), 2);
        return 2;
      }
      ldata->canon_column = ldata->column;
      break;
    case '\r':
      if (O_FLAG(tty, ONOCR) && ldata->column == 0) return 0;
      if (O_FLAG(tty, OCRNL)) {
        c = '\n';
        if (O_FLAG(tty, ONLRET)) ldata->canon_column = ldata->column = 0;
        break;
      }
      ldata->canon_column = ldata->column = 0;
      break;
    case '\t': {
      int spaces = 8 - static_cast<int>(ldata->column & 7);
      if ((tty->termios.c_oflag & TABDLY) == XTABS) {
        if (space < spaces) return -1;
        ldata->column += static_cast<u32>(spaces);
        tty->ops->write(tty, reinterpret_cast<const u8*>("        "), spaces);
        return spaces;
      }
      ldata->column += static_cast<u32>(spaces);
      break;
    }
    case '\b':
      if (ldata->column > 0) ldata->column--;
      break;
    default:
      if (!iscntrl(c)) {
        if (O_FLAG(tty, OLCUC)) c = static_cast<u8>(toupper(c));
        if (!is_continuation(c, tty)) ldata->column++;
      }
      break;
  }
  tty_put_char(tty, c);
  return 1;
}

// Writes the run of bytes that needs no translation with one driver write.
ssize_t process_output_block(tty_struct* tty, const u8* buf, u32 nr) {
  n_tty_data* ldata = n_tty_ldata(tty);
  mutex_lock(&ldata->output_lock);
  int space = tty_write_room(tty);
  if (space <= 0) {
    mutex_unlock(&ldata->output_lock);
    return space;
  }
  if (nr > static_cast<u32>(space)) nr = static_cast<u32>(space);
  u32 i;
  for (i = 0; i < nr; ++i) {
    u8 c = buf[i];
    switch (c) {
      case '\n':
        if (O_FLAG(tty, ONLRET)) ldata->column = 0;
        if (O_FLAG(tty, ONLCR)) goto break_out;
        ldata->canon_column = ldata->column;
        break;
      case '\r':
        if (O_FLAG(tty, ONOCR) && ldata->column == 0) goto break_out;
        if (O_FLAG(tty, OCRNL)) goto break_out;
        ldata->canon_column = ldata->column = 0;
        break;
      case '\t':
        goto break_out;
      case '\b':
        if (ldata->column > 0) ldata->column--;
        break;
      default:
        if (!iscntrl(c)) {
          if (O_FLAG(tty, OLCUC)) goto break_out;
          if (!is_continuation(c, tty)) ldata->column++;
        }
        break;
    }
  }
break_out:
  int written = tty->ops->write(tty, buf, static_cast<int>(i));
  mutex_unlock(&ldata->output_lock);
  return written;
}

// Queues one echo byte; echo_lock is held. A full buffer loses its oldest
// whole item.
void add_echo_byte(u8 c, n_tty_data* ldata) {
  if (ldata->echo_cnt == N_TTY_BUF_SIZE) {
    u32 new_byte_pos = ldata->echo_pos;
    if (ldata->echo_buf[ldata->echo_pos] == ECHO_OP_START) {
      if (ldata->echo_buf[(ldata->echo_pos + 1) & N_TTY_BUF_MASK] == ECHO_OP_ERASE_TAB) {
        ldata->echo_pos += 3;
        ldata->echo_cnt -= 2;
      } else {
        ldata->echo_pos += 2;
        ldata->echo_cnt -= 1;
      }
    } else {
      ldata->echo_pos++;
    }
    ldata->echo_pos &= N_TTY_BUF_MASK;
    ldata->echo_overrun = 1;
    // The old position is now the queue's end.
    ldata->echo_buf[new_byte_pos] = c;
  } else {
    ldata->echo_buf[(ldata->echo_pos + ldata->echo_cnt) & N_TTY_BUF_MASK] = c;
    ldata->echo_cnt++;
  }
}

}  // namespace

int process_output(u8 c, tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  mutex_lock(&ldata->output_lock);
  int space = tty_write_room(tty);
  int retval = do_output_char(c, tty, space);
  mutex_unlock(&ldata->output_lock);
  return retval < 0 ? -1 : 0;
}

void echo_move_back_col(n_tty_data* ldata) {
  mutex_lock(&ldata->echo_lock);
  add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
  mutex_unlock(&ldata->echo_lock);
}

void echo_set_canon_col(n_tty_data* ldata) {
  mutex_lock(&ldata->echo_lock);
  add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
  mutex_unlock(&ldata->echo_lock);
}

void echo_erase_tab(u32 num_chars, bool after_tab, n_tty_data* ldata) {
  mutex_lock(&ldata->echo_lock);
  add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
  num_chars &= 7;
  if (after_tab) num_chars |= 0x80;
  add_echo_byte(static_cast<u8>(num_chars), ldata);
  mutex_unlock(&ldata->echo_lock);
}

void echo_char_raw(u8 c, n_tty_data* ldata) {
  mutex_lock(&ldata->echo_lock);
  if (c == ECHO_OP_START) add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(c, ldata);
  mutex_unlock(&ldata->echo_lock);
}

void echo_char(u8 c, tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  mutex_lock(&ldata->echo_lock);
  if (c == ECHO_OP_START) {
    add_echo_byte(ECHO_OP_START, ldata);
  } else if (L_FLAG(tty, ECHOCTL) && iscntrl(c) && c != '\t') {
    add_echo_byte(ECHO_OP_START, ldata);
  }
  add_echo_byte(c, ldata);
  mutex_unlock(&ldata->echo_lock);
}

void process_echoes(tty_struct* tty) {
  n_tty_data* ldata = n_tty_ldata(tty);
  if (!ldata->echo_cnt) return;
  mutex_lock(&ldata->output_lock);
  mutex_lock(&ldata->echo_lock);
  int space = tty_write_room(tty);
  u8* buf_end = ldata->echo_buf + N_TTY_BUF_SIZE;
  u8* cp = ldata->echo_buf + ldata->echo_pos;
  u32 nr = ldata->echo_cnt;
  auto at = [&](u32 off) { return *(cp + off < buf_end ? cp + off : cp + off - N_TTY_BUF_SIZE); };
  while (nr > 0) {
    u8 c = *cp;
    if (c == ECHO_OP_START) {
      u8 op = at(1);
      bool no_space_left = false;
      switch (op) {
        case ECHO_OP_ERASE_TAB: {
          u32 num_chars = at(2);
          u32 num_bs;
          if (!(num_chars & 0x80)) num_chars += ldata->canon_column;
          num_bs = 8 - (num_chars & 7);
          if (num_bs > static_cast<u32>(space)) {
            no_space_left = true;
            break;
          }
          space -= static_cast<int>(num_bs);
          while (num_bs--) {
            tty_put_char(tty, '\b');
            if (ldata->column > 0) ldata->column--;
          }
          cp += 3;
          nr -= 3;
          break;
        }
        case ECHO_OP_SET_CANON_COL:
          ldata->canon_column = ldata->column;
          cp += 2;
          nr -= 2;
          break;
        case ECHO_OP_MOVE_BACK_COL:
          if (ldata->column > 0) ldata->column--;
          cp += 2;
          nr -= 2;
          break;
        case ECHO_OP_START:
          if (space < 1) {
            no_space_left = true;
            break;
          }
          tty_put_char(tty, ECHO_OP_START);
          ldata->column++;
          space--;
          cp += 2;
          nr -= 2;
          break;
        default:
          if (space < 2) {
            no_space_left = true;
            break;
          }
          tty_put_char(tty, '^');
          tty_put_char(tty, op ^ 0100);
          ldata->column += 2;
          space -= 2;
          cp += 2;
          nr -= 2;
      }
      if (no_space_left) break;
    } else {
      if (O_FLAG(tty, OPOST) && !tty_flag(tty, TTY_HW_COOK_OUT)) {
        int retval = do_output_char(c, tty, space);
        if (retval < 0) break;
        space -= retval;
      } else {
        if (!space) break;
        tty_put_char(tty, c);
        space -= 1;
      }
      cp += 1;
      nr -= 1;
    }
    if (cp >= buf_end) cp -= N_TTY_BUF_SIZE;
  }
  if (nr == 0) {
    ldata->echo_pos = 0;
    ldata->echo_cnt = 0;
    ldata->echo_overrun = 0;
  } else {
    u32 num_processed = ldata->echo_cnt - nr;
    ldata->echo_pos = (ldata->echo_pos + num_processed) & N_TTY_BUF_MASK;
    ldata->echo_cnt = nr;
    if (num_processed > 0) ldata->echo_overrun = 0;
  }
  mutex_unlock(&ldata->echo_lock);
  mutex_unlock(&ldata->output_lock);
  if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
}

ssize_t n_tty_write(tty_struct* tty, file* filp, const u8* buf, size_t nr) {
  const u8* b = buf;
  ssize_t retval = 0;
  if (L_FLAG(tty, TOSTOP) && filp->f_op->write != redirected_tty_write) {
    retval = tty_check_change(tty);
    if (retval) return retval;
  }
  process_echoes(tty);
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  add_wait_queue(&tty->write_wait, &wait);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(get_current())) {
      retval = -ERESTARTSYS;
      break;
    }
    if (tty_hung_up_p(filp) || (tty->link && !tty->link->count)) {
      retval = -EIO;
      break;
    }
    if (O_FLAG(tty, OPOST) && !tty_flag(tty, TTY_HW_COOK_OUT)) {
      while (nr > 0) {
        ssize_t num = process_output_block(tty, b, static_cast<u32>(nr));
        if (num < 0) {
          if (num == -EAGAIN) break;
          retval = num;
          goto break_out;
        }
        b += num;
        nr -= static_cast<size_t>(num);
        if (nr == 0) break;
        if (process_output(*b, tty) < 0) break;
        b++;
        nr--;
      }
      if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
    } else {
      while (nr > 0) {
        int c = tty->ops->write(tty, b, static_cast<int>(nr));
        if (c < 0) {
          retval = c;
          goto break_out;
        }
        if (!c) break;
        b += c;
        nr -= static_cast<size_t>(c);
      }
    }
    if (!nr) break;
    if (filp->f_flags & O_NONBLOCK) {
      retval = -EAGAIN;
      break;
    }
    schedule();
  }
break_out:
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&tty->write_wait, &wait);
  // Asynchronous writers want to hear when the rest can go.
  if (tty->fasync && nr) set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  return (b - buf) ? b - buf : retval;
}

void n_tty_write_wakeup(tty_struct* tty) {
  if (tty->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags))
    kill_fasync(&tty->fasync, SIGIO, __SI_POLL | POLL_OUT);
}

}  // namespace zelvo
