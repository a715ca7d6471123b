// The attribute files of a frame buffer's class device "fbN": geometry,
// panning, rotation, depth, blanking, suspend state, name, stride and the
// video modes, read and changed as text (the mode list as binary records).
#include <zelvo/console.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fb.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "fb_internal.h"

namespace zelvo {

int mode_string(char* buf, size_t size, const fb_videomode* mode) {
  char m = 'U', v = 'p';
  if (mode->kind_flags & FB_MODE_IS_STANDARD)
    m = 'S';
  else if (mode->kind_flags & FB_MODE_IS_VESA)
    m = 'V';
  else if (mode->kind_flags & FB_MODE_IS_DETAILED)
    m = 'D';
  if (mode->vmode_flags & FB_VMODE_DOUBLE)
    v = 'd';
  else if (mode->vmode_flags & FB_VMODE_INTERLACED)
    v = 'i';
  return scnprintf(buf, size, "%c:%dx%d%c-%d\n", m, mode->res_x, mode->res_y, v, mode->refresh);
}

namespace {

fb_info* dev_fb(device* dev) { return static_cast<fb_info*>(dev_get_drvdata(dev)); }

// Applies var with force, as a change coming from user space.
int activate(fb_info* info, fb_var_screeninfo* var) {
  var->activate |= FB_ACTIVATE_FORCE;
  console_lock();
  info->flags |= FBINFO_MISC_USEREVENT;
  int err = fb_set_var(info, var);
  info->flags &= ~FBINFO_MISC_USEREVENT;
  console_unlock();
  return err;
}

long result(int err, size_t count) { return err ? err : static_cast<long>(count); }

u32 number(const char* buf) { return static_cast<u32>(simple_strtoul(buf, nullptr, 0)); }

// Two numbers with one separator character between them.
bool number_pair(const char* buf, size_t count, u32* a, u32* b) {
  char* last = nullptr;
  *a = static_cast<u32>(simple_strtoul(buf, &last, 0));
  ++last;
  if (static_cast<size_t>(last - buf) >= count) return false;
  *b = static_cast<u32>(simple_strtoul(last, &last, 0));
  return true;
}

long show_bpp(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", dev_fb(dev)->var.bits_per_pixel);
}
long store_bpp(device* dev, device_attribute*, const char* buf, size_t count) {
  fb_info* info = dev_fb(dev);
  fb_var_screeninfo var = info->var;
  var.bits_per_pixel = number(buf);
  return result(activate(info, &var), count);
}

long show_empty(device*, device_attribute*, char*) { return 0; }
long store_ignored(device*, device_attribute*, const char*, size_t) { return 0; }

long store_blank(device* dev, device_attribute*, const char* buf, size_t count) {
  fb_info* info = dev_fb(dev);
  console_lock();
  info->flags |= FBINFO_MISC_USEREVENT;
  int err = fb_blank(info, static_cast<int>(number(buf)));
  info->flags &= ~FBINFO_MISC_USEREVENT;
  console_unlock();
  return err < 0 ? err : static_cast<long>(count);
}

long show_mode(device* dev, device_attribute*, char* buf) {
  fb_info* info = dev_fb(dev);
  if (!info->current_mode) return 0;
  return mode_string(buf, PAGE_SIZE, info->current_mode);
}
long store_mode(device* dev, device_attribute*, const char* buf, size_t count) {
  fb_info* info = dev_fb(dev);
  char line[64];
  fb_modelist* m;
  list_for_each_entry(m, &info->mode_list, list) {
    size_t len = static_cast<size_t>(mode_string(line, sizeof line, &m->mode));
    if (strncmp(buf, line, count > len ? count : len)) continue;
    fb_var_screeninfo var = info->var;
    fb_videomode_to_var(&var, &m->mode);
    int err = activate(info, &var);
    if (err) return err;
    info->current_mode = &m->mode;
    return static_cast<long>(count);
  }
  return -EINVAL;
}

long show_modes(device* dev, device_attribute*, char* buf) {
  fb_info* info = dev_fb(dev);
  size_t i = 0;
  fb_modelist* m;
  list_for_each_entry(m, &info->mode_list, list) {
    if (i >= PAGE_SIZE - 1) break;
    i += static_cast<size_t>(mode_string(buf + i, PAGE_SIZE - i, &m->mode));
  }
  return static_cast<long>(i);
}

u32 le32_at(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// The records are user data: each field is read on its own, and the name
// pointer they carry is never followed.
void mode_from_record(fb_videomode* mode, const u8* rec) {
  u32 w[14];
  for (int i = 0; i < 14; ++i) w[i] = le32_at(rec + 4 * i);
  mode->name = nullptr;
  mode->refresh = w[1];
  mode->res_x = w[2];
  mode->res_y = w[3];
  mode->pixel_clock = w[4];
  mode->left_margin = w[5];
  mode->right_margin = w[6];
  mode->upper_margin = w[7];
  mode->lower_margin = w[8];
  mode->hsync_length = w[9];
  mode->vsync_length = w[10];
  mode->sync_flags = w[11];
  mode->vmode_flags = w[12];
  mode->kind_flags = w[13];
}

long store_modes(device* dev, device_attribute*, const char* buf, size_t count) {
  fb_info* info = dev_fb(dev);
  if (count % FB_VIDEOMODE_USER_SIZE) return -EINVAL;
  u32 n = static_cast<u32>(count / FB_VIDEOMODE_USER_SIZE);
  fb_videomode* modes = nullptr;
  if (n) {
    modes = static_cast<fb_videomode*>(kmalloc(n * sizeof *modes, GFP_KERNEL));
    if (!modes) return -ENOMEM;
    for (u32 i = 0; i < n; ++i)
      mode_from_record(&modes[i], reinterpret_cast<const u8*>(buf) + i * FB_VIDEOMODE_USER_SIZE);
  }
  if (!lock_fb_info(info)) {
    kfree(modes);
    return -ENODEV;
  }
  console_lock();
  list_head old_list;
  INIT_LIST_HEAD(&old_list);
  list_splice_init(&info->mode_list, &old_list);
  fb_videomode_to_modelist(modes, static_cast<int>(n), &info->mode_list);
  if (fb_new_modelist(info)) {
    fb_destroy_modelist(&info->mode_list);
    list_splice_init(&old_list, &info->mode_list);
  } else {
    fb_destroy_modelist(&old_list);
    // The selected mode lived in the list just freed.
    info->current_mode = nullptr;
  }
  console_unlock();
  unlock_fb_info(info);
  kfree(modes);
  return 0;
}

long show_pan(device* dev, device_attribute*, char* buf) {
  fb_info* info = dev_fb(dev);
  return snprintf(buf, PAGE_SIZE, "%d,%d\n", info->var.offset_x, info->var.offset_y);
}
long store_pan(device* dev, device_attribute*, const char* buf, size_t count) {
  fb_info* info = dev_fb(dev);
  fb_var_screeninfo var = info->var;
  if (!number_pair(buf, count, &var.offset_x, &var.offset_y)) return -EINVAL;
  console_lock();
  int err = fb_pan_display(info, &var);
  console_unlock();
  return err < 0 ? err : static_cast<long>(count);
}

long show_virtual(device* dev, device_attribute*, char* buf) {
  fb_info* info = dev_fb(dev);
  return snprintf(buf, PAGE_SIZE, "%d,%d\n", info->var.virtual_x, info->var.virtual_y);
}
long store_virtual(device* dev, device_attribute*, const char* buf, size_t count) {
  fb_info* info = dev_fb(dev);
  fb_var_screeninfo var = info->var;
  if (!number_pair(buf, count, &var.virtual_x, &var.virtual_y)) return -EINVAL;
  return result(activate(info, &var), count);
}

long show_name(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%.16s\n", dev_fb(dev)->fix.id);
}
long show_stride(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", dev_fb(dev)->fix.line_length);
}

long show_rotate(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", dev_fb(dev)->var.rotate);
}
long store_rotate(device* dev, device_attribute*, const char* buf, size_t count) {
  fb_info* info = dev_fb(dev);
  fb_var_screeninfo var = info->var;
  var.rotate = number(buf);
  return result(activate(info, &var), count);
}

long show_state(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", dev_fb(dev)->state);
}
long store_state(device* dev, device_attribute*, const char* buf, size_t count) {
  fb_info* info = dev_fb(dev);
  u32 state = number(buf);
  if (!lock_fb_info(info)) return -ENODEV;
  console_lock();
  fb_set_suspend(info, static_cast<int>(state));
  console_unlock();
  unlock_fb_info(info);
  return static_cast<long>(count);
}

const device_attribute device_attrs[] = {
    {{"bits_per_pixel", 0644}, show_bpp, store_bpp},
    {{"blank", 0644}, show_empty, store_blank},
    {{"console", 0644}, show_empty, store_ignored},
    {{"cursor", 0644}, show_empty, store_ignored},
    {{"mode", 0644}, show_mode, store_mode},
    {{"modes", 0644}, show_modes, store_modes},
    {{"pan", 0644}, show_pan, store_pan},
    {{"virtual_size", 0644}, show_virtual, store_virtual},
    {{"name", 0444}, show_name, nullptr},
    {{"stride", 0444}, show_stride, nullptr},
    {{"rotate", 0644}, show_rotate, store_rotate},
    {{"state", 0644}, show_state, store_state},
};
constexpr int NR_ATTRS = sizeof device_attrs / sizeof device_attrs[0];

}  // namespace

int fb_init_device(fb_info* info) {
  dev_set_drvdata(info->class_dev, info);
  int i = 0;
  for (; i < NR_ATTRS; ++i)
    if (device_create_file(info->class_dev, &device_attrs[i])) break;
  if (i < NR_ATTRS) {
    while (--i >= 0) device_remove_file(info->class_dev, &device_attrs[i]);
    info->sysfs_flags &= ~1;
  } else {
    info->sysfs_flags |= 1;
  }
  return 0;
}

void fb_cleanup_device(fb_info* info) {
  if (!(info->sysfs_flags & 1)) return;
  // Unlinking took the class device away, and its files with it.
  if (info->class_dev)
    for (int i = 0; i < NR_ATTRS; ++i) device_remove_file(info->class_dev, &device_attrs[i]);
  info->sysfs_flags &= ~1;
}

}  // namespace zelvo
