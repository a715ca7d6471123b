// Beside the per-console records: the registry of console display drivers
// and their binding to console ranges (with the "vtconsole" class), the
// screen blanker, the console work item that makes switches, unblanking,
// scroll-back and blanking in process context, and the kernel-message
// console that prints the log on the foreground console.
#include <zelvo/console.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/selection.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "vt_internal.h"

namespace zelvo {

u32 blankinterval = 10 * 60;
int (*console_blank_hook)(int);
core_param(consoleblank, blankinterval, uint, 0444);
u32 vesa_off_interval;
int vesa_blank_mode;
bool do_poke_blanked_console;
int ignore_poke;
int scrollback_delta;
int kmsg_con;

namespace {

// ---- The driver registry ------------------------------------------------------------------

constexpr int CON_DRIVER_FLAG_MODULE = 1, CON_DRIVER_FLAG_INIT = 2, CON_DRIVER_FLAG_ATTR = 4;

struct con_driver_entry {
  const conswitch* con;
  const char* desc;
  device* dev;
  int node;
  int first;
  int last;
  int flag;
};
con_driver_entry registered_con_driver[MAX_NR_CON_DRIVER];

long show_bind(device* dev, device_attribute*, char* buf) {
  con_driver_entry* con = static_cast<con_driver_entry*>(dev_get_drvdata(dev));
  console_lock();
  int bind = con_is_bound(con->con);
  console_unlock();
  return snprintf(buf, 4096, "%i\n", bind);
}

// Rebinding at run time is not offered: a write is taken whole and
// changes nothing.
long store_bind(device*, device_attribute*, const char*, size_t count) { return static_cast<long>(count); }

long show_name(device* dev, device_attribute*, char* buf) {
  con_driver_entry* con = static_cast<con_driver_entry*>(dev_get_drvdata(dev));
  return snprintf(buf, 4096, "%s %s\n", (con->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)", con->desc);
}

device_attribute dev_attr_bind = {{"bind", 0644}, show_bind, store_bind};
device_attribute dev_attr_name = {{"name", 0444}, show_name, nullptr};

void vtconsole_init_device(con_driver_entry* con) {
  con->flag |= CON_DRIVER_FLAG_ATTR;
  dev_set_drvdata(con->dev, con);
  int error = device_create_file(con->dev, &dev_attr_bind);
  if (!error) {
    error = device_create_file(con->dev, &dev_attr_name);
    if (error) device_remove_file(con->dev, &dev_attr_bind);
  }
  if (error) con->flag &= ~CON_DRIVER_FLAG_ATTR;
}

void vtconsole_deinit_device(con_driver_entry* con) {
  if (!(con->flag & CON_DRIVER_FLAG_ATTR)) return;
  device_remove_file(con->dev, &dev_attr_bind);
  device_remove_file(con->dev, &dev_attr_name);
}

void vtconsole_make_device(con_driver_entry* con) {
  if (!vtconsole_class) return;
  device* dev = device_create(vtconsole_class, nullptr, MKDEV(0, static_cast<u32>(con->node)), con, "vtcon%i",
                              con->node);
  if (IS_ERR(dev)) {
    printk("\0014Unable to create device for %s; errno = %ld\n", con->desc, PTR_ERR(dev));
    con->dev = nullptr;
  } else {
    con->dev = dev;
    vtconsole_init_device(con);
  }
}

}  // namespace

device_class* vtconsole_class;

int vtconsole_class_init() {
  device_class* cls = class_create(nullptr, "vtconsole");
  if (IS_ERR(cls)) {
    printk("\0014Unable to create vt console class; errno = %ld\n", PTR_ERR(cls));
    cls = nullptr;
  }
  vtconsole_class = cls;
  for (con_driver_entry& con : registered_con_driver)
    if (con.con && !con.dev) vtconsole_make_device(&con);
  return 0;
}
postcore_initcall(vtconsole_class_init);

void con_init_driver_entry(const conswitch* csw, const char* desc) {
  for (int i = 0; i < MAX_NR_CON_DRIVER; ++i) {
    con_driver_entry* con = &registered_con_driver[i];
    if (con->con) continue;
    con->con = csw;
    con->desc = desc;
    con->node = i;
    con->flag = CON_DRIVER_FLAG_INIT;
    con->first = 0;
    con->last = MAX_NR_CONSOLES - 1;
    return;
  }
}

int con_is_bound(const conswitch* csw) {
  for (const conswitch* c : con_driver_map)
    if (c == csw) return 1;
  return 0;
}

int do_register_con_driver(const conswitch* csw, int first, int last) {
  WARN_CONSOLE_UNLOCKED();
  if (!try_module_get(csw->owner)) return -ENODEV;
  int retval = -EINVAL;
  for (const con_driver_entry& con : registered_con_driver) {
    if (con.con == csw) {
      retval = -EBUSY;
      goto err;
    }
  }
  {
    const char* desc = csw->con_startup();
    if (!desc) {
      retval = 0;
      goto err;
    }
    for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
      con_driver_entry* con = &registered_con_driver[i];
      if (con->con) continue;
      con->desc = desc;
      con->node = i;
      con->con = csw;
      con->first = first;
      con->last = last;
      con->flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
      retval = 0;
      vtconsole_make_device(con);
      break;
    }
  }
err:
  module_put(csw->owner);
  return retval;
}

int register_con_driver(const conswitch* csw, int first, int last) {
  console_lock();
  int retval = do_register_con_driver(csw, first, last);
  console_unlock();
  return retval;
}

int do_unregister_con_driver(const conswitch* csw) {
  WARN_CONSOLE_UNLOCKED();
  if (con_is_bound(csw)) return -ENODEV;
  for (con_driver_entry& con : registered_con_driver) {
    if (con.con == csw && (con.flag & CON_DRIVER_FLAG_MODULE)) {
      vtconsole_deinit_device(&con);
      if (con.dev && vtconsole_class) device_destroy(vtconsole_class, MKDEV(0, static_cast<u32>(con.node)));
      con = con_driver_entry{};
      return 0;
    }
  }
  return -ENODEV;
}

int unregister_con_driver(const conswitch* csw) {
  console_lock();
  int retval = do_unregister_con_driver(csw);
  console_unlock();
  return retval;
}

int do_bind_con_driver(const conswitch* csw, int first, int last, int deflt) {
  WARN_CONSOLE_UNLOCKED();
  if (!try_module_get(csw->owner)) return -ENODEV;
  con_driver_entry* con_drv = nullptr;
  for (con_driver_entry& con : registered_con_driver) {
    if (con.con == csw) {
      con_drv = &con;
      break;
    }
  }
  if (!con_drv) {
    module_put(csw->owner);
    return -ENODEV;
  }
  const char* desc = con_drv->desc;
  if (!(con_drv->flag & CON_DRIVER_FLAG_INIT)) {
    csw->con_startup();
    con_drv->flag |= CON_DRIVER_FLAG_INIT;
  }
  if (deflt) {
    if (conswitchp) module_put(conswitchp->owner);
    __module_get(csw->owner);
    conswitchp = csw;
  }
  if (first < con_drv->first) first = con_drv->first;
  if (last > con_drv->last) last = con_drv->last;
  int j = -1, k = -1;
  for (int i = first; i <= last && i < MAX_NR_CONSOLES; i++) {
    if (i < 0) continue;
    if (con_driver_map[i]) module_put(con_driver_map[i]->owner);
    __module_get(csw->owner);
    con_driver_map[i] = csw;
    vc_data* vc = vc_cons[i].d;
    if (!vc || !vc->vc_sw) continue;
    j = i;
    if (con_is_visible(vc)) {
      k = i;
      if (vc->vc_sw->con_save_screen) vc->vc_sw->con_save_screen(vc);
    }
    u32 old_was_color = vc->vc_can_do_color;
    vc->vc_sw->con_deinit(vc);
    vc->vc_origin = vc_addr(vc->vc_screenbuf);
    visual_init(vc, i, 0);
    set_origin(vc);
    update_attr(vc);
    if (old_was_color != vc->vc_can_do_color) clear_buffer_attributes(vc);
  }
  char msg[160];
  int len = snprintf(msg, sizeof msg, "Console: switching ");
  if (!deflt) len += snprintf(msg + len, sizeof msg - static_cast<size_t>(len), "consoles %d-%d ", first + 1, last + 1);
  if (j >= 0) {
    vc_data* vc = vc_cons[j].d;
    snprintf(msg + len, sizeof msg - static_cast<size_t>(len), "to %s %s %dx%d", vc->vc_can_do_color ? "colour" : "mono",
             desc, vc->vc_cols, vc->vc_rows);
    printk(KERN_INFO "%s\n", msg);
    if (k >= 0) redraw_screen(vc_cons[k].d, 0);
  } else {
    snprintf(msg + len, sizeof msg - static_cast<size_t>(len), "to %s", desc);
    printk(KERN_INFO "%s\n", msg);
  }
  module_put(csw->owner);
  return 0;
}

int do_take_over_console(const conswitch* csw, int first, int last, int deflt) {
  int err = do_register_con_driver(csw, first, last);
  if (err == -EBUSY) err = 0;
  if (!err) do_bind_con_driver(csw, first, last, deflt);
  return err;
}

int take_over_console(const conswitch* csw, int first, int last, int deflt) {
  console_lock();
  int err = do_register_con_driver(csw, first, last);
  console_unlock();
  if (err == -EBUSY) err = 0;
  if (!err) {
    console_lock();
    do_bind_con_driver(csw, first, last, deflt);
    console_unlock();
  }
  return err;
}

// ---- Blanking and the console work item ----------------------------------------------------------

namespace {

int blank_state;  // 0 off, 1 waiting for the normal blank, 2 waiting for power-down
bool blank_timer_expired;
timer_list console_timer;
work_struct console_work;
bool console_work_ready;

void console_callback(work_struct*);

void prepare_console_work() {
  if (console_work_ready) return;
  INIT_WORK(&console_work, console_callback);
  console_work_ready = true;
}

void blank_screen_t(unsigned long) {
  if (!keventd_up()) {
    mod_timer(&console_timer, static_cast<u32>(jiffies) + blankinterval * HZ);
    return;
  }
  blank_timer_expired = true;
  schedule_console_callback();
}

void timer_ready() {
  static bool ready;
  if (ready) return;
  setup_timer(&console_timer, blank_screen_t, 0);
  ready = true;
}

void console_callback(work_struct*) {
  console_lock();
  if (want_console >= 0) {
    if (want_console != fg_console && vc_cons_allocated(static_cast<u32>(want_console))) {
      hide_cursor(vc_cons[fg_console].d);
      change_console(vc_cons[want_console].d);
    }
    want_console = -1;
  }
  if (do_poke_blanked_console) {
    do_poke_blanked_console = false;
    poke_blanked_console();
  }
  if (scrollback_delta) {
    vc_data* vc = vc_cons[fg_console].d;
    clear_selection();
    if (vc && vc->vc_mode == KD_TEXT && vc->vc_sw->con_scrolldelta) vc->vc_sw->con_scrolldelta(vc, scrollback_delta);
    scrollback_delta = 0;
  }
  if (blank_timer_expired) {
    do_blank_screen(0);
    blank_timer_expired = false;
  }
  if (vc_cons[fg_console].d) notify_update(vc_cons[fg_console].d);
  console_unlock();
}

}  // namespace

void blank_timer_arm() {
  timer_ready();
  blank_state = 1;
  mod_timer(&console_timer, static_cast<u32>(jiffies) + blankinterval * HZ);
}

void schedule_console_callback() {
  prepare_console_work();
  schedule_work(&console_work);
}

int set_console(int nr) {
  vc_data* vc = vc_cons[fg_console].d;
  if (nr < 0 || !vc_cons_allocated(static_cast<u32>(nr)) || vt_dont_switch ||
      (vc && vc->vt_mode_.mode == 0 && vc->vc_mode == KD_GRAPHICS))
    return -EINVAL;
  want_console = nr;
  schedule_console_callback();
  return 0;
}

void scrollback(vc_data* vc, int lines) {
  if (!lines) lines = static_cast<int>(vc->vc_rows / 2);
  scrollback_delta -= lines;
  schedule_console_callback();
}

void scrollfront(vc_data* vc, int lines) {
  if (!lines) lines = static_cast<int>(vc->vc_rows / 2);
  scrollback_delta += lines;
  schedule_console_callback();
}

void do_blank_screen(int entering_gfx) {
  WARN_CONSOLE_UNLOCKED();
  vc_data* vc = vc_cons[fg_console].d;
  if (!vc) return;
  if (console_blanked) {
    if (blank_state == 2) {
      blank_state = 0;
      if (vc->vc_sw->con_blank) vc->vc_sw->con_blank(vc, vesa_blank_mode + 1, 0);
    }
    return;
  }
  if (entering_gfx) {
    hide_cursor(vc);
    if (vc->vc_sw->con_save_screen) vc->vc_sw->con_save_screen(vc);
    if (vc->vc_sw->con_blank) vc->vc_sw->con_blank(vc, -1, 1);
    console_blanked = fg_console + 1;
    blank_state = 0;
    set_origin(vc);
    return;
  }
  if (blank_state != 1) return;
  blank_state = 0;
  if (vc->vc_mode != KD_TEXT) {
    console_blanked = fg_console + 1;
    return;
  }
  hide_cursor(vc);
  timer_ready();
  del_timer_sync(&console_timer);
  blank_timer_expired = false;
  if (vc->vc_sw->con_save_screen) vc->vc_sw->con_save_screen(vc);
  int i = vc->vc_sw->con_blank ? vc->vc_sw->con_blank(vc, vesa_off_interval ? 1 : vesa_blank_mode + 1, 0) : 0;
  console_blanked = fg_console + 1;
  if (i) set_origin(vc);
  if (console_blank_hook && console_blank_hook(1)) return;
  if (vesa_off_interval && vesa_blank_mode) {
    blank_state = 2;
    mod_timer(&console_timer, static_cast<u32>(jiffies) + vesa_off_interval);
  }
  vt_event_post(VT_EVENT_BLANK, vc->vc_num, vc->vc_num);
}

void do_unblank_screen(int leaving_gfx) {
  WARN_CONSOLE_UNLOCKED();
  ignore_poke = 0;
  if (!console_blanked) return;
  if (!vc_cons_allocated(static_cast<u32>(fg_console))) {
    printk("\0014unblank_screen: tty %d not allocated ??\n", fg_console + 1);
    return;
  }
  vc_data* vc = vc_cons[fg_console].d;
  if (vc->vc_mode != KD_TEXT && !vc->vc_panic_force_write) return;
  if (blankinterval) blank_timer_arm();
  console_blanked = 0;
  if ((vc->vc_sw->con_blank && vc->vc_sw->con_blank(vc, 0, leaving_gfx)) || vc->vc_panic_force_write)
    redraw_screen(vc, 0);
  if (console_blank_hook) console_blank_hook(0);
  set_palette(vc);
  set_cursor(vc);
  vt_event_post(VT_EVENT_UNBLANK, vc->vc_num, vc->vc_num);
}

void unblank_screen() { do_unblank_screen(0); }

void poke_blanked_console() {
  WARN_CONSOLE_UNLOCKED();
  timer_ready();
  del_timer(&console_timer);
  blank_timer_expired = false;
  vc_data* vc = vc_cons[fg_console].d;
  if (ignore_poke || !vc || vc->vc_mode == KD_GRAPHICS) return;
  if (console_blanked) {
    unblank_screen();
  } else if (blankinterval) {
    mod_timer(&console_timer, static_cast<u32>(jiffies) + blankinterval * HZ);
    blank_state = 1;
  }
}

// ---- The kernel-message console ------------------------------------------------------------------

namespace {

spinlock printing_lock;

void vt_console_print(console*, const char* b, u32 count) {
  if (!vt_printable()) return;
  if (!spin_trylock(&printing_lock)) return;
  vc_data* vc = vc_cons[fg_console].d;
  int kmsg = kmsg_con;
  if (kmsg && vc_cons_allocated(static_cast<u32>(kmsg - 1))) vc = vc_cons[kmsg - 1].d;
  if (!vc_cons_allocated(static_cast<u32>(fg_console)) || !vc) goto quit;
  if (vc->vc_mode != KD_TEXT && !(oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0)) goto quit;
  {
    if (fg_console == vc->vc_num) hide_cursor(vc);
    unsigned long start = vc->vc_pos;
    u32 cnt = 0;
    u32 myx = vc->vc_x;
    auto flush = [&] {
      if (!cnt) return;
      if (con_is_visible(vc)) vc_putcs(vc, vc_cell(start), static_cast<int>(cnt), static_cast<int>(vc->vc_y), static_cast<int>(vc->vc_x));
      vc->vc_x += cnt;
      if (vc->vc_need_wrap) vc->vc_x--;
      cnt = 0;
    };
    while (count--) {
      u8 c = static_cast<u8>(*b++);
      if (c == 10 || c == 13 || c == 8 || vc->vc_need_wrap) {
        flush();
        if (c == 8) {
          if (vc->vc_x) {
            vc->vc_x--;
            vc->vc_pos -= 2;
            vc->vc_need_wrap = 0;
            notify_write(vc, 8);
          }
          start = vc->vc_pos;
          myx = vc->vc_x;
          continue;
        }
        if (c != 13) lf(vc);
        cr(vc);
        start = vc->vc_pos;
        myx = vc->vc_x;
        if (c == 10 || c == 13) continue;
      }
      *vc_cell(vc->vc_pos) = static_cast<u16>((vc->vc_attr << 8) + c);
      notify_write(vc, c);
      cnt++;
      if (myx == vc->vc_cols - 1) {
        vc->vc_need_wrap = 1;
        continue;
      }
      vc->vc_pos += 2;
      myx++;
    }
    flush();
    if (vc->vc_x >= vc->vc_cols) {
      vc->vc_x = vc->vc_cols - 1;
      vc->vc_need_wrap = 1;
    }
    set_cursor(vc);
    notify_update(vc);
  }
quit:
  spin_unlock(&printing_lock);
}

tty_driver* vt_console_device(console* c, int* index) {
  *index = c->index ? c->index - 1 : fg_console;
  return console_driver;
}

}  // namespace

console vt_console_driver = {
    .name = "tty",
    .write = vt_console_print,
    .device = vt_console_device,
    .unblank = unblank_screen,
    .flags = CONSOLE_REPLAY,
    .index = -1,
};

int vt_kmsg_redirect(int new_con) {
  static spinlock kmsg_lock;
  if (new_con == -1) return kmsg_con;
  u32 flags = spin_lock_irqsave(&kmsg_lock);
  int old = kmsg_con;
  kmsg_con = new_con;
  spin_unlock_irqrestore(&kmsg_lock, flags);
  return old;
}

}  // namespace zelvo
