// The framebuffer core: 32 slots of registered frame buffers, their class
// devices "fbN" in the class "graphics", the notifier chain of in-kernel
// clients, the parameter changes (set, pan, blank, suspend) that drivers
// and the device file go through, and the "video=" options.
#include <zelvo/console.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fb.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "fb_internal.h"

namespace zelvo {

fb_info* registered_fb[FB_MAX];
int num_registered_fb;
char* fb_mode_option;
device_class* fb_class;
mutex registration_lock;

namespace {

blocking_notifier_head fb_notifier_list;
char* video_options[FB_MAX];
bool ofonly;

// Sends an event about info with its data.
int notify(u32 event, fb_info* info, void* data) {
  fb_event e = {info, data};
  return fb_notifier_call_chain(event, &e);
}

// The generic frame buffer old conflicts with the ranges of a when one of
// its ranges starts at or strictly inside one of a's.
bool apertures_overlap(const fb_apertures* gen, const fb_apertures* hw) {
  if (!gen || !hw) return false;
  for (u32 i = 0; i < hw->count; ++i) {
    const fb_aperture& h = hw->ranges[i];
    for (u32 j = 0; j < gen->count; ++j) {
      const fb_aperture& g = gen->ranges[j];
      printk(KERN_DEBUG "checking generic (%llx %llx) vs hw (%llx %llx)\n", static_cast<unsigned long long>(g.base),
             static_cast<unsigned long long>(g.size), static_cast<unsigned long long>(h.base),
             static_cast<unsigned long long>(h.size));
      if (g.base == h.base || (g.base > h.base && g.base - h.base < h.size)) return true;
    }
  }
  return false;
}

bool fb_is_primary_device(const fb_info* info) {
  return info->apertures && info->apertures->count && info->apertures->ranges[0].base == 0xA0000;
}

int do_unregister_framebuffer(fb_info* info);

void do_remove_conflicting_framebuffers(fb_apertures* a, const char* name, bool primary) {
  for (int i = 0; i < FB_MAX; ++i) {
    fb_info* old = registered_fb[i];
    if (!old || !(old->flags & FBINFO_MISC_FIRMWARE)) continue;
    if (apertures_overlap(old->apertures, a) || (primary && fb_is_primary_device(old))) {
      printk(KERN_INFO "fb: conflicting fb hw usage %s vs %s - removing generic driver\n", name, old->fix.id);
      do_unregister_framebuffer(old);
    }
  }
}

int do_register_framebuffer(fb_info* info) {
  if (info->flags & FBINFO_FOREIGN_ENDIAN) {
    printk(KERN_ERR "%s: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer\n", info->fix.id);
    return -ENOSYS;
  }
  do_remove_conflicting_framebuffers(info->apertures, info->fix.id, false);
  if (num_registered_fb == FB_MAX) return -ENXIO;
  ++num_registered_fb;
  int i = 0;
  while (i < FB_MAX && registered_fb[i]) ++i;
  info->index = i;
  atomic_set(&info->refcount, 1);
  __mutex_init(&info->lock, "&fb_info->lock", nullptr);
  __mutex_init(&info->mm_lock, "&fb_info->mm_lock", nullptr);

  info->class_dev = nullptr;
  if (fb_class) {
    device* d = device_create(fb_class, info->parent, MKDEV(FB_MAJOR, static_cast<u32>(i)), nullptr, "fb%d", i);
    if (IS_ERR(d)) {
      printk(KERN_WARNING "Unable to create device for framebuffer %d; errno = %ld\n", i, PTR_ERR(d));
    } else {
      info->class_dev = d;
      fb_init_device(info);
    }
  }

  if (!info->pixmap.addr) {
    info->pixmap.addr = static_cast<u8*>(kmalloc(FBPIXMAPSIZE, GFP_KERNEL));
    if (info->pixmap.addr) {
      info->pixmap.size = FBPIXMAPSIZE;
      info->pixmap.buffer_align = 1;
      info->pixmap.row_align = 1;
      info->pixmap.access_align = 32;
      info->pixmap.flags = FB_PIXMAP_DEFAULT;
    }
  }
  info->pixmap.offset = 0;
  if (!info->pixmap.width_mask) info->pixmap.width_mask = 0xffffffffu;
  if (!info->pixmap.height_mask) info->pixmap.height_mask = 0xffffffffu;

  if (!info->mode_list.prev || !info->mode_list.next) INIT_LIST_HEAD(&info->mode_list);
  fb_videomode mode;
  fb_var_to_videomode(&mode, &info->var);
  fb_add_videomode(&mode, &info->mode_list);

  registered_fb[i] = info;
  if (!lock_fb_info(info)) return -ENODEV;
  console_lock();
  notify(FB_EVENT_FB_REGISTERED, info, nullptr);
  console_unlock();
  unlock_fb_info(info);
  return 0;
}

bool slot_holds(const fb_info* info) {
  return info->index >= 0 && info->index < FB_MAX && registered_fb[info->index] == info;
}

int do_unregister_framebuffer(fb_info* info) {
  if (!slot_holds(info)) return -EINVAL;
  if (!lock_fb_info(info)) return -ENODEV;
  console_lock();
  int ret = notify(FB_EVENT_FB_UNBIND, info, nullptr);
  console_unlock();
  unlock_fb_info(info);
  if (ret) return -EINVAL;

  unlink_framebuffer(info);
  if (info->pixmap.addr && (info->pixmap.flags & FB_PIXMAP_DEFAULT)) {
    kfree(info->pixmap.addr);
    info->pixmap.addr = nullptr;
  }
  fb_destroy_modelist(&info->mode_list);
  info->current_mode = nullptr;
  registered_fb[info->index] = nullptr;
  --num_registered_fb;
  fb_cleanup_device(info);
  console_lock();
  notify(FB_EVENT_FB_UNREGISTERED, info, nullptr);
  console_unlock();
  put_fb_info(info);
  return 0;
}

}  // namespace

void put_fb_info(fb_info* info) {
  if (atomic_dec_return(&info->refcount) != 0) return;
  if (info->ops && info->ops->destroy) info->ops->destroy(info);
}

fb_info* get_fb_info(u32 idx) {
  if (idx >= FB_MAX) return nullptr;
  mutex_lock(&registration_lock);
  fb_info* info = registered_fb[idx];
  if (info) atomic_inc(&info->refcount);
  mutex_unlock(&registration_lock);
  return info;
}

fb_info* framebuffer_alloc(size_t size, device* parent) {
  constexpr size_t align = 4;
  size_t record = (sizeof(fb_info) + align - 1) & ~(align - 1);
  auto* p = static_cast<u8*>(kzalloc(record + size, GFP_KERNEL));
  if (!p) return nullptr;
  auto* info = reinterpret_cast<fb_info*>(p);
  if (size) info->driver_priv = p + record;
  info->parent = parent;
  return info;
}

void framebuffer_release(fb_info* info) {
  if (!info) return;
  kfree(info->apertures);
  kfree(info);
}

int register_framebuffer(fb_info* info) {
  mutex_lock(&registration_lock);
  int ret = do_register_framebuffer(info);
  mutex_unlock(&registration_lock);
  return ret;
}

int unregister_framebuffer(fb_info* info) {
  mutex_lock(&registration_lock);
  int ret = do_unregister_framebuffer(info);
  mutex_unlock(&registration_lock);
  return ret;
}

int unlink_framebuffer(fb_info* info) {
  if (!slot_holds(info)) return -EINVAL;
  if (info->class_dev && fb_class) {
    device_destroy(fb_class, MKDEV(FB_MAJOR, static_cast<u32>(info->index)));
    info->class_dev = nullptr;
  }
  return 0;
}

void remove_conflicting_framebuffers(fb_apertures* a, const char* name, bool primary) {
  mutex_lock(&registration_lock);
  do_remove_conflicting_framebuffers(a, name, primary);
  mutex_unlock(&registration_lock);
}

bool lock_fb_info(fb_info* info) {
  mutex_lock(&info->lock);
  if (!info->ops) {
    mutex_unlock(&info->lock);
    return false;
  }
  return true;
}

int fb_register_client(notifier_block* nb) { return blocking_notifier_chain_register(&fb_notifier_list, nb); }
int fb_unregister_client(notifier_block* nb) { return blocking_notifier_chain_unregister(&fb_notifier_list, nb); }
int fb_notifier_call_chain(u32 val, void* v) { return blocking_notifier_call_chain(&fb_notifier_list, val, v); }

int fb_pan_display(fb_info* info, fb_var_screeninfo* var) {
  const fb_fix_screeninfo* fix = &info->fix;
  u32 yoffset = var->offset_y, xoffset = var->offset_x;
  bool ywrap = var->vmode_flags & FB_VMODE_YWRAP;
  if (yoffset > 0) {
    u32 step = ywrap ? fix->wrap_step_y : fix->pan_step_y;
    if (!step || yoffset % step) return -EINVAL;
  }
  if (xoffset > 0 && (!fix->pan_step_x || xoffset % fix->pan_step_x)) return -EINVAL;
  // The current virtual size, never the requested one, bounds the offsets;
  // with y-wrap the whole virtual height may be the offset. A virtual size
  // below the visible one allows no offset.
  const fb_var_screeninfo& cur = info->var;
  u32 y_limit = cur.virtual_y;
  if (!(ywrap && yoffset > 0)) y_limit = cur.virtual_y >= cur.res_y ? cur.virtual_y - cur.res_y : 0;
  u32 x_limit = cur.virtual_x >= cur.res_x ? cur.virtual_x - cur.res_x : 0;
  if (yoffset > y_limit || xoffset > x_limit) return -EINVAL;
  if (!info->ops || !info->ops->pan_display) return -EINVAL;
  int err = info->ops->pan_display(var, info);
  if (err) return err;
  info->var.offset_x = var->offset_x;
  info->var.offset_y = var->offset_y;
  if (var->vmode_flags & FB_VMODE_YWRAP)
    info->var.vmode_flags |= FB_VMODE_YWRAP;
  else
    info->var.vmode_flags &= ~FB_VMODE_YWRAP;
  return 0;
}

namespace {

// The capabilities that clients need against those the mode would have.
int fb_check_caps(fb_info* info, fb_var_screeninfo* var, u32 activate) {
  fb_caps caps = {}, fbcaps = {};
  if (activate & FB_ACTIVATE_ALL) caps.flags = 1;
  notify(FB_EVENT_GET_REQ, info, &caps);
  info->ops->get_caps(info, &fbcaps, var);
  if ((fbcaps.x ^ caps.x) & caps.x || (fbcaps.y ^ caps.y) & caps.y || fbcaps.len < caps.len) return -EINVAL;
  return 0;
}

}  // namespace

int fb_set_var(fb_info* info, fb_var_screeninfo* var) {
  u32 activate = var->activate;
  if (var->activate & FB_ACTIVATE_INV_MODE) {
    fb_videomode mode1, mode2;
    fb_var_to_videomode(&mode1, var);
    fb_var_to_videomode(&mode2, &info->var);
    if (fb_mode_is_equal(&mode1, &mode2)) return -EINVAL;
    if (notify(FB_EVENT_MODE_DELETE, info, &mode1)) return -EINVAL;
    // A selected mode that goes is no longer selected.
    if (info->current_mode && fb_mode_is_equal(info->current_mode, &mode1)) info->current_mode = nullptr;
    fb_delete_videomode(&mode1, &info->mode_list);
    return 0;
  }
  if (!(var->activate & FB_ACTIVATE_FORCE) && !memcmp(&info->var, var, sizeof *var)) return 0;
  if ((info->fix.capabilities & FB_CAP_FOURCC) && var->grayscale > 1) {
    const fb_bitfield* f[4] = {&var->red, &var->green, &var->blue, &var->alpha};
    for (const fb_bitfield* b : f)
      if (b->offset || b->length || b->msb_is_right) return -EINVAL;
  }
  if (!info->ops || !info->ops->check_var) {
    *var = info->var;
    return 0;
  }
  int ret = info->ops->check_var(var, info);
  if (ret) return ret;
  if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW) return 0;
  if (info->ops->get_caps) {
    ret = fb_check_caps(info, var, activate);
    if (ret) return ret;
  }
  fb_var_screeninfo old = info->var;
  info->var = *var;
  if (info->ops->set_par) {
    ret = info->ops->set_par(info);
    if (ret) {
      info->var = old;
      printk(KERN_WARNING "detected fb_set_par error, error code: %d\n", ret);
      return ret;
    }
  }
  fb_pan_display(info, &info->var);
  fb_set_cmap(&info->cmap, info);
  fb_videomode mode;
  fb_var_to_videomode(&mode, &info->var);
  if (info->mode_list.next && !list_empty(&info->mode_list)) {
    ret = fb_add_videomode(&mode, &info->mode_list);
    if (ret) return ret;
  }
  if (info->flags & FBINFO_MISC_USEREVENT) {
    info->flags &= ~FBINFO_MISC_USEREVENT;
    notify((activate & FB_ACTIVATE_ALL) ? FB_EVENT_MODE_CHANGE_ALL : FB_EVENT_MODE_CHANGE, info, &mode);
  }
  return 0;
}

int fb_blank(fb_info* info, int blank) {
  // Levels are taken as unsigned: anything past power-down is power-down.
  if (static_cast<u32>(blank) > FB_BLANK_POWERDOWN) blank = FB_BLANK_POWERDOWN;
  int early = notify(FB_EARLY_EVENT_BLANK, info, &blank);
  int ret = -EINVAL;
  if (info->ops && info->ops->blank) ret = info->ops->blank(blank, info);
  if (!ret)
    notify(FB_EVENT_BLANK, info, &blank);
  else if (!early)
    notify(FB_R_EARLY_EVENT_BLANK, info, &blank);
  return ret;
}

void fb_set_suspend(fb_info* info, int state) {
  if (state) {
    notify(FB_EVENT_SUSPEND, info, nullptr);
    info->state = FBINFO_STATE_SUSPENDED;
  } else {
    info->state = FBINFO_STATE_RUNNING;
    notify(FB_EVENT_RESUME, info, nullptr);
  }
}

int fb_new_modelist(fb_info* info) {
  fb_modelist *m, *n;
  list_for_each_entry_safe(m, n, &info->mode_list, list) {
    fb_var_screeninfo var = info->var;
    fb_videomode back;
    fb_videomode_to_var(&var, &m->mode);
    var.activate = FB_ACTIVATE_TEST;
    int err = fb_set_var(info, &var);
    fb_var_to_videomode(&back, &var);
    if (err || !fb_mode_is_equal(&back, &m->mode)) {
      if (info->current_mode == &m->mode) info->current_mode = nullptr;
      list_del(&m->list);
      kfree(m);
    }
  }
  if (list_empty(&info->mode_list)) return 1;
  return notify(FB_EVENT_NEW_MODELIST, info, nullptr);
}

// ---- options ---------------------------------------------------------------------

int video_setup(char* options) {
  if (!options || !*options) return 1;
  if (!strncmp(options, "ofonly", 6)) {
    ofonly = true;
    return 1;
  }
  if (!strchr(options, ':')) {
    fb_mode_option = options;
    return 1;
  }
  for (char*& slot : video_options) {
    if (!slot) {
      slot = options;
      break;
    }
  }
  return 1;
}

int fb_get_options(const char* name, char** option) {
  char* opt = nullptr;
  int retval = 0;
  size_t name_len = name ? strlen(name) : 0;
  if (name_len && ofonly && strncmp(name, "offb", 4)) retval = 1;
  if (name_len && !retval) {
    for (char* o : video_options) {
      if (!o || !*o) continue;
      if (!strncmp(name, o, name_len) && o[name_len] == ':') opt = o + name_len + 1;
    }
  }
  if (opt && !strncmp(opt, "off", 3)) retval = 1;
  if (option) *option = opt;
  return retval;
}

void fb_options_reset() {
  for (char*& slot : video_options) slot = nullptr;
  ofonly = false;
  fb_mode_option = nullptr;
}

// ---- helpers for drivers and clients ------------------------------------------

int fb_get_color_depth(const fb_var_screeninfo* var, const fb_fix_screeninfo* fix) {
  if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10) return 1;
  if (var->green.length == var->blue.length && var->green.length == var->red.length &&
      var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
    return static_cast<int>(var->green.length);
  return static_cast<int>(var->green.length + var->red.length + var->blue.length);
}

void fb_pad_aligned_buffer(u8* dst, u32 d_pitch, const u8* src, u32 s_pitch, u32 height) {
  for (u32 i = 0; i < height; ++i) {
    memcpy(dst, src, s_pitch);
    src += s_pitch;
    dst += d_pitch;
  }
}

void fb_pad_unaligned_buffer(u8* dst, u32 d_pitch, const u8* src, u32 idx, u32 height, u32 shift_high,
                             u32 shift_low, u32 mod) {
  u8 mask = static_cast<u8>(0xfff << shift_high);
  for (u32 i = height; i--;) {
    for (u32 j = 0; j < idx; ++j) {
      u8 tmp = dst[j];
      tmp &= mask;
      tmp |= static_cast<u8>(*src >> shift_low);
      dst[j] = tmp;
      dst[j + 1] = static_cast<u8>(*src << shift_high);
      ++src;
    }
    u8 tmp = dst[idx];
    tmp &= mask;
    tmp |= static_cast<u8>(*src >> shift_low);
    dst[idx] = tmp;
    if (shift_high < mod) dst[idx + 1] = static_cast<u8>(*src << shift_high);
    ++src;
    dst += d_pitch;
  }
}

u8* fb_get_buffer_offset(fb_info* info, fb_pixmap* buf, u32 size) {
  if (buf->flags & FB_PIXMAP_IO) {
    if (info->ops && info->ops->sync && (buf->flags & FB_PIXMAP_SYNC)) info->ops->sync(info);
    return buf->addr;
  }
  u32 align = buf->buffer_align ? buf->buffer_align : 1;
  u32 offset = (buf->offset + align - 1) & ~(align - 1);
  if (offset + size > buf->size) {
    if (info->ops && info->ops->sync && (buf->flags & FB_PIXMAP_SYNC)) info->ops->sync(info);
    offset = 0;
  }
  buf->offset = offset + size;
  return buf->addr + offset;
}

int fb_show_logo(fb_info*, int) { return 0; }
int fb_prepare_logo(fb_info*, int) { return 0; }

// ---- start-up ---------------------------------------------------------------------

namespace {
device_class graphics_class = {.name = "graphics"};
bool fbmem_up;
}  // namespace

int fbmem_init() {
  if (fbmem_up) return 0;
  fbmem_up = true;
  fb_proc_init();
  if (fb_chrdev_init()) printk("unable to get major %d for fb devs\n", FB_MAJOR);
  int err = class_register(&graphics_class);
  if (err) {
    printk(KERN_WARNING "Unable to create fb class; errno = %ld\n", static_cast<long>(err));
    fb_class = nullptr;
  } else {
    fb_class = &graphics_class;
  }
  return 0;
}
subsys_initcall(fbmem_init);

}  // namespace zelvo
