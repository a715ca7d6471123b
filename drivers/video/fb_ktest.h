// A display driver for the framebuffer core's tests: frame-buffer memory
// and a register page in RAM, a check that takes depths 8, 16 and 32 up to
// a largest size, and a record of every call the core makes.
#pragma once

#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fb.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_vfs.h"
#include "../../kernel/ktest_tasks.h"
#include "../base/ktest_base.h"
#include "fb_internal.h"

namespace zelvo::ktest {

// What the driver saw.
struct test_fb_calls {
  int check, set_par, pan, blank, setcolreg, destroy, open, release, ioctl;
  int last_blank;
  u32 last_pan_x, last_pan_y;
  u32 palette[256][3];
  int fail_set_par;   // error set_par returns
  int fail_blank;     // error blank returns
  u32 max_x, max_y;   // largest resolution check_var takes
};

struct test_fb {
  static constexpr u32 MEM_ORDER = 1;  // two pages of frame-buffer memory
  fb_info* info = nullptr;
  test_fb_calls calls = {};
  u8* mem = nullptr;
  u8* regs = nullptr;

  static test_fb* of(fb_info* info) { return *static_cast<test_fb**>(info->driver_priv); }

  static int check_var(fb_var_screeninfo* var, fb_info* info) {
    test_fb* t = of(info);
    ++t->calls.check;
    if (var->res_x > t->calls.max_x || var->res_y > t->calls.max_y) return -EINVAL;
    if (var->bits_per_pixel != 8 && var->bits_per_pixel != 16 && var->bits_per_pixel != 32) return -EINVAL;
    if (var->virtual_x < var->res_x) var->virtual_x = var->res_x;
    if (var->virtual_y < var->res_y) var->virtual_y = var->res_y;
    return 0;
  }
  static int set_par(fb_info* info) {
    test_fb* t = of(info);
    ++t->calls.set_par;
    return t->calls.fail_set_par;
  }
  static int setcolreg(u32 i, u32 r, u32 g, u32 b, u32, fb_info* info) {
    test_fb* t = of(info);
    ++t->calls.setcolreg;
    if (i >= 256) return 1;
    t->calls.palette[i][0] = r;
    t->calls.palette[i][1] = g;
    t->calls.palette[i][2] = b;
    return 0;
  }
  static int blank(int level, fb_info* info) {
    test_fb* t = of(info);
    ++t->calls.blank;
    t->calls.last_blank = level;
    return t->calls.fail_blank;
  }
  static int pan(fb_var_screeninfo* var, fb_info* info) {
    test_fb* t = of(info);
    ++t->calls.pan;
    t->calls.last_pan_x = var->offset_x;
    t->calls.last_pan_y = var->offset_y;
    return 0;
  }
  static int open(fb_info* info, int) { return ++of(info)->calls.open, 0; }
  static int release(fb_info* info, int) { return ++of(info)->calls.release, 0; }
  static int ioctl(fb_info* info, u32 cmd, u32) {
    ++of(info)->calls.ioctl;
    return cmd == 0x46ff ? 7 : -ENOTTY;
  }
  static void destroy(fb_info* info) { ++of(info)->calls.destroy; }

  static constexpr fb_ops ops = {
      .open = open,
      .release = release,
      .check_var = check_var,
      .set_par = set_par,
      .setcolreg = setcolreg,
      .blank = blank,
      .pan_display = pan,
      .ioctl = ioctl,
      .destroy = destroy,
  };

  // A 64 x 32 frame buffer of 32 bits per pixel and a virtual height of 64,
  // panning by 2 lines; ops may be replaced before registration.
  explicit test_fb(const char* id = "testfb", const fb_ops* use_ops = &ops) {
    info = framebuffer_alloc(sizeof(test_fb*), nullptr);
    *static_cast<test_fb**>(info->driver_priv) = this;
    mem = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, MEM_ORDER));
    regs = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 0));
    memset(mem, 0, PAGE_SIZE << MEM_ORDER);
    memset(regs, 0x5a, PAGE_SIZE);
    calls.max_x = 1024;
    calls.max_y = 768;
    strncpy(info->fix.id, id, sizeof info->fix.id);
    info->fix.mem_start = __pa(mem);
    info->fix.mem_len = PAGE_SIZE << MEM_ORDER;
    info->fix.regs_start = __pa(regs);
    info->fix.regs_len = PAGE_SIZE;
    info->fix.visual = FB_VISUAL_TRUECOLOR;
    info->fix.line_length = 64 * 4;
    info->fix.pan_step_y = 2;
    info->fix.wrap_step_y = 4;
    info->fix.pan_step_x = 0;
    info->var.res_x = info->var.virtual_x = 64;
    info->var.res_y = 32;
    info->var.virtual_y = 64;
    info->var.bits_per_pixel = 32;
    info->var.pixel_clock = 39721;
    info->var.left_margin = 40;
    info->var.right_margin = 24;
    info->var.upper_margin = 32;
    info->var.lower_margin = 11;
    info->var.hsync_length = 96;
    info->var.vsync_length = 2;
    info->mapped_mem = mem;
    info->ops = use_ops;
    fb_alloc_cmap(&info->cmap, 16, 0);
  }
  ~test_fb() {
    fb_dealloc_cmap(&info->cmap);
    framebuffer_release(info);
    free_pages(reinterpret_cast<unsigned long>(mem), MEM_ORDER);
    free_pages(reinterpret_cast<unsigned long>(regs), 0);
  }

  // The text of an attribute file, or a negative error.
  long show(const char* name, char* page) {
    device_attribute* a = device_find_attribute(info->class_dev, name);
    return a ? a->show(info->class_dev, a, page) : -ENOENT;
  }
  long store(const char* name, const void* data, size_t len) {
    device_attribute* a = device_find_attribute(info->class_dev, name);
    return a ? a->store(info->class_dev, a, static_cast<const char*>(data), len) : -ENOENT;
  }
  long store(const char* name, const char* text) { return store(name, text, strlen(text)); }
};

// The core, its device file and /proc/fb, once.
inline void fb_up() {
  ramfs_type();
  driver_model_up();
  chrdev_init();
  tasks_up();
  fbmem_init();
}

inline long proc_fb(char* buf, size_t size) { return seq_read_all(&proc_fb_seq_ops, buf, size); }

// Collects the events of the notifier chain; refuses unbinding when asked.
struct fb_event_log {
  notifier_block nb = {};
  u32 events[32] = {};
  int count = 0;
  bool refuse_unbind = false;
  int early_blank_result = 0;

  static fb_event_log*& current() {
    static fb_event_log* log;
    return log;
  }
  static int call(notifier_block*, u32 event, void*) {
    fb_event_log* l = current();
    if (l->count < 32) l->events[l->count++] = event;
    if (event == FB_EVENT_FB_UNBIND && l->refuse_unbind) return NOTIFY_BAD;
    if (event == FB_EARLY_EVENT_BLANK) return l->early_blank_result;
    return 0;
  }
  fb_event_log() {
    nb.notifier_call = call;
    current() = this;
    fb_register_client(&nb);
  }
  ~fb_event_log() {
    fb_unregister_client(&nb);
    current() = nullptr;
  }
  bool saw(u32 event) const {
    for (int i = 0; i < count; ++i)
      if (events[i] == event) return true;
    return false;
  }
};

}  // namespace zelvo::ktest
