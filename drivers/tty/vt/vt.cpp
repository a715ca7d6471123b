// The virtual consoles: the console table and its records, allocation,
// resizing, showing a console, the tty driver "tty" (major 4, minors 1 to
// 63) through which programs use them, /dev/tty0, and start-up.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cdev.h>
#include <zelvo/console.h>
#include <zelvo/consolemap.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/selection.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>

#include "vt_internal.h"

namespace zelvo {

vc_slot vc_cons[MAX_NR_CONSOLES];
int fg_console;
int last_console;
int want_console = -1;
int console_blanked;
const conswitch* conswitchp;
const conswitch* con_driver_map[MAX_NR_CONSOLES];
vc_data* master_display_fg;

int default_utf8 = 1;
int global_cursor_default = -1;
int cur_default = CUR_DEFAULT;
int default_underline_color = 3;
int default_italic_color = 2;
int default_red[16] = {0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff};
int default_grn[16] = {0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa, 0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff};
int default_blu[16] = {0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa, 0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff};
const u8 color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

namespace {
u32 default_red_count, default_grn_count, default_blu_count;
const kparam_array default_red_array = {16, sizeof(int), &default_red_count, &param_ops_int, default_red};
const kparam_array default_grn_array = {16, sizeof(int), &default_grn_count, &param_ops_int, default_grn};
const kparam_array default_blu_array = {16, sizeof(int), &default_blu_count, &param_ops_int, default_blu};
}  // namespace
__module_param_call("vt.default_red", vt_default_red, ::zelvo::param_array_ops, &default_red_array, 0644, -1);
__module_param_call("vt.default_grn", vt_default_grn, ::zelvo::param_array_ops, &default_grn_array, 0644, -1);
__module_param_call("vt.default_blu", vt_default_blu, ::zelvo::param_array_ops, &default_blu_array, 0644, -1);
module_param_named_full("vt.cur_default", vt_cur_default, cur_default, int, 0644);
module_param_named_full("vt.global_cursor_default", vt_global_cursor_default, global_cursor_default, int, 0644);
module_param_named_full("vt.default_utf8", vt_default_utf8, default_utf8, int, 0644);
module_param_named_full("vt.italic", vt_italic, default_italic_color, int, 0644);
module_param_named_full("vt.underline", vt_underline, default_underline_color, int, 0644);

namespace {

atomic_notifier_head vt_notifier_list;
bool printable;
device* tty0dev;
cdev vc0_cdev;

// Whether anyone listens: the write path asks twice per character, and
// the chain is almost always empty.
bool vt_notifiers() { return __atomic_load_n(&vt_notifier_list.head, __ATOMIC_ACQUIRE) != nullptr; }

void vc_notify(u32 event, vc_data* vc, u32 c) {
  if (!vt_notifiers()) return;
  vt_notifier_param param = {vc, c};
  atomic_notifier_call_chain(&vt_notifier_list, event, &param);
}

}  // namespace

int register_vt_notifier(notifier_block* nb) { return atomic_notifier_chain_register(&vt_notifier_list, nb); }
int unregister_vt_notifier(notifier_block* nb) { return atomic_notifier_chain_unregister(&vt_notifier_list, nb); }
void notify_write(vc_data* vc, u32 c) { vc_notify(VT_WRITE, vc, c); }
void notify_update(vc_data* vc) { vc_notify(VT_UPDATE, vc, 0); }
int notify_prewrite(vc_data* vc, u32 c) {
  if (!vt_notifiers()) return NOTIFY_DONE;
  vt_notifier_param param = {vc, c};
  return atomic_notifier_call_chain(&vt_notifier_list, VT_PREWRITE, &param);
}

// ---- Records ---------------------------------------------------------------------------

int vc_cons_allocated(u32 i) { return i < MAX_NR_CONSOLES && vc_cons[i].d; }

void visual_init(vc_data* vc, int num, int init) {
  if (vc->vc_sw) module_put(vc->vc_sw->owner);
  vc->vc_sw = con_driver_map[num] ? con_driver_map[num] : conswitchp;
  __module_get(vc->vc_sw->owner);
  vc->vc_num = static_cast<u16>(num);
  vc->vc_display_fg = &master_display_fg;
  vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
  vc->vc_uni_pagedir = nullptr;
  vc->vc_hi_font_mask = 0;
  vc->vc_complement_mask = 0;
  vc->vc_can_do_color = 0;
  vc->vc_panic_force_write = false;
  vc->vc_sw->con_init(vc, init);
  if (!vc->vc_complement_mask) vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
  vc->vc_s_complement_mask = vc->vc_complement_mask;
  vc->vc_size_row = vc->vc_cols << 1;
  vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
}

namespace {

void vc_init(vc_data* vc, u32 rows, u32 cols, int do_clear) {
  vc->vc_cols = cols;
  vc->vc_rows = rows;
  vc->vc_size_row = cols << 1;
  vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
  set_origin(vc);
  vc->vc_pos = vc->vc_origin;
  reset_vc(vc);
  load_default_palette(vc);
  vc->vc_def_color = 0x07;
  vc->vc_ulcolor = static_cast<u8>(default_underline_color);
  vc->vc_itcolor = static_cast<u8>(default_italic_color);
  vc->vc_halfcolor = 0x08;
  init_waitqueue_head(&vc->paste_wait);
  reset_terminal(vc, do_clear);
}

void con_SAK_init(int i) { INIT_WORK(&vc_cons[i].SAK_work, vc_SAK); }

}  // namespace

void save_cur(vc_data* vc) {
  vc->vc_saved_x = vc->vc_x;
  vc->vc_saved_y = vc->vc_y;
  vc->vc_s_intensity = vc->vc_intensity;
  vc->vc_s_italic = vc->vc_italic;
  vc->vc_s_underline = vc->vc_underline;
  vc->vc_s_blink = vc->vc_blink;
  vc->vc_s_reverse = vc->vc_reverse;
  vc->vc_s_charset = vc->vc_charset;
  vc->vc_s_color = vc->vc_color;
  vc->vc_saved_G0 = vc->vc_G0_charset;
  vc->vc_saved_G1 = vc->vc_G1_charset;
}

void restore_cur(vc_data* vc) {
  gotoxy(vc, static_cast<int>(vc->vc_saved_x), static_cast<int>(vc->vc_saved_y));
  vc->vc_intensity = vc->vc_s_intensity;
  vc->vc_italic = vc->vc_s_italic;
  vc->vc_underline = vc->vc_s_underline;
  vc->vc_blink = vc->vc_s_blink;
  vc->vc_reverse = vc->vc_s_reverse;
  vc->vc_charset = vc->vc_s_charset;
  vc->vc_color = vc->vc_s_color;
  vc->vc_G0_charset = vc->vc_saved_G0;
  vc->vc_G1_charset = vc->vc_saved_G1;
  vc->vc_translate = set_translate(vc->vc_charset ? vc->vc_G1_charset : vc->vc_G0_charset, vc);
  update_attr(vc);
  vc->vc_need_wrap = 0;
}

void reset_terminal(vc_data* vc, int do_clear) {
  vc->vc_top = 0;
  vc->vc_bottom = vc->vc_rows;
  vc->vc_state = 0;
  vc->vc_ques = 0;
  vc->vc_translate = set_translate(LAT1_MAP, vc);
  vc->vc_G0_charset = LAT1_MAP;
  vc->vc_G1_charset = GRAF_MAP;
  vc->vc_charset = 0;
  vc->vc_need_wrap = 0;
  vc->vc_report_mouse = 0;
  vc->vc_utf = default_utf8 ? 1 : 0;
  vc->vc_utf_count = 0;
  vc->vc_disp_ctrl = 0;
  vc->vc_toggle_meta = 0;
  vc->vc_decscnm = 0;
  vc->vc_decom = 0;
  vc->vc_decawm = 1;
  vc->vc_deccm = global_cursor_default & 1;
  vc->vc_decim = 0;
  vt_reset_keyboard(vc->vc_num);
  vc->vc_cursor_type = static_cast<u32>(cur_default);
  vc->vc_complement_mask = vc->vc_s_complement_mask;
  default_attr(vc);
  update_attr(vc);
  // Tab stops every eight columns; column 0 has none.
  vc->vc_tab_stop[0] = 0x01010100;
  for (int i = 1; i < 8; ++i) vc->vc_tab_stop[i] = 0x01010101;
  vc->vc_bell_pitch = 750;
  vc->vc_bell_duration = 125;
  gotoxy(vc, 0, 0);
  save_cur(vc);
  if (do_clear) csi_J(vc, 2);
}

int vc_allocate(u32 currcons) {
  WARN_CONSOLE_UNLOCKED();
  if (currcons >= MAX_NR_CONSOLES) return -ENXIO;
  if (vc_cons[currcons].d) return 0;
  vc_data* vc = static_cast<vc_data*>(kzalloc(sizeof(vc_data), GFP_KERNEL));
  if (!vc) return -ENOMEM;
  vc_cons[currcons].d = vc;
  tty_port_init(&vc->port);
  con_SAK_init(static_cast<int>(currcons));
  visual_init(vc, static_cast<int>(currcons), 1);
  if (!*vc->vc_uni_pagedir_loc) con_set_default_unimap(vc);
  vc->vc_screenbuf = static_cast<u16*>(kmalloc(vc->vc_screenbuf_size, GFP_KERNEL));
  if (!vc->vc_screenbuf) {
    con_free_unimap(vc);
    module_put(vc->vc_sw->owner);
    tty_port_destroy(&vc->port);
    kfree(vc);
    vc_cons[currcons].d = nullptr;
    return -ENOMEM;
  }
  if (global_cursor_default == -1) global_cursor_default = 1;
  vc_init(vc, vc->vc_rows, vc->vc_cols, 1);
  vcs_make_sysfs(static_cast<int>(currcons));
  vc_notify(VT_ALLOCATE, vc, 0);
  return 0;
}

void vc_deallocate(u32 currcons) {
  WARN_CONSOLE_UNLOCKED();
  if (!vc_cons_allocated(currcons)) return;
  vc_data* vc = vc_cons[currcons].d;
  vc_notify(VT_DEALLOCATE, vc, 0);
  vcs_remove_sysfs(static_cast<int>(currcons));
  vc->vc_sw->con_deinit(vc);
  put_pid(vc->vt_pid);
  vc->vt_pid = nullptr;
  module_put(vc->vc_sw->owner);
  con_free_unimap(vc);
  kfree(vc->vc_screenbuf);
  vc->vc_screenbuf = nullptr;
  if (vc == sel_cons) {
    sel_cons = nullptr;
    sel_start = -1;
  }
  if (currcons) {
    tty_port_destroy(&vc->port);
    kfree(vc);
  }
  vc_cons[currcons].d = nullptr;
}

// ---- Resizing ------------------------------------------------------------------------------

int vc_do_resize(tty_struct* tty, vc_data* vc, u32 cols, u32 lines) {
  WARN_CONSOLE_UNLOCKED();
  if (!vc) return -ENXIO;
  u32 user = vc->vc_resize_user;
  vc->vc_resize_user = 0;
  if (cols > VC_MAXCOL || lines > VC_MAXROW) return -EINVAL;
  u32 new_cols = cols ? cols : vc->vc_cols;
  u32 new_rows = lines ? lines : vc->vc_rows;
  u32 new_row_size = new_cols << 1;
  u32 new_screen_size = new_row_size * new_rows;
  if (new_cols == vc->vc_cols && new_rows == vc->vc_rows) return 0;
  u16* newscreen = static_cast<u16*>(kmalloc(new_screen_size, GFP_USER));
  if (!newscreen) return -ENOMEM;
  u32 old_rows = vc->vc_rows;
  u32 old_row_size = vc->vc_size_row;
  if (vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_resize) {
    int err = vc->vc_sw->con_resize(vc, new_cols, new_rows, user);
    if (err) {
      kfree(newscreen);
      return err;
    }
  }
  vc->vc_rows = new_rows;
  vc->vc_cols = new_cols;
  vc->vc_size_row = new_row_size;
  vc->vc_screenbuf_size = new_screen_size;

  u32 rlth = old_row_size < new_row_size ? old_row_size : new_row_size;
  u32 rrem = new_row_size - rlth;
  unsigned long old_origin = vc->vc_origin;
  unsigned long new_origin = vc_addr(newscreen);
  unsigned long new_scr_end = new_origin + new_screen_size;
  if (vc->vc_y > new_rows) {
    if (old_rows - vc->vc_y < new_rows) {
      // The cursor is near the bottom: keep the bottom of the screen.
      old_origin += (old_rows - new_rows) * old_row_size;
    } else {
      // Keep the cursor about in the middle.
      old_origin += (vc->vc_y - new_rows / 2) * old_row_size;
    }
  }
  unsigned long end = old_origin + old_row_size * (old_rows < new_rows ? old_rows : new_rows);
  update_attr(vc);
  while (old_origin < end) {
    memcpy(vc_cell(new_origin), vc_cell(old_origin), rlth);
    if (rrem) scr_memsetw(vc_cell(new_origin + rlth), vc->vc_video_erase_char, rrem);
    old_origin += old_row_size;
    new_origin += new_row_size;
  }
  if (new_scr_end > new_origin)
    scr_memsetw(vc_cell(new_origin), vc->vc_video_erase_char, static_cast<u32>(new_scr_end - new_origin));
  kfree(vc->vc_screenbuf);
  vc->vc_screenbuf = newscreen;
  vc->vc_screenbuf_size = new_screen_size;
  set_origin(vc);
  vc->vc_top = 0;
  vc->vc_bottom = vc->vc_rows;
  gotoxy(vc, static_cast<int>(vc->vc_x), static_cast<int>(vc->vc_y));
  save_cur(vc);
  if (tty) {
    winsize ws = {};
    ws.ws_row = static_cast<u16>(vc->vc_rows);
    ws.ws_col = static_cast<u16>(vc->vc_cols);
    ws.ws_ypixel = static_cast<u16>(vc->vc_scan_lines);
    tty_do_resize(tty, &ws);
  }
  if (con_is_visible(vc)) redraw_screen(vc, 0);
  vc_event_post_resize(vc);
  return 0;
}

int vc_resize(vc_data* vc, u32 cols, u32 rows) { return vc_do_resize(vc->port.tty, vc, cols, rows); }

int vt_resize(tty_struct* tty, winsize* ws) {
  vc_data* vc = static_cast<vc_data*>(tty->driver_data);
  console_lock();
  int ret = vc_do_resize(tty, vc, ws->ws_col, ws->ws_row);
  console_unlock();
  return ret;
}

// ---- Showing a console ------------------------------------------------------------------------

void redraw_screen(vc_data* vc, int is_switch) {
  WARN_CONSOLE_UNLOCKED();
  if (!vc) return;
  int redraw = 0;
  if (is_switch) {
    vc_data* old_vc = vc_cons[fg_console].d;
    if (old_vc == vc) return;
    if (!con_is_visible(vc)) redraw = 1;
    *vc->vc_display_fg = vc;
    fg_console = vc->vc_num;
    if (old_vc) {
      hide_cursor(old_vc);
      if (!con_is_visible(old_vc)) {
        if (old_vc->vc_sw->con_save_screen) old_vc->vc_sw->con_save_screen(old_vc);
        set_origin(old_vc);
      }
    }
    if (tty0dev) sysfs_notify(&tty0dev->kobj, nullptr, "active");
  } else {
    hide_cursor(vc);
    redraw = 1;
  }
  if (redraw) {
    int old_was_color = vc->vc_can_do_color;
    set_origin(vc);
    int update = vc->vc_sw->con_switch ? vc->vc_sw->con_switch(vc) : 0;
    set_palette(vc);
    if (old_was_color != vc->vc_can_do_color) {
      update_attr(vc);
      clear_buffer_attributes(vc);
    }
    if (update && (vc->vc_mode != KD_GRAPHICS || vc->vc_panic_force_write))
      do_update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_screenbuf_size / 2));
  }
  set_cursor(vc);
  if (is_switch) {
    compute_shiftstate();
    notify_update(vc);
  }
}

// ---- Mouse reports ---------------------------------------------------------------------------

void respond_string(const char* p, tty_port* port) {
  while (*p) {
    tty_insert_flip_char(port, static_cast<u8>(*p), 0);
    p++;
  }
  tty_schedule_flip(port);
}

void mouse_report(tty_struct* tty, int butt, int mrx, int mry) {
  char buf[8];
  buf[0] = 033;
  buf[1] = '[';
  buf[2] = 'M';
  buf[3] = static_cast<char>(' ' + butt);
  buf[4] = static_cast<char>('!' + mrx);
  buf[5] = static_cast<char>('!' + mry);
  buf[6] = 0;
  // The bytes may be zero for no position byte; each goes in as it is.
  for (int i = 0; i < 6; ++i) tty_insert_flip_char(tty->port, static_cast<u8>(buf[i]), 0);
  tty_schedule_flip(tty->port);
}

int mouse_reporting() { return vc_cons[fg_console].d ? vc_cons[fg_console].d->vc_report_mouse : 0; }

// ---- The tty driver ------------------------------------------------------------------------------

namespace {

int con_install(tty_driver* driver, tty_struct* tty) {
  u32 currcons = static_cast<u32>(tty->index);
  console_lock();
  int ret = vc_allocate(currcons);
  if (ret) goto unlock;
  {
    vc_data* vc = vc_cons[currcons].d;
    if (vc->port.tty) {
      ret = -ERESTARTSYS;
      goto unlock;
    }
    ret = tty_port_install(&vc->port, driver, tty);
    if (ret) goto unlock;
    tty->driver_data = vc;
    vc->port.tty = tty;
    if (!tty->winsize_.ws_row && !tty->winsize_.ws_col) {
      tty->winsize_.ws_row = static_cast<u16>(vc->vc_rows);
      tty->winsize_.ws_col = static_cast<u16>(vc->vc_cols);
    }
    if (vc->vc_utf)
      tty->termios.c_iflag |= IUTF8;
    else
      tty->termios.c_iflag &= ~IUTF8;
  }
unlock:
  console_unlock();
  return ret;
}

int con_open(tty_struct*, file*) { return 0; }
void con_close(tty_struct*, file*) {}

void con_shutdown(tty_struct* tty) {
  vc_data* vc = static_cast<vc_data*>(tty->driver_data);
  BUG_ON(vc == nullptr);
  console_lock();
  vc->port.tty = nullptr;
  console_unlock();
}

int con_write(tty_struct* tty, const u8* buf, int count) {
  if (in_interrupt()) return count;
  int retval = do_con_write(tty, buf, count);
  tty->ops->flush_chars(tty);
  return retval;
}

int con_put_char(tty_struct* tty, u8 ch) {
  if (in_interrupt()) return 0;
  return do_con_write(tty, &ch, 1);
}

void con_flush_chars(tty_struct* tty) {
  if (in_interrupt()) return;
  console_lock();
  vc_data* vc = static_cast<vc_data*>(tty->driver_data);
  if (vc) set_cursor(vc);
  console_unlock();
}

int con_write_room(tty_struct* tty) { return tty->stopped ? 0 : 32768; }
int con_chars_in_buffer(tty_struct*) { return 0; }
void con_throttle(tty_struct*) {}

void con_unthrottle(tty_struct* tty) {
  vc_data* vc = static_cast<vc_data*>(tty->driver_data);
  wake_up_interruptible(&vc->paste_wait);
}

void con_stop(tty_struct* tty) {
  int console_num = tty ? tty->index : -1;
  if (!tty || !vc_cons_allocated(static_cast<u32>(console_num))) return;
  vt_kbd_con_stop(console_num);
}

void con_start(tty_struct* tty) {
  int console_num = tty ? tty->index : -1;
  if (!tty || !vc_cons_allocated(static_cast<u32>(console_num))) return;
  vt_kbd_con_start(console_num);
}

const tty_operations con_ops = {
    .install = con_install,
    .open = con_open,
    .close = con_close,
    .shutdown = con_shutdown,
    .write = con_write,
    .put_char = con_put_char,
    .flush_chars = con_flush_chars,
    .write_room = con_write_room,
    .chars_in_buffer = con_chars_in_buffer,
    .ioctl = vt_ioctl,
    .throttle = con_throttle,
    .unthrottle = con_unthrottle,
    .stop = con_stop,
    .start = con_start,
    .resize = vt_resize,
};

long show_tty_active(device*, device_attribute*, char* buf) {
  return sprintf(buf, "tty%d\n", fg_console + 1);
}
device_attribute dev_attr_active = {{"active", 0444}, show_tty_active, nullptr};

}  // namespace

// ---- Start-up --------------------------------------------------------------------------------

int con_init() {
  console_lock();
  const char* display_desc = conswitchp ? conswitchp->con_startup() : nullptr;
  if (!display_desc) {
    fg_console = 0;
    console_unlock();
    return 0;
  }
  con_init_driver_entry(conswitchp, display_desc);
  for (int i = 0; i < MAX_NR_CONSOLES; ++i) con_driver_map[i] = conswitchp;
  if (blankinterval) blank_timer_arm();
  vc_data* vc = static_cast<vc_data*>(kzalloc(sizeof(vc_data), GFP_NOWAIT));
  vc_cons[0].d = vc;
  con_SAK_init(0);
  tty_port_init(&vc->port);
  visual_init(vc, 0, 1);
  if (!*vc->vc_uni_pagedir_loc) con_set_default_unimap(vc);
  vc->vc_screenbuf = static_cast<u16*>(kzalloc(vc->vc_screenbuf_size, GFP_NOWAIT));
  vc_init(vc, vc->vc_rows, vc->vc_cols, !vc->vc_sw->con_save_screen);
  fg_console = 0;
  master_display_fg = vc;
  set_origin(vc);
  if (vc->vc_sw->con_save_screen) vc->vc_sw->con_save_screen(vc);
  gotoxy(vc, static_cast<int>(vc->vc_x), static_cast<int>(vc->vc_y));
  csi_J(vc, 0);
  redraw_screen(vc, 0);
  printk("\0016Console: %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", display_desc, vc->vc_cols,
         vc->vc_rows);
  printable = true;
  console_unlock();
  register_console(&vt_console_driver);
  return 0;
}

console_initcall(con_init);

bool vt_printable() { return printable; }

void vty_init(const file_operations* console_fops) {
  cdev_init(&vc0_cdev, console_fops);
  if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
    panic("Couldn't register /dev/tty0 driver\n");
  device* dev = device_create(&tty_class, nullptr, MKDEV(TTY_MAJOR, 0), nullptr, "tty0");
  tty0dev = IS_ERR(dev) ? nullptr : dev;
  if (tty0dev && device_create_file(tty0dev, &dev_attr_active) < 0)
    printk(KERN_WARNING "Couldn't create tty0 attribute\n");
  vcs_init();
  console_driver = alloc_tty_driver(MAX_NR_CONSOLES);
  if (!console_driver) panic("Couldn't allocate console driver\n");
  console_driver->name = "tty";
  console_driver->name_base = 1;
  console_driver->major = TTY_MAJOR;
  console_driver->minor_start = 1;
  console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
  console_driver->init_termios = tty_std_termios;
  if (default_utf8) console_driver->init_termios.c_iflag |= IUTF8;
  console_driver->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
  tty_set_operations(console_driver, &con_ops);
  if (tty_register_driver(console_driver)) panic("Couldn't register console driver\n");
  kbd_init();
  console_map_init();
}

}  // namespace zelvo
