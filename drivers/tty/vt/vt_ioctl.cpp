// The ioctls of the console ttys, console switching (automatic, or
// controlled by a process that is signalled to release and acquire the
// display), the VT event queue, and the console-control request.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/console.h>
#include <zelvo/consolemap.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/selection.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/spinlock.h>
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/vt.h>
#include <zelvo/wait.h>

#include "keyboard_internal.h"
#include "vt_internal.h"

namespace zelvo {

vt_spawn_console vt_spawn_con;

u8 vt_dont_switch;

namespace {

bool disable_vt_switch;

struct vt_event_waiter {
  list_head list;
  vt_event event;
  int done;
};

list_head vt_events = {&vt_events, &vt_events};
spinlock vt_event_lock;
waitqueue_head vt_event_waitqueue = {{}, {&vt_event_waitqueue.task_list, &vt_event_waitqueue.task_list}};


void __vt_event_queue(vt_event_waiter* vw) {
  INIT_LIST_HEAD(&vw->list);
  vw->done = 0;
  u32 flags = spin_lock_irqsave(&vt_event_lock);
  list_add(&vw->list, &vt_events);
  spin_unlock_irqrestore(&vt_event_lock, flags);
}

void __vt_event_wait(vt_event_waiter* vw) {
  wait_event_interruptible(&vt_event_waitqueue, [vw] { return vw->done != 0; });
}

void __vt_event_dequeue(vt_event_waiter* vw) {
  u32 flags = spin_lock_irqsave(&vt_event_lock);
  list_del(&vw->list);
  spin_unlock_irqrestore(&vt_event_lock, flags);
}

int vt_event_wait_ioctl(u32 arg) {
  vt_event_waiter vw = {};
  if (copy_from_user(&vw.event, arg, sizeof(vt_event))) return -EFAULT;
  if (vw.event.event & ~VT_MAX_EVENT) return -EINVAL;
  __vt_event_queue(&vw);
  __vt_event_wait(&vw);
  __vt_event_dequeue(&vw);
  if (vw.done) {
    if (copy_to_user(arg, &vw.event, sizeof(vt_event))) return -EFAULT;
    return 0;
  }
  return -EINTR;
}

// Puts a console under the calling process's switching control.
void store_vt_mode(vc_data* vc, const vt_mode& mode) {
  vc->vt_mode_ = mode;
  vc->vt_mode_.frsig = 0;
  put_pid(vc->vt_pid);
  vc->vt_pid = get_task_pid(get_current(), PIDTYPE_PID);
}

bool is_signal_valid(u32 sig) { return sig >= 1 && sig <= 128; }

int vt_disallocate(u32 vc_num) {
  int ret = 0;
  console_lock();
  vc_data* vc = vc_cons[vc_num].d;
  if (vc && ((vc->port.tty && vc->port.tty->count) || static_cast<int>(vc_num) == fg_console || vc_is_sel(vc)))
    ret = -EBUSY;
  else if (vc_num)
    vc_deallocate(vc_num);
  console_unlock();
  return ret;
}

void vt_disallocate_all() {
  console_lock();
  for (u32 i = 1; i < MAX_NR_CONSOLES; i++) {
    vc_data* vc = vc_cons[i].d;
    if (!vc) continue;
    if ((vc->port.tty && vc->port.tty->count) || static_cast<int>(i) == fg_console || vc_is_sel(vc)) continue;
    vc_deallocate(i);
  }
  console_unlock();
}

// Tells the controlling process to release or acquire the display.
bool signal_vt_process(vc_data* vc, s16 sig) { return vc->vt_pid && kill_pid(vc->vt_pid, sig, 1) == 0; }

int tioczelvo(tty_struct* tty, u32 arg) {
  if (get_current()->signal->tty != tty && !capable(CAP_SYS_ADMIN)) return -EPERM;
  u8 type;
  if (get_user(type, arg)) return -EFAULT;
  int ret = 0;
  switch (type) {
    case TIOCL_SETSEL:
      console_lock();
      ret = set_selection(arg + 1, tty);
      console_unlock();
      break;
    case TIOCL_PASTESEL:
      ret = paste_selection(tty);
      break;
    case TIOCL_UNBLANKSCREEN:
      console_lock();
      do_unblank_screen(0);
      console_unlock();
      break;
    case TIOCL_SELLOADLUT:
      console_lock();
      ret = sel_loadlut(arg);
      console_unlock();
      break;
    case TIOCL_GETSHIFTSTATE:
      ret = put_user(static_cast<u8>(vt_get_shift_state()), arg);
      break;
    case TIOCL_GETMOUSEREPORTING:
      console_lock();
      type = static_cast<u8>(mouse_reporting());
      console_unlock();
      ret = put_user(type, arg);
      break;
    case TIOCL_SETVESABLANK: {
      u8 mode;
      if (get_user(mode, arg + 1)) return -EFAULT;
      vesa_blank_mode = mode < 4 ? mode : 0;
      break;
    }
    case TIOCL_SETKMSGREDIRECT: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      u8 data;
      if (get_user(data, arg + 1)) return -EFAULT;
      vt_kmsg_redirect(data);
      break;
    }
    case TIOCL_GETFGCONSOLE:
      ret = fg_console;
      break;
    case TIOCL_SCROLLCONSOLE: {
      s32 lines;
      if (get_user(lines, arg + 4)) return -EFAULT;
      console_lock();
      vc_data* vc = vc_cons[fg_console].d;
      if (vc) scrollfront(vc, lines);
      console_unlock();
      break;
    }
    case TIOCL_BLANKSCREEN:
      console_lock();
      ignore_poke = 1;
      do_blank_screen(0);
      console_unlock();
      break;
    case TIOCL_BLANKEDSCREEN:
      ret = console_blanked;
      break;
    case TIOCL_GETKMSGREDIRECT:
      ret = put_user(static_cast<u8>(vt_kmsg_redirect(-1)), arg);
      break;
    default:
      ret = -EINVAL;
  }
  return ret;
}

int vt_resizex(vc_data* vc, u32 arg) {
  vt_consize v;
  if (copy_from_user(&v, arg, sizeof v)) return -EFAULT;
  u32 vlin = v.v_vlin ? v.v_vlin : vc->vc_scan_lines;
  if (v.v_clin) {
    u32 rows = vlin / v.v_clin;
    if (v.v_rows != rows) {
      if (v.v_rows) return -EINVAL;
      v.v_rows = static_cast<u16>(rows);
    }
  }
  if (v.v_vcol && v.v_ccol) {
    u32 cols = v.v_vcol / v.v_ccol;
    if (v.v_cols != cols) {
      if (v.v_cols) return -EINVAL;
      v.v_cols = static_cast<u16>(cols);
    }
  }
  if (v.v_clin > 32) return -EINVAL;
  for (int i = 0; i < MAX_NR_CONSOLES; i++) {
    console_lock();
    vc_data* vcp = vc_cons[i].d;
    if (vcp) {
      if (v.v_vlin) vcp->vc_scan_lines = v.v_vlin;
      if (v.v_clin) vcp->vc_font.height = v.v_clin;
      vcp->vc_resize_user = 1;
      vc_resize(vcp, v.v_cols, v.v_rows);
    }
    console_unlock();
  }
  return 0;
}

}  // namespace

void vt_event_post(u32 event, u32 old, u32 nw) {
  bool wake = false;
  u32 flags = spin_lock_irqsave(&vt_event_lock);
  vt_event_waiter* ve;
  list_for_each_entry(ve, &vt_events, list) {
    if (!(ve->event.event & event)) continue;
    ve->event.event = event;
    ve->event.oldev = old + 1;
    ve->event.newev = nw + 1;
    ve->done = 1;
    wake = true;
  }
  spin_unlock_irqrestore(&vt_event_lock, flags);
  if (wake) wake_up_interruptible(&vt_event_waitqueue);
}

void vc_event_post_resize(vc_data* vc) { vt_event_post(VT_EVENT_RESIZE, vc->vc_num, vc->vc_num); }

int vt_waitactive(int n) {
  vt_event_waiter vw = {};
  do {
    vw.event.event = VT_EVENT_SWITCH;
    __vt_event_queue(&vw);
    if (n == fg_console + 1) {
      __vt_event_dequeue(&vw);
      break;
    }
    __vt_event_wait(&vw);
    __vt_event_dequeue(&vw);
    if (!vw.done) return -EINTR;
  } while (vw.event.newev != static_cast<u32>(n));
  return 0;
}

void reset_vc(vc_data* vc) {
  vc->vc_mode = KD_TEXT;
  vt_reset_unicode(vc->vc_num);
  vc->vt_mode_.mode = VT_AUTO;
  vc->vt_mode_.waitv = 0;
  vc->vt_mode_.relsig = 0;
  vc->vt_mode_.acqsig = 0;
  vc->vt_mode_.frsig = 0;
  put_pid(vc->vt_pid);
  vc->vt_pid = nullptr;
  vc->vt_newvt = -1;
  if (!in_interrupt()) reset_palette(vc);
}

void vc_SAK(work_struct* work) {
  vc_slot* vc_con = container_of(work, vc_slot, SAK_work);
  console_lock();
  vc_data* vc = vc_con->d;
  if (vc) {
    tty_struct* tty = vc->port.tty;
    if (tty) __do_SAK(tty);
    reset_vc(vc);
  }
  console_unlock();
}

void complete_change_console(vc_data* vc) {
  last_console = fg_console;
  u8 old_vc_mode = vc_cons[fg_console].d ? vc_cons[fg_console].d->vc_mode : KD_TEXT;
  int old = fg_console;
  redraw_screen(vc, 1);
  if (old_vc_mode != vc->vc_mode) {
    if (vc->vc_mode == KD_TEXT)
      do_unblank_screen(1);
    else
      do_blank_screen(1);
  }
  if (vc->vt_mode_.mode == VT_PROCESS) {
    if (!signal_vt_process(vc, vc->vt_mode_.acqsig)) {
      // The controlling process is gone: back to automatic switching.
      reset_vc(vc);
      if (old_vc_mode != vc->vc_mode) {
        if (vc->vc_mode == KD_TEXT)
          do_unblank_screen(1);
        else
          do_blank_screen(1);
      }
    }
  }
  vt_event_post(VT_EVENT_SWITCH, static_cast<u32>(old), vc->vc_num);
}

void change_console(vc_data* new_vc) {
  if (!new_vc || new_vc->vc_num == fg_console || vt_dont_switch) return;
  vc_data* vc = vc_cons[fg_console].d;
  if (vc && vc->vt_mode_.mode == VT_PROCESS) {
    vc->vt_newvt = new_vc->vc_num;
    if (signal_vt_process(vc, vc->vt_mode_.relsig)) return;
    reset_vc(vc);
  }
  if (vc && vc->vc_mode == KD_GRAPHICS) return;
  complete_change_console(new_vc);
}

int vt_move_to_console(u32 vt, int alloc) {
  console_lock();
  if (disable_vt_switch) {
    console_unlock();
    return 0;
  }
  int prev = fg_console;
  if (alloc && vc_allocate(vt)) {
    console_unlock();
    return -ENOSPC;
  }
  if (set_console(static_cast<int>(vt))) {
    console_unlock();
    return -EIO;
  }
  console_unlock();
  if (vt_waitactive(static_cast<int>(vt) + 1)) return -EINTR;
  return prev;
}

void pm_set_vt_switch(int do_switch) {
  console_lock();
  disable_vt_switch = !do_switch;
  console_unlock();
}

int vt_ioctl(tty_struct* tty, u32 cmd, u32 arg) {
  vc_data* vc = static_cast<vc_data*>(tty->driver_data);
  if (!vc || !vc_cons_allocated(vc->vc_num)) return -ENOIOCTLCMD;
  u32 console = vc->vc_num;
  int perm = get_current()->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG);
  int ret = 0;
  switch (cmd) {
    case TIOCZELVO:
      return tioczelvo(tty, arg);
    case KIOCSOUND:
      if (!perm) return -EPERM;
      kd_mksound(arg ? 1193182 / arg : 0, 0);
      return 0;
    case KDMKTONE: {
      if (!perm) return -EPERM;
      u32 ticks = arg >> 16, count = arg & 0xffff;
      if (count) count = 1193182 / count;
      if (!ticks) count = 0;
      kd_mksound(count, ticks);
      return 0;
    }
    case KDGKBTYPE:
      return put_user(static_cast<u8>(KB_101), arg);
    case KDSETMODE: {
      if (!perm) return -EPERM;
      switch (arg) {
        case KD_GRAPHICS:
          break;
        case 2:
        case 3:
          arg = KD_TEXT;
          break;
        case KD_TEXT:
          break;
        default:
          return -EINVAL;
      }
      if (vc->vc_mode == static_cast<u8>(arg)) return 0;
      vc->vc_mode = static_cast<u8>(arg);
      if (static_cast<int>(console) != fg_console) return 0;
      console_lock();
      if (arg == KD_TEXT)
        do_unblank_screen(1);
      else
        do_blank_screen(1);
      console_unlock();
      return 0;
    }
    case KDGETMODE:
      return put_user(static_cast<s32>(vc->vc_mode), arg);
    case KDMAPDISP:
    case KDUNMAPDISP:
      return -EINVAL;
    case KDSKBMODE:
      if (!perm) return -EPERM;
      ret = vt_do_kdskbmode(static_cast<int>(console), arg);
      if (ret == 0) tty_ldisc_flush(tty);
      return ret;
    case KDGKBMODE:
      return put_user(static_cast<s32>(vt_do_kdgkbmode(static_cast<int>(console))), arg);
    case KDSKBMETA:
      return vt_do_kdskbmeta(static_cast<int>(console), arg);
    case KDGKBMETA:
      return put_user(static_cast<s32>(vt_do_kdgkbmeta(static_cast<int>(console))), arg);
    case KDGETKEYCODE:
    case KDSETKEYCODE:
      return vt_do_kbkeycode_ioctl(cmd, arg, capable(CAP_SYS_TTY_CONFIG));
    case KDGKBENT:
    case KDSKBENT:
      return vt_do_kdsk_ioctl(cmd, arg, perm, static_cast<int>(console));
    case KDGKBSENT:
    case KDSKBSENT:
      return vt_do_kdgkb_ioctl(cmd, arg, perm);
    case KDGKBDIACR:
    case KDGKBDIACRUC:
    case KDSKBDIACR:
    case KDSKBDIACRUC:
      return vt_do_diacrit(cmd, arg, perm);
    case KDGKBLED:
    case KDSKBLED:
    case KDGETLED:
    case KDSETLED:
      return vt_do_kdskled(static_cast<int>(console), cmd, arg, perm);
    case KDSIGACCEPT:
      if (!perm || !capable(CAP_KILL)) return -EPERM;
      if (!is_signal_valid(arg) || arg == SIGKILL) return -EINVAL;
      {
        u32 flags = spin_lock_irqsave(&vt_spawn_con.lock);
        put_pid(vt_spawn_con.pid_);
        vt_spawn_con.pid_ = get_task_pid(get_current(), PIDTYPE_PID);
        vt_spawn_con.sig = static_cast<int>(arg);
        spin_unlock_irqrestore(&vt_spawn_con.lock, flags);
      }
      return 0;
    case KDKBDREP: {
      if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
      int rate[2];
      if (copy_from_user(rate, arg, sizeof rate)) return -EFAULT;
      ret = kbd_rate(&rate[0], &rate[1]);
      if (ret) return ret;
      return copy_to_user(arg, rate, sizeof rate) ? -EFAULT : 0;
    }
    case GIO_FONT: {
      console_font_op op = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256, arg};
      return con_font_op(vc_cons[fg_console].d, &op);
    }
    case PIO_FONT: {
      if (!perm) return -EPERM;
      console_font_op op = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC, 8, 0, 256, arg};
      return con_font_op(vc_cons[fg_console].d, &op);
    }
    case PIO_CMAP:
      if (!perm) return -EPERM;
      return con_set_cmap(arg);
    case GIO_CMAP:
      return con_get_cmap(arg);
    case PIO_FONTX:
    case GIO_FONTX: {
      consolefontdesc cfdarg;
      if (copy_from_user(&cfdarg, arg, sizeof cfdarg)) return -EFAULT;
      console_font_op op = {0, KD_FONT_FLAG_OLD, 8, cfdarg.charheight, cfdarg.charcount, cfdarg.chardata};
      if (cmd == PIO_FONTX) {
        if (!perm) return -EPERM;
        op.op = KD_FONT_OP_SET;
        return con_font_op(vc_cons[fg_console].d, &op);
      }
      op.op = KD_FONT_OP_GET;
      ret = con_font_op(vc_cons[fg_console].d, &op);
      if (ret) return ret;
      cfdarg.charheight = static_cast<u16>(op.height);
      cfdarg.charcount = static_cast<u16>(op.charcount);
      return copy_to_user(arg, &cfdarg, sizeof cfdarg) ? -EFAULT : 0;
    }
    case PIO_FONTRESET:
      if (!perm) return -EPERM;
      return -ENOSYS;
    case KDFONTOP: {
      console_font_op op;
      if (copy_from_user(&op, arg, sizeof op)) return -EFAULT;
      if (!perm && op.op != KD_FONT_OP_GET) return -EPERM;
      ret = con_font_op(vc, &op);
      if (ret) return ret;
      return copy_to_user(arg, &op, sizeof op) ? -EFAULT : 0;
    }
    case PIO_SCRNMAP:
      if (!perm) return -EPERM;
      return con_set_trans_old(arg);
    case GIO_SCRNMAP:
      return con_get_trans_old(arg);
    case PIO_UNISCRNMAP:
      if (!perm) return -EPERM;
      return con_set_trans_new(arg);
    case GIO_UNISCRNMAP:
      return con_get_trans_new(arg);
    case PIO_UNIMAPCLR: {
      if (!perm) return -EPERM;
      unimapinit ui;
      if (copy_from_user(&ui, arg, sizeof ui)) return -EFAULT;
      con_clear_unimap(vc);
      return 0;
    }
    case PIO_UNIMAP:
    case GIO_UNIMAP: {
      if (cmd == PIO_UNIMAP && !perm) return -EPERM;
      if (cmd == GIO_UNIMAP && !perm && static_cast<int>(console) != fg_console) return -EPERM;
      unimapdesc ud;
      if (copy_from_user(&ud, arg, sizeof ud)) return -EFAULT;
      if (cmd == PIO_UNIMAP) return con_set_unimap(vc, ud.entry_ct, ud.entries);
      if (!access_ok(ud.entries, ud.entry_ct * 4u)) return -EFAULT;
      return con_get_unimap(vc, ud.entry_ct, arg, ud.entries);
    }
    case VT_OPENQRY: {
      int i;
      for (i = 0; i < MAX_NR_CONSOLES; ++i) {
        vc_data* v = vc_cons[i].d;
        if (!v || !v->port.tty || !v->port.tty->count) break;
      }
      return put_user(static_cast<s32>(i < MAX_NR_CONSOLES ? i + 1 : -1), arg);
    }
    case VT_GETMODE: {
      vt_mode tmp;
      console_lock();
      tmp = vc->vt_mode_;
      console_unlock();
      return copy_to_user(arg, &tmp, sizeof tmp) ? -EFAULT : 0;
    }
    case VT_SETMODE: {
      if (!perm) return -EPERM;
      vt_mode tmp;
      if (copy_from_user(&tmp, arg, sizeof tmp)) return -EFAULT;
      if (tmp.mode != VT_AUTO && tmp.mode != VT_PROCESS) return -EINVAL;
      console_lock();
      store_vt_mode(vc, tmp);
      vc->vt_newvt = -1;
      console_unlock();
      return 0;
    }
    case VT_GETSTATE: {
      vt_stat st;
      st.v_active = static_cast<u16>(fg_console + 1);
      u16 state = 1;
      // Bit n for ttyn, n from 1 to 15.
      for (int n = 1; n <= 15; ++n) {
        vc_data* v = vc_cons[n - 1].d;
        if (v && v->port.tty && v->port.tty->count) state |= static_cast<u16>(1u << n);
      }
      if (put_user(st.v_active, arg) || put_user(state, arg + 4)) return -EFAULT;
      return 0;
    }
    case VT_RELDISP:
      if (!perm) return -EPERM;
      console_lock();
      if (vc->vt_mode_.mode != VT_PROCESS) {
        ret = -EINVAL;
      } else if (vc->vt_newvt < 0) {
        if (arg != VT_ACKACQ) ret = -EINVAL;
      } else {
        int newvt = vc->vt_newvt;
        vc->vt_newvt = -1;
        if (arg) {
          ret = vc_allocate(static_cast<u32>(newvt));
          if (!ret) complete_change_console(vc_cons[newvt].d);
        }
      }
      console_unlock();
      return ret;
    case VT_ACTIVATE:
      if (!perm) return -EPERM;
      if (arg == 0 || arg > MAX_NR_CONSOLES) return -ENXIO;
      arg--;
      console_lock();
      ret = vc_allocate(arg);
      console_unlock();
      if (ret) return ret;
      set_console(static_cast<int>(arg));
      return 0;
    case VT_SETACTIVATE: {
      if (!perm) return -EPERM;
      vt_setactivate vsa;
      if (copy_from_user(&vsa, arg, sizeof vsa)) return -EFAULT;
      if (vsa.console == 0 || vsa.console > MAX_NR_CONSOLES) return -ENXIO;
      vsa.console--;
      console_lock();
      ret = vc_allocate(vsa.console);
      if (!ret) {
        store_vt_mode(vc_cons[vsa.console].d, vsa.mode);
      }
      console_unlock();
      if (ret) return ret;
      set_console(static_cast<int>(vsa.console));
      return 0;
    }
    case VT_WAITACTIVE:
      if (!perm) return -EPERM;
      if (arg == 0 || arg > MAX_NR_CONSOLES) return -ENXIO;
      return vt_waitactive(static_cast<int>(arg));
    case VT_DISALLOCATE:
      if (arg > MAX_NR_CONSOLES) return -ENXIO;
      if (arg == 0) {
        vt_disallocate_all();
        return 0;
      }
      return vt_disallocate(arg - 1);
    case VT_RESIZE: {
      if (!perm) return -EPERM;
      vt_sizes sz;
      if (copy_from_user(&sz, arg, sizeof sz)) return -EFAULT;
      for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        console_lock();
        vc_data* v = vc_cons[i].d;
        if (v) {
          v->vc_resize_user = 1;
          vc_resize(v, sz.v_cols, sz.v_rows);
        }
        console_unlock();
      }
      return 0;
    }
    case VT_RESIZEX:
      if (!perm) return -EPERM;
      return vt_resizex(vc, arg);
    case VT_LOCKSWITCH:
      if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
      vt_dont_switch = 1;
      return 0;
    case VT_UNLOCKSWITCH:
      if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
      vt_dont_switch = 0;
      return 0;
    case VT_GETHIFONTMASK:
      return put_user(vc->vc_hi_font_mask, arg);
    case VT_WAITEVENT:
      return vt_event_wait_ioctl(arg);
  }
  return -ENOIOCTLCMD;
}

}  // namespace zelvo
