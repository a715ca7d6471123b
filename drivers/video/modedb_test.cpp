// Video modes: mode strings against the built-in database, mode lists,
// nearest and best modes, and validation against a monitor's limits,
// including timings without totals.
#include <zelvo/errno.h>
#include <zelvo/fb.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

u32 max_res_x;  // largest width the picky driver takes
int picky_check(fb_var_screeninfo* var, fb_info*) { return var->res_x <= max_res_x ? 0 : -EINVAL; }
const fb_ops picky_ops = {.check_var = picky_check};

KTEST(modedb, find_mode_strings_against_the_database) {
  fb_info info = {};  // no check: every mode is taken
  struct {
    const char* option;
    int result;
    u32 res_x, res_y, bpp, pixel_clock;
  } cases[] = {
      {"1024x768", 1, 1024, 768, 8, modedb[11].pixel_clock},     // 60 Hz wins
      {"1024x768@70", 1, 1024, 768, 8, modedb[15].pixel_clock},  // exact rate
      {"1024x768@65", 2, 1024, 768, 8, modedb[11].pixel_clock},  // 60 and 70 tie: the earlier
      {"1000x700", 5, 1024, 768, 8, modedb[3].pixel_clock},      // best fit, distance 92
      {"bad", 3, 640, 400, 8, modedb[0].pixel_clock},            // nothing parsed: the default
      {"800x600-16", 1, 800, 600, 16, modedb[7].pixel_clock},
      {"800x600-16@72", 1, 800, 600, 16, modedb[10].pixel_clock},
      {"800x600M", 1, 800, 600, 8, 0},                            // CVT, checked below
      {"1024x768M@60", 1, 1024, 768, 8, 15748},
      {"1920x1080MR", 1, 1920, 1080, 8, 7220},
      {"x", 3, 640, 400, 8, modedb[0].pixel_clock},               // a height of 0 and no width
      {"99999999999x99999999999@99999999999", -1, 0, 0, 8, 0},     // wrapped numbers: no crash
      {"", 3, 640, 400, 8, modedb[0].pixel_clock},
  };
  for (const auto& c : cases) {
    fb_var_screeninfo var = {};
    int result = fb_find_mode(&var, &info, c.option, nullptr, 0, nullptr, 0);
    if (c.result >= 0) KEXPECT_EQ(result, c.result);
    if (c.res_x) {
      KEXPECT_EQ(var.res_x, c.res_x);
      KEXPECT_EQ(var.res_y, c.res_y);
    }
    KEXPECT_EQ(var.bits_per_pixel, c.bpp);
    if (c.pixel_clock) KEXPECT_EQ(var.pixel_clock, c.pixel_clock);
    KEXPECT_EQ(var.activate & FB_ACTIVATE_TEST, 0u);
  }
  // 800x600M: a CVT timing at 60 Hz, not one of the database's.
  fb_var_screeninfo var = {};
  fb_find_mode(&var, &info, "800x600M", nullptr, 0, nullptr, 0);
  for (const fb_videomode& m : modedb) KEXPECT(m.pixel_clock != var.pixel_clock || m.res_x != 800);

  // A driver taking nothing wider than 640: the default, then the first fit.
  info.ops = &picky_ops;
  max_res_x = 640;
  KEXPECT_EQ(fb_find_mode(&var, &info, "1024x768", nullptr, 0, nullptr, 0), 5);
  KEXPECT(var.res_x <= 640);
  KEXPECT_EQ(fb_find_mode(&var, &info, nullptr, nullptr, 0, &modedb[11], 16), 4);
  KEXPECT_EQ(var.res_x, 640u);
  KEXPECT_EQ(var.bits_per_pixel, 16u);
  max_res_x = 0;
  KEXPECT_EQ(fb_find_mode(&var, &info, "640x480", nullptr, 0, nullptr, 0), 0);

  // Names of a driver's own database; the global option without a string.
  const fb_videomode own[] = {
      {"pal", 50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, 0, 0},
      {"ntsc", 60, 720, 480, 74074, 60, 16, 30, 9, 62, 6, 0, 0, 0},
  };
  info.ops = nullptr;
  KEXPECT_EQ(fb_find_mode(&var, &info, "ntsc", own, 2, nullptr, 0), 1);
  KEXPECT_EQ(var.res_y, 480u);
  KEXPECT_EQ(fb_find_mode(&var, &info, "nts", own, 2, nullptr, 0), 3);  // a prefix is not a name
  KEXPECT_EQ(var.res_y, 576u);
  char option[] = "ntsc-16";
  fb_mode_option = option;
  KEXPECT_EQ(fb_find_mode(&var, &info, nullptr, own, 2, nullptr, 0), 1);
  KEXPECT_EQ(var.bits_per_pixel, 16u);
  fb_mode_option = nullptr;
}

KTEST(modedb, lists_nearest_and_best_modes) {
  list_head list;
  const fb_videomode array[] = {modedb[11], modedb[20], modedb[11], modedb[13]};
  fb_videomode_to_modelist(array, 4, &list);
  int n = 0;
  fb_modelist* m;
  list_for_each_entry(m, &list, list) ++n;
  KEXPECT_EQ(n, 3);  // one copy of the twice-given mode
  KEXPECT_EQ(list_first_entry(&list, fb_modelist, list)->mode.res_x, 1152u);  // the last added is first

  fb_videomode want = {};
  want.res_x = 1280;
  want.res_y = 1000;
  const fb_videomode* near = fb_find_nearest_mode(&want, &list);
  KASSERT(near);
  KEXPECT_EQ(near->res_y, 1024u);

  fb_var_screeninfo var = {};
  var.res_x = 1100;
  var.res_y = 800;
  const fb_videomode* best = fb_find_best_mode(&var, &list);
  KASSERT(best);
  KEXPECT_EQ(best->res_x, 1152u);
  var.res_x = 2000;
  KEXPECT(fb_find_best_mode(&var, &list) == nullptr);

  fb_monspecs mon = {};
  KEXPECT_EQ(fb_find_best_display(&mon, &list)->res_x, 1152u);  // the first entry
  mon.width_cm = 36;  // 1020 x 765 pixels of picture
  mon.height_cm = 27;
  KEXPECT_EQ(fb_find_best_display(&mon, &list)->res_x, 1024u);
  mon.misc = FB_MISC_1ST_DETAIL;
  KEXPECT(fb_find_best_display(&mon, &list) == nullptr);  // no first detailed timing

  fb_delete_videomode(&modedb[20], &list);
  KEXPECT(fb_find_nearest_mode(&want, &list)->res_y != 1024u);
  fb_destroy_modelist(&list);
  KEXPECT(list_empty(&list));
  list_head never = {};
  KEXPECT(fb_find_best_display(&mon, &never) == nullptr);
}

KTEST(modedb, validation_and_timings_without_totals) {
  fb_info info = {};
  fb_var_screeninfo var = {};
  fb_videomode_to_var(&var, &modedb[1]);
  // Default limits: 25 175 000 Hz and 31 kHz are too much.
  KEXPECT_EQ(fb_validate_mode(&var, &info), -EINVAL);
  info.monitor = {.h_freq_min = 30000, .h_freq_max = 70000, .dot_clock_min = 0, .dot_clock_max = 100000000,
                  .v_freq_min = 50, .v_freq_max = 90};
  KEXPECT_EQ(fb_validate_mode(&var, &info), 0);
  info.monitor.v_freq_max = 40;  // below its minimum: the defaults apply
  KEXPECT_EQ(fb_validate_mode(&var, &info), -EINVAL);
  info.monitor.v_freq_max = 90;

  // Totals of 0 (zero sizes and margins, or a vertical total halved to 0)
  // are refused rather than divided by.
  fb_var_screeninfo zero = {};
  zero.pixel_clock = 1;
  KEXPECT_EQ(fb_validate_mode(&zero, &info), -EINVAL);
  zero.res_x = 640;
  zero.res_y = 1;
  zero.vmode_flags = FB_VMODE_INTERLACED;
  KEXPECT_EQ(fb_validate_mode(&zero, &info), -EINVAL);
  fb_videomode mode;
  fb_var_to_videomode(&mode, &zero);
  KEXPECT_EQ(mode.refresh, 0u);
  KEXPECT_EQ(mode.kind_flags, FB_MODE_IS_FROM_VAR);
  zero.pixel_clock = 0;
  KEXPECT_EQ(fb_validate_mode(&zero, &info), -EINVAL);

  // Conversions: refresh from the timing; double scan doubles the lines.
  fb_var_to_videomode(&mode, &var);
  KEXPECT_EQ(mode.refresh, 59u);
  KEXPECT(fb_mode_is_equal(&mode, &modedb[1]));
  fb_videomode_to_var(&var, &modedb[44]);
  fb_var_to_videomode(&mode, &var);
  KEXPECT_EQ(mode.refresh, 60u);
  KEXPECT_EQ(var.vmode_flags, FB_VMODE_DOUBLE);
}

}  // namespace
}  // namespace zelvo
