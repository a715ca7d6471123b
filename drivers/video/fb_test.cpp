// The framebuffer core with a test driver: slots, /proc/fb, parameter
// changes, panning, blanking, notifier events, options, colour maps and the
// attribute files.
#include <zelvo/errno.h>
#include <zelvo/fb.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "fb_ktest.h"

namespace zelvo {
namespace {

using ktest::fb_event_log;
using ktest::test_fb;

KTEST(fb_core, slots_fill_lowest_first_until_full_and_proc_lists_them) {
  ktest::fb_up();
  int before = num_registered_fb;
  constexpr int N = FB_MAX + 1;
  test_fb* fbs[N];
  char names[N][16];
  int registered = 0;
  for (int i = 0; i < N; ++i) {
    snprintf(names[i], sizeof names[i], "slot%d", i);
    fbs[i] = new test_fb(names[i]);
  }
  for (int i = 0; i < N - before - 1; ++i) {
    KASSERT_EQ(register_framebuffer(fbs[i]->info), 0);
    ++registered;
  }
  KEXPECT_EQ(register_framebuffer(fbs[registered]->info), -ENXIO);
  KEXPECT_EQ(num_registered_fb, FB_MAX);
  // Class devices fbN with the minor of the slot.
  KASSERT(fbs[0]->info->class_dev);
  KEXPECT_EQ(fbs[0]->info->class_dev->devt, MKDEV(FB_MAJOR, static_cast<u32>(fbs[0]->info->index)));

  char text[4096];
  KASSERT(ktest::proc_fb(text, sizeof text) > 0);
  char line[32];
  snprintf(line, sizeof line, "%d slot0\n", fbs[0]->info->index);
  KEXPECT(strstr(text, line) != nullptr);

  // A freed slot is the next one taken.
  int freed = fbs[3]->info->index;
  KEXPECT_EQ(unregister_framebuffer(fbs[3]->info), 0);
  KEXPECT_EQ(fbs[3]->calls.destroy, 1);  // the registration's reference went
  KEXPECT_EQ(unregister_framebuffer(fbs[3]->info), -EINVAL);
  KASSERT_EQ(register_framebuffer(fbs[registered]->info), 0);
  KEXPECT_EQ(fbs[registered]->info->index, freed);
  KASSERT(ktest::proc_fb(text, sizeof text) > 0);
  KEXPECT(strstr(text, "slot3\n") == nullptr);
  for (int i = 0; i <= registered; ++i)
    if (i != 3) KEXPECT_EQ(unregister_framebuffer(fbs[i]->info), 0);
  KEXPECT_EQ(num_registered_fb, before);
  for (auto* f : fbs) delete f;
}

KTEST(fb_core, foreign_endian_and_refused_unbind_are_refused) {
  ktest::fb_up();
  test_fb big("big");
  big.info->flags |= FBINFO_FOREIGN_ENDIAN;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(register_framebuffer(big.info), -ENOSYS);
  KEXPECT(strstr(ktest::log_since(mark), "big: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer") != nullptr);

  test_fb fb;
  fb_event_log log;
  KASSERT_EQ(register_framebuffer(fb.info), 0);
  KEXPECT(log.saw(FB_EVENT_FB_REGISTERED));
  // The mode list starts with the registered parameters.
  KEXPECT(!list_empty(&fb.info->mode_list));
  KEXPECT(fb_match_mode(&fb.info->var, &fb.info->mode_list) != nullptr);
  log.refuse_unbind = true;
  KEXPECT_EQ(unregister_framebuffer(fb.info), -EINVAL);
  KEXPECT(registered_fb[fb.info->index] == fb.info);
  log.refuse_unbind = false;
  KEXPECT_EQ(unregister_framebuffer(fb.info), 0);
  KEXPECT(log.saw(FB_EVENT_FB_UNREGISTERED));
}

KTEST(fb_core, firmware_frame_buffers_give_way_to_overlapping_drivers) {
  ktest::fb_up();
  auto apertures = [](u32 base, u32 size) {
    auto* a = static_cast<fb_apertures*>(kzalloc(sizeof(fb_apertures) + sizeof(fb_aperture), GFP_KERNEL));
    a->count = 1;
    a->ranges[0] = {base, size};
    return a;
  };
  test_fb generic("generic"), other("other"), real("real");
  generic.info->flags |= FBINFO_MISC_FIRMWARE;
  generic.info->apertures = apertures(0xd0100000, 0x1000);
  other.info->apertures = apertures(0xd0100000, 0x1000);  // not firmware: stays
  real.info->apertures = apertures(0xd0000000, 0x200000);
  KASSERT_EQ(register_framebuffer(other.info), 0);  // first: it would remove the generic one
  KASSERT_EQ(register_framebuffer(generic.info), 0);
  u64 mark = ktest::log_mark();
  KASSERT_EQ(register_framebuffer(real.info), 0);
  KEXPECT(strstr(ktest::log_since(mark), "fb: conflicting fb hw usage real vs generic - removing generic driver") !=
          nullptr);
  KEXPECT_EQ(generic.calls.destroy, 1);
  KEXPECT(registered_fb[other.info->index] == other.info);
  KEXPECT_EQ(unregister_framebuffer(other.info), 0);
  KEXPECT_EQ(unregister_framebuffer(real.info), 0);
}

KTEST(fb_core, set_var_checks_applies_restores_and_deletes_modes) {
  ktest::fb_up();
  test_fb fb;
  fb_event_log log;
  KASSERT_EQ(register_framebuffer(fb.info), 0);
  fb_info* info = fb.info;

  // Unchanged and not forced: nothing reaches the driver.
  fb_var_screeninfo var = info->var;
  KEXPECT_EQ(fb_set_var(info, &var), 0);
  KEXPECT_EQ(fb.calls.check, 0);

  // A test leaves the adjusted var to the caller.
  var.res_x = 128;
  var.res_y = 64;
  var.virtual_y = 0;
  var.activate = FB_ACTIVATE_TEST;
  KEXPECT_EQ(fb_set_var(info, &var), 0);
  KEXPECT_EQ(var.virtual_y, 64u);
  KEXPECT_EQ(info->var.res_x, 64u);
  KEXPECT_EQ(fb.calls.set_par, 0);

  // Applied from user space: set_par, a new mode in the list, the event.
  var.activate = FB_ACTIVATE_NOW;
  info->flags |= FBINFO_MISC_USEREVENT;
  KEXPECT_EQ(fb_set_var(info, &var), 0);
  KEXPECT_EQ(info->var.res_x, 128u);
  KEXPECT_EQ(fb.calls.set_par, 1);
  KEXPECT(fb_match_mode(&var, &info->mode_list) != nullptr);
  KEXPECT(log.saw(FB_EVENT_MODE_CHANGE));
  KEXPECT_EQ(info->flags & FBINFO_MISC_USEREVENT, 0u);

  // A failing set_par puts the old parameters back.
  fb.calls.fail_set_par = -EIO;
  fb_var_screeninfo bad = info->var;
  bad.bits_per_pixel = 16;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(fb_set_var(info, &bad), -EIO);
  KEXPECT(strstr(ktest::log_since(mark), "detected fb_set_par error, error code: -5") != nullptr);
  KEXPECT_EQ(info->var.bits_per_pixel, 32u);
  fb.calls.fail_set_par = 0;

  // The check's refusal is returned.
  bad.res_x = 4096;
  KEXPECT_EQ(fb_set_var(info, &bad), -EINVAL);

  // Deleting a mode: never the current one; another one goes.
  fb_var_screeninfo del = info->var;
  del.activate = FB_ACTIVATE_INV_MODE;
  KEXPECT_EQ(fb_set_var(info, &del), -EINVAL);
  fb_var_screeninfo old = info->var;
  old.res_x = 64;
  old.res_y = 32;
  old.virtual_y = 64;
  KEXPECT(fb_match_mode(&old, &info->mode_list) != nullptr);
  old.activate = FB_ACTIVATE_INV_MODE;
  KEXPECT_EQ(fb_set_var(info, &old), 0);
  KEXPECT(fb_match_mode(&old, &info->mode_list) == nullptr);
  KEXPECT(log.saw(FB_EVENT_MODE_DELETE));

  // A four-character-code format with bit fields set is refused.
  info->fix.capabilities = FB_CAP_FOURCC;
  fb_var_screeninfo fourcc = info->var;
  fourcc.grayscale = 0x34325258;
  fourcc.red.length = 8;
  KEXPECT_EQ(fb_set_var(info, &fourcc), -EINVAL);
  info->fix.capabilities = 0;
  KEXPECT_EQ(unregister_framebuffer(info), 0);
}

KTEST(fb_core, pan_steps_and_limits) {
  ktest::fb_up();
  test_fb fb;
  KASSERT_EQ(register_framebuffer(fb.info), 0);
  // 64 x 32 visible of 64 x 64, vertical step 2, wrap step 4, no horizontal.
  struct {
    u32 x, y, vmode;
    int expect;
  } cases[] = {
      {0, 0, 0, 0},
      {0, 2, 0, 0},
      {0, 32, 0, 0},                  // the last visible start
      {0, 34, 0, -EINVAL},            // past virtual - visible
      {0, 3, 0, -EINVAL},             // not a multiple of the step
      {1, 0, 0, -EINVAL},             // no horizontal panning
      {0, 64, FB_VMODE_YWRAP, 0},     // wrapping may reach the virtual height
      {0, 68, FB_VMODE_YWRAP, -EINVAL},
      {0, 6, FB_VMODE_YWRAP, -EINVAL},  // not a multiple of the wrap step
      {0, 0xfffffffe, 0, -EINVAL},
  };
  for (const auto& c : cases) {
    fb_var_screeninfo var = fb.info->var;
    var.offset_x = c.x;
    var.offset_y = c.y;
    var.vmode_flags = c.vmode;
    int pans = fb.calls.pan;
    KEXPECT_EQ(fb_pan_display(fb.info, &var), c.expect);
    if (!c.expect) {
      KEXPECT_EQ(fb.calls.pan, pans + 1);
      KEXPECT_EQ(fb.info->var.offset_y, c.y);
      KEXPECT_EQ(fb.info->var.vmode_flags & FB_VMODE_YWRAP, c.vmode);
    } else {
      KEXPECT_EQ(fb.calls.pan, pans);
    }
  }
  KEXPECT_EQ(unregister_framebuffer(fb.info), 0);
}

KTEST(fb_core, blank_levels_and_their_events) {
  ktest::fb_up();
  test_fb fb;
  fb_event_log log;
  KASSERT_EQ(register_framebuffer(fb.info), 0);
  struct {
    int level, sent;
  } levels[] = {{0, 0}, {3, 3}, {4, 4}, {7, 4}, {-1, 4}};
  for (const auto& l : levels) {
    KEXPECT_EQ(fb_blank(fb.info, l.level), 0);
    KEXPECT_EQ(fb.calls.last_blank, l.sent);
  }
  KEXPECT(log.saw(FB_EARLY_EVENT_BLANK));
  KEXPECT(log.saw(FB_EVENT_BLANK));
  KEXPECT(!log.saw(FB_R_EARLY_EVENT_BLANK));
  // A driver failure reverts the announcement.
  fb.calls.fail_blank = -EIO;
  KEXPECT_EQ(fb_blank(fb.info, 1), -EIO);
  KEXPECT(log.saw(FB_R_EARLY_EVENT_BLANK));
  fb.calls.fail_blank = 0;

  fb_set_suspend(fb.info, 1);
  KEXPECT_EQ(fb.info->state, FBINFO_STATE_SUSPENDED);
  fb_set_suspend(fb.info, 0);
  KEXPECT_EQ(fb.info->state, FBINFO_STATE_RUNNING);
  KEXPECT(log.saw(FB_EVENT_SUSPEND) && log.saw(FB_EVENT_RESUME));
  KEXPECT_EQ(unregister_framebuffer(fb.info), 0);
}

KTEST(fb_core, video_options_reach_only_the_named_driver) {
  char a[] = "vodefb:off", b[] = "testfb:1024x768-16", c[] = "640x480@60", d[] = "testfb:mode2", e[] = "offb:x";
  char of[] = "ofonly";
  char* opt;
  fb_options_reset();
  KEXPECT_EQ(video_setup(a), 1);
  KEXPECT_EQ(video_setup(b), 1);
  KEXPECT_EQ(video_setup(c), 1);
  KEXPECT_STREQ(fb_mode_option, "640x480@60");
  KEXPECT_EQ(fb_get_options("vodefb", &opt), 1);
  KEXPECT_EQ(fb_get_options("testfb", &opt), 0);
  KEXPECT_STREQ(opt, "1024x768-16");
  KEXPECT_EQ(video_setup(d), 1);
  KEXPECT_EQ(fb_get_options("testfb", &opt), 0);
  KEXPECT_STREQ(opt, "mode2");  // the last one wins
  KEXPECT_EQ(fb_get_options("test", &opt), 0);
  KEXPECT(opt == nullptr);      // a prefix of a name is not the name
  KEXPECT_EQ(video_setup(e), 1);
  KEXPECT_EQ(video_setup(of), 1);
  KEXPECT_EQ(fb_get_options("testfb", &opt), 1);
  KEXPECT_EQ(fb_get_options("offb", &opt), 0);
  KEXPECT_STREQ(opt, "x");
  fb_options_reset();
}

KTEST(fb_core, helpers_for_drivers) {
  fb_var_screeninfo var = {};
  fb_fix_screeninfo fix = {};
  fix.visual = FB_VISUAL_MONO10;
  KEXPECT_EQ(fb_get_color_depth(&var, &fix), 1);
  fix.visual = FB_VISUAL_PSEUDOCOLOR;
  var.red = var.green = var.blue = {0, 8, 0};
  KEXPECT_EQ(fb_get_color_depth(&var, &fix), 8);
  var.red = {11, 5, 0};
  var.green = {5, 6, 0};
  var.blue = {0, 5, 0};
  KEXPECT_EQ(fb_get_color_depth(&var, &fix), 16);

  u8 dst[4 * 3] = {};
  const u8 src[2 * 3] = {1, 2, 3, 4, 5, 6};
  fb_pad_aligned_buffer(dst, 4, src, 2, 3);
  const u8 padded[12] = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0};
  KEXPECT_EQ(memcmp(dst, padded, sizeof dst), 0);

  // Rows of one byte placed 3 bits into the destination.
  u8 d2[2 * 2];
  memset(d2, 0xff, sizeof d2);
  const u8 s2[2] = {0xff, 0x81};
  fb_pad_unaligned_buffer(d2, 2, s2, 0, 2, 5, 3, 8);
  KEXPECT_EQ(d2[0], 0xff);  // 0xe0 kept, 0x1f from the source
  KEXPECT_EQ(d2[1], 0xe0);
  KEXPECT_EQ(d2[2], 0xf0);  // 0xe0 kept, 0x81 >> 3
  KEXPECT_EQ(d2[3], 0x20);

  fb_info info = {};
  u8 buffer[64];
  fb_pixmap pix = {.addr = buffer, .size = 64, .buffer_align = 8};
  KEXPECT(fb_get_buffer_offset(&info, &pix, 10) == buffer);
  KEXPECT(fb_get_buffer_offset(&info, &pix, 10) == buffer + 16);  // aligned up
  KEXPECT(fb_get_buffer_offset(&info, &pix, 40) == buffer);       // did not fit: from the start
  KEXPECT_EQ(pix.offset, 40u);
}

// ---- colour maps --------------------------------------------------------------

KTEST(fb_cmap, allocation_copies_and_loading) {
  fb_cmap m = {};
  KASSERT_EQ(fb_alloc_cmap(&m, 3, 0), 0);
  // The first three entries of the four-colour palette.
  KEXPECT_EQ(m.red[1], 0xaaaa);
  KEXPECT_EQ(m.red[2], 0x5555);
  KEXPECT(m.alpha == nullptr);
  fb_cmap empty = {};
  KEXPECT_EQ(fb_alloc_cmap(&empty, 0, 0), -EINVAL);

  // Copies overlap by palette index, either way.
  fb_cmap big = {};
  KASSERT_EQ(fb_alloc_cmap(&big, 16, 1), 0);
  m.start = 14;
  m.red[0] = 1;
  m.red[1] = 2;
  m.red[2] = 3;
  KEXPECT_EQ(fb_copy_cmap(&m, &big), 0);
  KEXPECT_EQ(big.red[14], 1);
  KEXPECT_EQ(big.red[15], 2);
  KEXPECT_EQ(big.red[13], 0xffff);  // untouched
  m.start = 15;
  big.red[15] = 9;
  KEXPECT_EQ(fb_copy_cmap(&big, &m), 0);
  KEXPECT_EQ(m.red[0], 9);
  m.start = 16;
  KEXPECT_EQ(fb_copy_cmap(&m, &big), -EINVAL);  // no overlap

  ktest::fb_up();
  test_fb fb;
  KASSERT_EQ(register_framebuffer(fb.info), 0);
  // Loading through setcolreg; a map beyond the frame buffer's own is loaded
  // but nothing of it is kept.
  m.start = 100;
  int calls = fb.calls.setcolreg;
  KEXPECT_EQ(fb_set_cmap(&m, fb.info), 0);
  KEXPECT_EQ(fb.calls.setcolreg, calls + 3);
  KEXPECT_EQ(fb.calls.palette[100][0], 9u);
  m.start = 0x80000000u;
  KEXPECT_EQ(fb_set_cmap(&m, fb.info), -EINVAL);
  m.start = 1;
  KEXPECT_EQ(fb_set_cmap(&m, fb.info), 0);
  KEXPECT_EQ(fb.info->cmap.red[1], 9);
  KEXPECT_EQ(unregister_framebuffer(fb.info), 0);
  fb_dealloc_cmap(&m);
  fb_dealloc_cmap(&big);
  KEXPECT_EQ(m.len, 0u);

  const fb_cmap* d = fb_default_cmap(16);
  fb_invert_cmaps();
  KEXPECT_EQ(d->red[0], 0xffff);
  fb_invert_cmaps();
  KEXPECT_EQ(d->red[0], 0);
}

// ---- attribute files -------------------------------------------------------------

// The user form of a mode, as a program writes it to "modes".
void put_record(u8* rec, const fb_videomode& m) {
  const u32 w[14] = {0x7fff0000u, m.refresh, m.res_x, m.res_y, m.pixel_clock, m.left_margin, m.right_margin,
                     m.upper_margin, m.lower_margin, m.hsync_length, m.vsync_length, m.sync_flags, m.vmode_flags,
                     m.kind_flags};
  for (int i = 0; i < 14; ++i)
    for (int b = 0; b < 4; ++b) rec[4 * i + b] = static_cast<u8>(w[i] >> (8 * b));
}

KTEST(fb_sysfs, text_attributes_read_and_write) {
  ktest::fb_up();
  test_fb fb;
  KASSERT_EQ(register_framebuffer(fb.info), 0);
  char page[4096];
  KEXPECT_EQ(fb.show("name", page), 7);
  KEXPECT_STREQ(page, "testfb\n");
  fb.show("stride", page);
  KEXPECT_STREQ(page, "256\n");
  fb.show("bits_per_pixel", page);
  KEXPECT_STREQ(page, "32\n");
  const char* empty[] = {"blank", "console", "cursor", "mode"};
  for (const char* name : empty) KEXPECT_EQ(fb.show(name, page), 0);
  KEXPECT_EQ(fb.store("console", "1"), 0);
  KEXPECT_EQ(fb.store("cursor", "1"), 0);

  struct {
    const char* file;
    const char* text;
    long expect;
  } writes[] = {
      {"pan", "1024", -EINVAL},          // no second number
      {"pan", "0,", -EINVAL},            // nothing after the separator
      {"pan", "0,3", -EINVAL},           // not a multiple of the step
      {"pan", "0,8", 3},
      {"virtual_size", "64", -EINVAL},
      {"virtual_size", "64x0x60", 7},    // base from the prefix: 0x60
      {"bits_per_pixel", "16", 2},
      {"bits_per_pixel", "12", -EINVAL},
      {"rotate", "1", 1},
      {"blank", "7", 1},
      {"state", "1", 1},
      {"state", "0", 1},
  };
  for (const auto& w : writes) KEXPECT_EQ(fb.store(w.file, w.text), w.expect);
  fb.show("pan", page);
  KEXPECT_STREQ(page, "0,8\n");
  fb.show("virtual_size", page);
  KEXPECT_STREQ(page, "64,96\n");
  KEXPECT_EQ(fb.info->var.bits_per_pixel, 16u);
  fb.show("rotate", page);
  KEXPECT_STREQ(page, "1\n");
  KEXPECT_EQ(fb.calls.last_blank, 4);
  fb.show("state", page);
  KEXPECT_STREQ(page, "0\n");
  KEXPECT_EQ(unregister_framebuffer(fb.info), 0);
}

KTEST(fb_sysfs, modes_replace_the_list_and_mode_selects_one) {
  ktest::fb_up();
  test_fb fb;
  KASSERT_EQ(register_framebuffer(fb.info), 0);
  char page[4096];
  KASSERT(fb.show("modes", page) > 0);
  KEXPECT(strncmp(page, "U:64x32p-", 9) == 0);

  // Three modes, one of them twice and one too large for the driver.
  u8 recs[4 * FB_VIDEOMODE_USER_SIZE];
  put_record(recs, modedb[1]);
  put_record(recs + 56, modedb[11]);
  put_record(recs + 112, modedb[1]);
  put_record(recs + 168, modedb[27]);  // 1600 x 1200: refused by the check
  KEXPECT_EQ(fb.store("modes", recs, 57), -EINVAL);
  KEXPECT_EQ(fb.store("modes", recs, sizeof recs), 0);
  fb.show("modes", page);
  KEXPECT_STREQ(page, "U:1024x768p-60\nU:640x480p-60\n");

  // A line read back selects its mode; another rate matches nothing.
  KEXPECT_EQ(fb.store("mode", "U:640x480p-60\n"), 14);
  KEXPECT_EQ(fb.info->var.res_x, 640u);
  fb.show("mode", page);
  KEXPECT_STREQ(page, "U:640x480p-60\n");
  KEXPECT_EQ(fb.store("mode", "U:640x480p-59\n"), -EINVAL);
  KEXPECT_EQ(fb.store("mode", "U:640x480p-6"), -EINVAL);  // a prefix is no match

  // Modes the driver rejects all leave the old list and selection in place.
  u8 bad[2 * FB_VIDEOMODE_USER_SIZE];
  put_record(bad, modedb[27]);
  fb_videomode zero = {};  // no totals, no clock: hostile but harmless
  zero.res_x = 0xffffffffu;
  put_record(bad + 56, zero);
  KEXPECT_EQ(fb.store("modes", bad, sizeof bad), 0);
  fb.show("modes", page);
  KEXPECT_STREQ(page, "U:1024x768p-60\nU:640x480p-60\n");
  fb.show("mode", page);
  KEXPECT_STREQ(page, "U:640x480p-60\n");

  // An accepted list frees the selected entry: the selection goes with it.
  u8 one[FB_VIDEOMODE_USER_SIZE];
  put_record(one, modedb[1]);
  KEXPECT_EQ(fb.store("modes", one, sizeof one), 0);
  KEXPECT_EQ(fb.show("mode", page), 0);
  KEXPECT_EQ(unregister_framebuffer(fb.info), 0);
}

// ---- the device file ----------------------------------------------------------------

KTEST(fb_dev, a_program_reads_writes_maps_and_controls_the_frame_buffer) {
  ktest::fb_up();
  test_fb fb;
  KASSERT_EQ(register_framebuffer(fb.info), 0);
  char slot[4];
  snprintf(slot, sizeof slot, "%d", fb.info->index);
  int checks;
  {
    ktest::exec_env env;
    ktest::program_run run(env, "fb_dev", slot);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
  // What reached the driver.
  KEXPECT_EQ(fb.calls.open, 1);
  KEXPECT_EQ(fb.calls.release, 1);
  KEXPECT_EQ(fb.calls.last_blank, 4);
  KEXPECT_EQ(fb.calls.last_pan_y, 8u);
  KEXPECT_EQ(fb.calls.palette[1][0], 1u);
  KEXPECT_EQ(fb.calls.palette[2][2], 6u);
  KEXPECT_EQ(fb.calls.ioctl, 2);
  KEXPECT_EQ(fb.mem[4096 + 5], 0xc3);
  KEXPECT_EQ(fb.mem[8191], static_cast<u8>(1 * 7));  // "write across the end" wrote buf[1]
  checks = fb.calls.check;
  KEXPECT(checks >= 3);  // the unchanged put never reached it
  KEXPECT_EQ(unregister_framebuffer(fb.info), 0);
}

KTEST(fb_dev, a_file_open_across_unregistration_keeps_the_record_until_release) {
  ktest::fb_up();
  KASSERT(ktest::run_in_thread([] {
    test_fb fb;
    KASSERT_EQ(register_framebuffer(fb.info), 0);
    ktest::ramfs_mount m;
    inode* ino = new_inode(m.sb());
    init_special_inode(ino, S_IFCHR | 0600, MKDEV(FB_MAJOR, static_cast<u32>(fb.info->index)));
    file f = {};
    f.f_inode = ino;
    f.f_op = ino->i_fop;
    KASSERT_EQ(f.f_op->open(ino, &f), 0);
    const file_operations* fops = f.f_op;
    KEXPECT_EQ(fb.calls.open, 1);
    KEXPECT_EQ(unregister_framebuffer(fb.info), 0);
    KEXPECT_EQ(fb.calls.destroy, 0);  // the open file still holds it
    s64 pos = 0;
    KEXPECT_EQ(fops->read(&f, 0x1000, 1, &pos), -ENODEV);
    KEXPECT_EQ(fops->write(&f, 0x1000, 1, &pos), -ENODEV);
    KEXPECT_EQ(fops->unlocked_ioctl(&f, FBIOBLANK, 1), -ENODEV);
    vm_area_struct vma = {};
    KEXPECT_EQ(fops->mmap(&f, &vma), -ENODEV);
    fops->release(ino, &f);
    KEXPECT_EQ(fb.calls.destroy, 1);
    KEXPECT_EQ(fb.calls.release, 1);
    cdev_put(ino->i_cdev);
    iput(ino);

    // Empty and out-of-range slots cannot be opened.
    const u32 minors[] = {31, 32, 255};
    for (u32 minor : minors) {
      inode* other = new_inode(m.sb());
      init_special_inode(other, S_IFCHR | 0600, MKDEV(FB_MAJOR, minor));
      file g = {};
      g.f_inode = other;
      KEXPECT_EQ(other->i_fop->open(other, &g), -ENODEV);
      iput(other);
    }
  }));
}

}  // namespace
}  // namespace zelvo
