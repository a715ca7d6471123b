// Video modes: the built-in mode database, conversions between modes and
// screen parameters, the per-frame-buffer mode lists, validation against a
// monitor's limits and the search that turns a mode string ("1024x768-16@60",
// "800x600M") into screen parameters.
#include <zelvo/errno.h>
#include <zelvo/fb.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

// Columns: name, refresh, resolution, pixel clock (ps), left, right, upper
// and lower margins, hsync and vsync lengths, sync and vmode flags, kind.
const fb_videomode modedb[MODEDB_SIZE] = {
    {nullptr, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0, 0},
    {nullptr, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0, 0},
    {nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 0, 0, 0},
    {nullptr, 87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, 1, 0},
    {nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0, 0},
    {nullptr, 72, 640, 480, 31746, 144, 40, 30, 8, 40, 3, 0, 0, 0},
    {nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0, 0},
    {nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0, 0},
    {nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, 0, 0},
    {nullptr, 89, 1152, 864, 15384, 96, 16, 110, 1, 216, 10, 0, 1, 0},
    {nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 3, 0, 0},
    {nullptr, 60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0, 0},
    {nullptr, 100, 640, 480, 21834, 96, 32, 36, 8, 96, 6, 0, 0, 0},
    {nullptr, 60, 1152, 864, 11123, 208, 64, 16, 4, 256, 8, 0, 0, 0},
    {nullptr, 85, 800, 600, 16460, 160, 64, 36, 16, 64, 5, 0, 0, 0},
    {nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, 0, 0},
    {nullptr, 87, 1280, 1024, 12500, 56, 16, 128, 1, 216, 12, 0, 1, 0},
    {nullptr, 100, 800, 600, 14357, 160, 64, 30, 4, 64, 6, 0, 0, 0},
    {nullptr, 76, 1024, 768, 11764, 208, 8, 36, 16, 120, 3, 0, 0, 0},
    {nullptr, 70, 1152, 864, 10869, 106, 56, 20, 1, 160, 10, 0, 0, 0},
    {nullptr, 61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, 0, 0},
    {nullptr, 60, 1400, 1050, 9259, 136, 40, 13, 1, 112, 3, 0, 0, 0},
    {nullptr, 75, 1400, 1050, 7190, 120, 56, 23, 10, 112, 13, 3, 0, 0},
    {nullptr, 60, 1400, 1050, 9259, 128, 40, 12, 0, 112, 3, 3, 0, 0},
    {nullptr, 85, 1024, 768, 10111, 192, 32, 34, 14, 160, 6, 0, 0, 0},
    {nullptr, 78, 1152, 864, 9090, 228, 88, 32, 0, 84, 12, 0, 0, 0},
    {nullptr, 70, 1280, 1024, 7905, 224, 32, 28, 8, 160, 8, 0, 0, 0},
    {nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 84, 1152, 864, 7407, 184, 312, 32, 0, 128, 12, 0, 0, 0},
    {nullptr, 74, 1280, 1024, 7407, 256, 32, 34, 3, 144, 3, 0, 0, 0},
    {nullptr, 100, 1024, 768, 8658, 192, 32, 21, 3, 192, 10, 0, 0, 0},
    {nullptr, 76, 1280, 1024, 7407, 248, 32, 34, 3, 104, 3, 0, 0, 0},
    {nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0, 0, 0},
    {nullptr, 100, 1152, 864, 7264, 224, 32, 17, 2, 128, 19, 0, 0, 0},
    {nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 3, 0, 0},
    {nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 60, 1680, 1050, 6848, 280, 104, 30, 3, 176, 6, 3, 0, 0},
    {nullptr, 85, 1600, 1200, 4545, 272, 16, 37, 4, 192, 3, 3, 0, 0},
    {nullptr, 100, 1280, 1024, 5502, 256, 32, 26, 7, 128, 15, 0, 0, 0},
    {nullptr, 64, 1800, 1440, 4347, 304, 96, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 70, 1800, 1440, 4000, 304, 96, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 78, 512, 384, 49603, 48, 16, 16, 1, 64, 3, 0, 0, 0},
    {nullptr, 85, 512, 384, 45454, 48, 16, 16, 1, 64, 3, 0, 0, 0},
    {nullptr, 70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, 2, 0},
    {nullptr, 60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, 2, 0},
    {nullptr, 72, 320, 240, 63492, 16, 16, 16, 4, 48, 2, 0, 2, 0},
    {nullptr, 56, 400, 300, 55555, 64, 16, 10, 1, 32, 1, 0, 2, 0},
    {nullptr, 60, 400, 300, 50000, 48, 16, 11, 1, 64, 2, 0, 2, 0},
    {nullptr, 72, 400, 300, 40000, 32, 24, 11, 19, 64, 3, 0, 2, 0},
    {nullptr, 56, 480, 300, 46176, 80, 16, 10, 1, 40, 1, 0, 2, 0},
    {nullptr, 60, 480, 300, 41858, 56, 16, 11, 1, 80, 2, 0, 2, 0},
    {nullptr, 63, 480, 300, 40000, 56, 16, 11, 1, 80, 2, 0, 2, 0},
    {nullptr, 72, 480, 300, 33386, 40, 24, 11, 19, 80, 3, 0, 2, 0},
    {nullptr, 60, 1920, 1200, 5177, 128, 336, 1, 38, 208, 3, 3, 0, 0},
    {nullptr, 60, 1152, 768, 14047, 158, 26, 29, 3, 136, 6, 3, 0, 0},
    {nullptr, 60, 1366, 768, 13806, 120, 10, 14, 3, 32, 5, 0, 0, 0},
    {nullptr, 60, 1280, 800, 12048, 200, 64, 24, 1, 136, 3, 0, 0, 0},
    {nullptr, 50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, 1, 0},
    {nullptr, 50, 800, 520, 58823, 144, 64, 72, 28, 80, 5, 0, 1, 0},
    {nullptr, 60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0, 0, 0},
};

namespace {

struct mode_totals {
  u32 htotal, vtotal;
};

// Horizontal and vertical totals of a timing; the vertical one is halved for
// interlace and doubled for double scan.
mode_totals totals(u32 xres, u32 yres, u32 left, u32 right, u32 hsync, u32 upper, u32 lower, u32 vsync,
                   u32 vmode) {
  mode_totals t = {xres + right + hsync + left, yres + lower + vsync + upper};
  if (vmode & FB_VMODE_INTERLACED) t.vtotal /= 2;
  if (vmode & FB_VMODE_DOUBLE) t.vtotal *= 2;
  return t;
}

mode_totals var_totals(const fb_var_screeninfo* v) {
  return totals(v->res_x, v->res_y, v->left_margin, v->right_margin, v->hsync_length, v->upper_margin,
                v->lower_margin, v->vsync_length, v->vmode_flags);
}

u32 abs_diff(u32 a, u32 b) { return a > b ? a - b : b - a; }

// Decimal digits from s, stopping at the first non-digit.
u32 decimal(const char* s) {
  u32 v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<u32>(*s++ - '0');
  return v;
}

bool list_usable(const list_head* head) { return head && head->next && head->prev; }

}  // namespace

u32 fb_mode_refresh(const fb_videomode* m) {
  if (!m->pixel_clock) return 0;
  mode_totals t = totals(m->res_x, m->res_y, m->left_margin, m->right_margin, m->hsync_length, m->upper_margin,
                         m->lower_margin, m->vsync_length, m->vmode_flags);
  // A zero total comes only from a hostile or broken timing: no rate.
  if (!t.htotal || !t.vtotal) return 0;
  u32 dotclock = (1000000000u / m->pixel_clock) * 1000u;
  return (dotclock / t.htotal) / t.vtotal;
}

void fb_var_to_videomode(fb_videomode* mode, const fb_var_screeninfo* var) {
  mode->name = nullptr;
  mode->res_x = var->res_x;
  mode->res_y = var->res_y;
  mode->pixel_clock = var->pixel_clock;
  mode->left_margin = var->left_margin;
  mode->right_margin = var->right_margin;
  mode->upper_margin = var->upper_margin;
  mode->lower_margin = var->lower_margin;
  mode->hsync_length = var->hsync_length;
  mode->vsync_length = var->vsync_length;
  mode->sync_flags = var->sync_flags;
  mode->vmode_flags = var->vmode_flags & FB_VMODE_MASK;
  mode->kind_flags = FB_MODE_IS_FROM_VAR;
  mode->refresh = fb_mode_refresh(mode);
}

void fb_videomode_to_var(fb_var_screeninfo* var, const fb_videomode* mode) {
  var->res_x = mode->res_x;
  var->res_y = mode->res_y;
  var->virtual_x = mode->res_x;
  var->virtual_y = mode->res_y;
  var->offset_x = 0;
  var->offset_y = 0;
  var->pixel_clock = mode->pixel_clock;
  var->left_margin = mode->left_margin;
  var->right_margin = mode->right_margin;
  var->upper_margin = mode->upper_margin;
  var->lower_margin = mode->lower_margin;
  var->hsync_length = mode->hsync_length;
  var->vsync_length = mode->vsync_length;
  var->sync_flags = mode->sync_flags;
  var->vmode_flags = mode->vmode_flags & FB_VMODE_MASK;
}

bool fb_mode_is_equal(const fb_videomode* a, const fb_videomode* b) {
  return a->res_x == b->res_x && a->res_y == b->res_y && a->pixel_clock == b->pixel_clock &&
         a->hsync_length == b->hsync_length && a->vsync_length == b->vsync_length &&
         a->left_margin == b->left_margin && a->right_margin == b->right_margin &&
         a->upper_margin == b->upper_margin && a->lower_margin == b->lower_margin &&
         a->sync_flags == b->sync_flags && a->vmode_flags == b->vmode_flags;
}

int fb_add_videomode(const fb_videomode* mode, list_head* head) {
  fb_modelist* m;
  list_for_each_entry(m, head, list) {
    if (fb_mode_is_equal(&m->mode, mode)) return 0;
  }
  m = static_cast<fb_modelist*>(kmalloc(sizeof *m, GFP_KERNEL));
  if (!m) return -ENOMEM;
  m->mode = *mode;
  list_add(&m->list, head);
  return 0;
}

void fb_delete_videomode(const fb_videomode* mode, list_head* head) {
  fb_modelist *m, *n;
  list_for_each_entry_safe(m, n, head, list) {
    if (fb_mode_is_equal(&m->mode, mode)) {
      list_del(&m->list);
      kfree(m);
    }
  }
}

void fb_destroy_modelist(list_head* head) {
  fb_modelist *m, *n;
  list_for_each_entry_safe(m, n, head, list) {
    list_del(&m->list);
    kfree(m);
  }
}

void fb_videomode_to_modelist(const fb_videomode* modes, int num, list_head* head) {
  INIT_LIST_HEAD(head);
  for (int i = 0; i < num; ++i)
    if (fb_add_videomode(&modes[i], head)) return;
}

const fb_videomode* fb_match_mode(const fb_var_screeninfo* var, list_head* head) {
  fb_videomode mode;
  fb_var_to_videomode(&mode, var);
  fb_modelist* m;
  list_for_each_entry(m, head, list) {
    if (fb_mode_is_equal(&m->mode, &mode)) return &m->mode;
  }
  return nullptr;
}

const fb_videomode* fb_find_best_mode(const fb_var_screeninfo* var, list_head* head) {
  const fb_videomode* best = nullptr;
  u32 diff = 0xffffffffu;
  fb_modelist* m;
  list_for_each_entry(m, head, list) {
    const fb_videomode* mode = &m->mode;
    if (mode->res_x < var->res_x || mode->res_y < var->res_y) continue;
    u32 d = (mode->res_x - var->res_x) + (mode->res_y - var->res_y);
    if (d < diff || (d == diff && best && mode->refresh > best->refresh)) {
      diff = d;
      best = mode;
    }
  }
  return best;
}

const fb_videomode* fb_find_nearest_mode(const fb_videomode* mode, list_head* head) {
  const fb_videomode* best = nullptr;
  u32 diff = 0xffffffffu, diff_refresh = 0xffffffffu;
  fb_modelist* m;
  list_for_each_entry(m, head, list) {
    const fb_videomode* cur = &m->mode;
    u32 d = abs_diff(cur->res_x, mode->res_x) + abs_diff(cur->res_y, mode->res_y);
    if (d < diff) {
      diff = d;
      diff_refresh = abs_diff(cur->refresh, mode->refresh);
      best = cur;
    } else if (d == diff) {
      u32 r = abs_diff(cur->refresh, mode->refresh);
      if (r < diff_refresh) {
        diff_refresh = r;
        best = cur;
      }
    }
  }
  return best;
}

const fb_videomode* fb_find_best_display(const fb_monspecs* mon, list_head* head) {
  if (!list_usable(head) || list_empty(head)) return nullptr;
  const fb_videomode *first = nullptr, *first_detailed = nullptr;
  fb_modelist* m;
  list_for_each_entry(m, head, list) {
    if (!first) first = &m->mode;
    if (!first_detailed && (m->mode.kind_flags & FB_MODE_IS_FIRST)) first_detailed = &m->mode;
  }
  if (mon->misc & FB_MISC_1ST_DETAIL) return first_detailed;
  if (mon->width_cm && mon->height_cm) {
    fb_var_screeninfo var = {};
    var.res_x = (u32{mon->width_cm} * 7200) / 254;
    var.res_y = (u32{mon->height_cm} * 7200) / 254;
    const fb_videomode* best = fb_find_best_mode(&var, head);
    if (best) return best;
  }
  return first_detailed ? first_detailed : first;
}

int fb_validate_mode(const fb_var_screeninfo* var, fb_info* info) {
  const fb_monspecs* s = &info->monitor;
  u32 hfmin = 29000, hfmax = 30000, vfmin = 60, vfmax = 60, dcmin = 0, dcmax = 25000000;
  bool own = s->h_freq_max && s->v_freq_max && s->dot_clock_max && s->h_freq_max >= s->h_freq_min &&
             s->v_freq_max >= s->v_freq_min && s->dot_clock_max >= s->dot_clock_min;
  if (own) {
    hfmin = s->h_freq_min;
    hfmax = s->h_freq_max;
    vfmin = s->v_freq_min;
    vfmax = s->v_freq_max;
    dcmin = s->dot_clock_min;
    dcmax = s->dot_clock_max;
  }
  if (!var->pixel_clock) return -EINVAL;
  mode_totals t = var_totals(var);
  // A timing without totals has no frequencies: refused, not divided by.
  if (!t.htotal || !t.vtotal) return -EINVAL;
  u32 dotclock = (1000000000u / var->pixel_clock) * 1000u;
  u32 hfreq = dotclock / t.htotal;
  hfreq = (hfreq + 500) / 1000 * 1000;
  u32 vfreq = hfreq / t.vtotal;
  if (vfreq < vfmin || vfreq > vfmax || hfreq < hfmin || hfreq > hfmax || dotclock < dcmin || dotclock > dcmax)
    return -EINVAL;
  return 0;
}

// EDID is not decoded here: the entry points say that nothing was found.
int fb_parse_edid(const u8*, fb_var_screeninfo*) { return 1; }
void fb_edid_to_monspecs(const u8*, fb_monspecs*) {}
void fb_edid_add_monspecs(const u8*, fb_monspecs*) {}
void fb_destroy_modedb(fb_videomode*) {}
int fb_get_mode(int, u32, fb_var_screeninfo*, fb_info*) { return -EINVAL; }
const u8* fb_firmware_edid(device*) { return nullptr; }

namespace {

int fb_try_mode(fb_var_screeninfo* var, fb_info* info, const fb_videomode* mode, u32 bpp) {
  fb_videomode_to_var(var, mode);
  var->bits_per_pixel = bpp;
  var->activate |= FB_ACTIVATE_TEST;
  int err = 0;
  if (info->ops && info->ops->check_var) err = info->ops->check_var(var, info);
  var->activate &= ~FB_ACTIVATE_TEST;
  return err;
}

// What the backward walk over a mode string found.
struct parsed_mode {
  u32 name_len;
  u32 res_x, res_y, bpp, refresh;
  bool res_given, bpp_given, refresh_given, yres_given;
  bool cvt, rb, interlace, margins;
};

void parse_mode_string(const char* name, u32 default_bpp, parsed_mode* p) {
  *p = {};
  u32 len = static_cast<u32>(strlen(name));
  p->name_len = len;
  p->bpp = default_bpp;
  for (int i = static_cast<int>(len) - 1; i >= 0; --i) {
    char c = name[i];
    switch (c) {
      case '@':
        p->name_len = static_cast<u32>(i);
        if (p->refresh_given || p->bpp_given || p->yres_given) return;
        p->refresh = decimal(&name[i + 1]);
        p->refresh_given = true;
        p->cvt = false;
        break;
      case '-':
        p->name_len = static_cast<u32>(i);
        if (p->bpp_given || p->yres_given) return;
        p->bpp = decimal(&name[i + 1]);
        p->bpp_given = true;
        p->cvt = false;
        break;
      case 'x':
        if (p->yres_given) return;
        p->res_y = decimal(&name[i + 1]);
        p->yres_given = true;
        break;
      case '0' ... '9':
        break;
      case 'M':
        if (!p->yres_given) p->cvt = true;
        break;
      case 'R':
        if (!p->cvt) p->rb = true;
        break;
      case 'm':
        if (!p->cvt) p->margins = true;
        break;
      case 'i':
        if (!p->cvt) p->interlace = true;
        break;
      default:
        return;
    }
  }
  if (p->yres_given) {
    p->res_x = decimal(name);
    p->res_given = true;
  }
}

}  // namespace

int fb_find_mode(fb_var_screeninfo* var, fb_info* info, const char* mode_option, const fb_videomode* db,
                 u32 dbsize, const fb_videomode* default_mode, u32 default_bpp) {
  const fb_videomode* given_db = db;
  if (!db) {
    db = modedb;
    dbsize = MODEDB_SIZE;
  }
  if (!default_mode) default_mode = &db[0];
  if (!default_bpp) default_bpp = 8;
  const char* name = mode_option ? mode_option : fb_mode_option;

  if (name && *name) {
    parsed_mode p;
    parse_mode_string(name, default_bpp, &p);
    if (p.cvt) {
      fb_videomode cvt_mode = {};
      cvt_mode.res_x = p.res_x;
      cvt_mode.res_y = p.res_y;
      cvt_mode.refresh = p.refresh ? p.refresh : 60;
      if (p.interlace) cvt_mode.vmode_flags |= FB_VMODE_INTERLACED;
      if (!fb_find_mode_cvt(&cvt_mode, p.margins, p.rb) && !fb_try_mode(var, info, &cvt_mode, p.bpp)) return 1;
    }
    u32 refresh = p.refresh;
    if (!p.refresh_given) {
      const fb_monspecs& s = info->monitor;
      if (given_db && given_db != modedb && s.v_freq_min && s.v_freq_max && s.h_freq_min && s.h_freq_max &&
          s.dot_clock_max)
        refresh = 1000;
      else
        refresh = 60;
    }
    int best = -1;
    u32 diff = 0xffffffffu;
    for (u32 i = 0; i < dbsize; ++i) {
      const fb_videomode* m = &db[i];
      bool name_match = m->name && strlen(m->name) == p.name_len && !strncmp(name, m->name, p.name_len);
      bool res_match = p.res_given && m->res_x == p.res_x && m->res_y == p.res_y;
      if (!name_match && !res_match) continue;
      if (fb_try_mode(var, info, m, p.bpp)) continue;
      if (p.refresh_given && m->refresh == refresh) return 1;
      u32 d = abs_diff(m->refresh, refresh);
      if (d < diff) {
        diff = d;
        best = static_cast<int>(i);
      }
    }
    if (best != -1) {
      fb_try_mode(var, info, &db[best], p.bpp);
      return p.refresh_given ? 2 : 1;
    }
    // Best fit: the smallest distance in resolution, a mode smaller than
    // asked for counting extra.
    diff = 2 * (p.res_x + p.res_y);
    best = -1;
    for (u32 i = 0; i < dbsize; ++i) {
      const fb_videomode* m = &db[i];
      if (fb_try_mode(var, info, m, p.bpp)) continue;
      u32 d = abs_diff(m->res_x, p.res_x) + abs_diff(m->res_y, p.res_y);
      if (m->res_x < p.res_x || m->res_y < p.res_y) d += p.res_x + p.res_y;
      if (d < diff) {
        diff = d;
        best = static_cast<int>(i);
      }
    }
    if (best != -1) {
      fb_try_mode(var, info, &db[best], p.bpp);
      return 5;
    }
  }

  if (!fb_try_mode(var, info, default_mode, default_bpp)) return 3;
  for (u32 i = 0; i < dbsize; ++i)
    if (!fb_try_mode(var, info, &db[i], default_bpp)) return 4;
  return 0;
}

}  // namespace zelvo
