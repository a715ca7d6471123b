// The console selection: a mouse program marks text on the foreground
// console by character, word or line, sees it inverted, and pastes it as
// typed input into a tty. One selection exists for the whole system.
#include <asm/uaccess.h>
#include <zelvo/console.h>
#include <zelvo/consolemap.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/selection.h>
#include <zelvo/slab.h>
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/wait.h>

#include "vt_internal.h"

namespace zelvo {

vc_data* sel_cons;
int sel_start = -1, sel_end;

namespace {

int use_unicode;
u8* sel_buffer;
int sel_buffer_lth;

u32 inwordLut[8] = {0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
                    0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF};

bool inword(u16 c) { return c > 0xff || (inwordLut[c >> 5] >> (c & 31)) & 1; }
bool isspace_sel(u16 c) { return c == ' '; }
bool atedge(int p, int size_row) { return !(p % size_row) || !((p + 2) % size_row); }

void highlight(int s, int e) { invert_screen(sel_cons, s, e - s + 2, 1); }
void highlight_pointer(int where) { complement_pos(sel_cons, where); }

int store_utf8(u16 c, u8* p) {
  if (c < 0x80) {
    p[0] = static_cast<u8>(c);
    return 1;
  }
  if (c < 0x800) {
    p[0] = static_cast<u8>(0xc0 | (c >> 6));
    p[1] = static_cast<u8>(0x80 | (c & 0x3f));
    return 2;
  }
  p[0] = static_cast<u8>(0xe0 | (c >> 12));
  p[1] = static_cast<u8>(0x80 | ((c >> 6) & 0x3f));
  p[2] = static_cast<u8>(0x80 | (c & 0x3f));
  return 3;
}

int limit(int v, int l) { return v < 0 ? 0 : v > l ? l : v; }

}  // namespace

u16 sel_pos(int n) { return inverse_translate(sel_cons, screen_glyph(sel_cons, n), use_unicode); }

int vc_is_sel(vc_data* vc) { return vc == sel_cons; }

void clear_selection() {
  if (!sel_cons) return;
  highlight_pointer(-1);
  if (sel_start != -1) {
    highlight(sel_start, sel_end);
    sel_start = -1;
  }
}

int sel_loadlut(u32 arg) { return copy_from_user(inwordLut, arg + 4, 32) ? -EFAULT : 0; }

int set_selection(u32 arg, tty_struct* tty) {
  vc_data* vc = vc_cons[fg_console].d;
  if (!vc) return -EINVAL;
  poke_blanked_console();
  u16 rec[5];
  if (copy_from_user(rec, arg, sizeof rec)) return -EFAULT;
  u16 xs = static_cast<u16>(rec[0] - 1), ys = static_cast<u16>(rec[1] - 1);
  u16 xe = static_cast<u16>(rec[2] - 1), ye = static_cast<u16>(rec[3] - 1);
  s16 sel_mode = static_cast<s16>(rec[4]);
  int cols = static_cast<int>(vc->vc_cols), rows = static_cast<int>(vc->vc_rows);
  int size_row = static_cast<int>(vc->vc_size_row);
  xs = static_cast<u16>(limit(xs, cols - 1));
  ys = static_cast<u16>(limit(ys, rows - 1));
  xe = static_cast<u16>(limit(xe, cols - 1));
  ye = static_cast<u16>(limit(ye, rows - 1));
  int ps = ys * size_row + (xs << 1);
  int pe = ye * size_row + (xe << 1);

  if (sel_mode == 4) {
    clear_selection();
    return 0;
  }
  if (mouse_reporting() && (sel_mode & 16)) {
    mouse_report(tty, sel_mode & 15, xs, ys);
    return 0;
  }
  if (ps > pe) {
    int tmp = ps;
    ps = pe;
    pe = tmp;
  }
  if (sel_cons != vc) {
    clear_selection();
    sel_cons = vc;
  }
  use_unicode = vt_do_kdgkbmode(fg_console) == 3;

  int new_sel_start, new_sel_end;
  switch (sel_mode) {
    case 0:
      new_sel_start = ps;
      new_sel_end = pe;
      break;
    case 1: {
      bool spc = isspace_sel(sel_pos(ps));
      for (new_sel_start = ps;; ps -= 2) {
        if ((spc && !isspace_sel(sel_pos(ps))) || (!spc && !inword(sel_pos(ps)))) break;
        new_sel_start = ps;
        if (!(ps % size_row)) break;
      }
      spc = isspace_sel(sel_pos(pe));
      for (new_sel_end = pe;; pe += 2) {
        if ((spc && !isspace_sel(sel_pos(pe))) || (!spc && !inword(sel_pos(pe)))) break;
        new_sel_end = pe;
        if (!((pe + 2) % size_row)) break;
      }
      break;
    }
    case 2:
      new_sel_start = ps - ps % size_row;
      new_sel_end = pe + size_row - pe % size_row - 2;
      break;
    case 3:
      highlight_pointer(pe);
      return 0;
    default:
      return -EINVAL;
  }
  highlight_pointer(-1);

  // A selection ending in blank space reaches to the end of its row.
  if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) && isspace_sel(sel_pos(new_sel_end))) {
    for (pe = new_sel_end + 2;; pe += 2)
      if (!isspace_sel(sel_pos(pe)) || atedge(pe, size_row)) break;
    if (isspace_sel(sel_pos(pe))) new_sel_end = pe;
  }
  if (sel_start == -1) {
    highlight(new_sel_start, new_sel_end);
  } else if (new_sel_start == sel_start) {
    if (new_sel_end == sel_end) return 0;
    if (new_sel_end > sel_end)
      highlight(sel_end + 2, new_sel_end);
    else
      highlight(new_sel_end + 2, sel_end);
  } else if (new_sel_end == sel_end) {
    if (new_sel_start < sel_start)
      highlight(new_sel_start, sel_start - 2);
    else
      highlight(sel_start, new_sel_start - 2);
  } else {
    clear_selection();
    highlight(new_sel_start, new_sel_end);
  }
  sel_start = new_sel_start;
  sel_end = new_sel_end;

  int multiplier = use_unicode ? 3 : 1;
  u8* bp = static_cast<u8*>(kmalloc(static_cast<size_t>(((sel_end - sel_start) / 2 + 1) * multiplier), GFP_KERNEL));
  if (!bp) {
    printk("\0014selection: kmalloc() failed\n");
    clear_selection();
    return -ENOMEM;
  }
  kfree(sel_buffer);
  sel_buffer = bp;
  u8* obp = bp;
  for (int i = sel_start; i <= sel_end; i += 2) {
    u16 c = sel_pos(i);
    if (use_unicode)
      bp += store_utf8(c, bp);
    else
      *bp++ = static_cast<u8>(c);
    if (!isspace_sel(c)) obp = bp;
    if (!((i + 2) % size_row)) {
      // The row ends in blanks: cut them, end the row with a return.
      if (obp != bp) {
        bp = obp;
        *bp++ = '\r';
      }
      obp = bp;
    }
  }
  sel_buffer_lth = static_cast<int>(bp - sel_buffer);
  return 0;
}

int paste_selection(tty_struct* tty) {
  vc_data* vc = static_cast<vc_data*>(tty->driver_data);
  console_lock();
  poke_blanked_console();
  console_unlock();
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  add_wait_queue(&vc->paste_wait, &wait);
  int pasted = 0;
  while (sel_buffer && sel_buffer_lth > pasted) {
    set_current_state(TASK_INTERRUPTIBLE);
    // A signal ends the paste rather than spinning on a sleep that returns at once.
    if (signal_pending(get_current())) break;
    if (tty_flag(tty, TTY_THROTTLED) || !tty->receive_room) {
      schedule();
      continue;
    }
    __set_current_state(TASK_RUNNING);
    int count = sel_buffer_lth - pasted;
    if (count > static_cast<int>(tty->receive_room)) count = static_cast<int>(tty->receive_room);
    ld->ops->receive_buf(tty, sel_buffer + pasted, nullptr, count);
    pasted += count;
  }
  remove_wait_queue(&vc->paste_wait, &wait);
  __set_current_state(TASK_RUNNING);
  tty_ldisc_deref(ld);
  return 0;
}

}  // namespace zelvo
