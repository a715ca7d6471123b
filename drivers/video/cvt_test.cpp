// CVT timings: standard modes in normal and reduced blanking, interlace,
// margins, non-standard ratios and rates, and inputs that have no timing.
#include <zelvo/fb.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

fb_videomode request(u32 x, u32 y, u32 refresh, u32 vmode) {
  fb_videomode m = {};
  m.res_x = x;
  m.res_y = y;
  m.refresh = refresh;
  m.vmode_flags = vmode;
  return m;
}

KTEST(fb_cvt, timings_of_standard_and_odd_requests) {
  struct {
    u32 x, y, refresh, vmode;
    int margins, rb;
    // Expected: refresh, pixel clock (ps), left, right, upper, lower, hsync, vsync, sync flags.
    u32 r, pc, l, rm, u, lo, hs, vs, sync;
    const char* name;
  } cases[] = {
      {1024, 768, 60, 0, 0, 0, 60, 15748, 152, 48, 23, 3, 104, 4, FB_SYNC_VERT_HIGH_ACT,
       "fbcvt: 1024x768@60: CVT Name - .786M3\n"},
      {1920, 1080, 60, 0, 0, 1, 60, 7220, 80, 48, 23, 3, 32, 5, FB_SYNC_HOR_HIGH_ACT,
       "fbcvt: 1920x1080@60: CVT Name - 2.073M9-R\n"},
      {1920, 1080, 60, FB_VMODE_INTERLACED, 0, 0, 120, 0, 0, 0, 0, 3, 0, 5, FB_SYNC_VERT_HIGH_ACT, nullptr},
      {1280, 1024, 60, 0, 1, 0, 60, 0, 0, 0, 0, 3 + 18, 0, 7, FB_SYNC_VERT_HIGH_ACT, "CVT Name - 1.310M4\n"},
      {1366, 768, 60, 0, 0, 0, 60, 0, 0, 0, 0, 3, 0, 10, FB_SYNC_VERT_HIGH_ACT,
       "fbcvt: 1360x768@60: CVT Name - Not a CVT standard - 1.044 Mega Pixel Image\n"},
      {1024, 768, 75, 0, 0, 0, 75, 0, 0, 0, 0, 3, 0, 4, FB_SYNC_VERT_HIGH_ACT, "Not a CVT standard - 0.786"},
      {1280, 800, 50, 0, 0, 1, 50, 0, 0, 0, 0, 3, 0, 6, FB_SYNC_HOR_HIGH_ACT, "Not a CVT standard"},
  };
  for (const auto& c : cases) {
    fb_videomode m = request(c.x, c.y, c.refresh, c.vmode);
    m.sync_flags = FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT;
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(fb_find_mode_cvt(&m, c.margins, c.rb), 0);
    KEXPECT_EQ(m.res_x, c.x);  // the rounded width is the computation's only
    KEXPECT_EQ(m.refresh, c.r);
    if (c.pc) {
      KEXPECT_EQ(m.pixel_clock, c.pc);
      KEXPECT_EQ(m.left_margin, c.l);
      KEXPECT_EQ(m.right_margin, c.rm);
      KEXPECT_EQ(m.upper_margin, c.u);
      KEXPECT_EQ(m.hsync_length, c.hs);
    }
    KEXPECT_EQ(m.lower_margin, c.lo);
    KEXPECT_EQ(m.vsync_length, c.vs);
    KEXPECT_EQ(m.sync_flags, c.sync);
    if (c.name) KEXPECT(strstr(ktest::log_since(mark), c.name) != nullptr);
  }
  // The interlaced mode's total is odd: 583 lines for 540 per field.
  fb_videomode i = request(1920, 1080, 60, FB_VMODE_INTERLACED);
  KASSERT_EQ(fb_find_mode_cvt(&i, 0, 0), 0);
  KEXPECT_EQ(540 + i.upper_margin + i.lower_margin + i.vsync_length, 583u);
}

KTEST(fb_cvt, requests_without_a_timing_are_refused) {
  struct {
    u32 x, y, refresh, vmode;
    int rb;
  } cases[] = {
      {0, 768, 60, 0, 0},
      {1024, 0, 60, 0, 0},
      {1024, 768, 0, 0, 0},
      {7, 768, 60, 0, 0},                     // below one 8-pixel cell
      {1024, 768, 2000, 0, 0},                // frame shorter than its blanking
      {1024, 768, 0xffffffffu, 0, 1},
      {1024, 1, 60, FB_VMODE_INTERLACED, 1},  // no lines per field
      {1024, 768, 0x80000000u, FB_VMODE_INTERLACED, 0},  // the doubled rate wraps to 0
      {8, 1, 60, 0, 0},                       // a clock below 250 kHz
  };
  for (const auto& c : cases) {
    fb_videomode m = request(c.x, c.y, c.refresh, c.vmode);
    fb_videomode before = m;
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(fb_find_mode_cvt(&m, 0, c.rb), 1);
    KEXPECT_EQ(memcmp(&m, &before, sizeof m), 0);
    KEXPECT(strstr(ktest::log_since(mark), "fbcvt: Invalid input parameters") != nullptr);
  }
}

// Modelines of standard modes for the host's cvt to judge (tools/checks;
// elsewhere the integer steps may differ from its rounding by a cell):
// saved into ZELVO_KTEST_OUT when it is set.
KTEST(fb_cvt, modelines_for_the_host_check) {
  struct {
    u32 x, y, refresh;
    int rb;
  } modes[] = {{1024, 768, 60, 0}, {1920, 1080, 60, 1}};
  char text[512];
  int n = 0;
  for (const auto& c : modes) {
    fb_videomode m = request(c.x, c.y, c.refresh, 0);
    KASSERT_EQ(fb_find_mode_cvt(&m, 0, c.rb), 0);
    u32 mhz100 = (100000000u + m.pixel_clock / 2) / m.pixel_clock;
    u32 hss = m.res_x + m.right_margin, hse = hss + m.hsync_length, ht = hse + m.left_margin;
    u32 vss = m.res_y + m.lower_margin, vse = vss + m.vsync_length, vt = vse + m.upper_margin;
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%u %u %u %s %u.%02u %u %u %u %u %u %u %u %u %chsync %cvsync\n",
                  c.x, c.y, c.refresh, c.rb ? "-r" : "-", mhz100 / 100, mhz100 % 100, m.res_x, hss, hse, ht, m.res_y,
                  vss, vse, vt, (m.sync_flags & FB_SYNC_HOR_HIGH_ACT) ? '+' : '-',
                  (m.sync_flags & FB_SYNC_VERT_HIGH_ACT) ? '+' : '-');
  }
  KEXPECT(strstr(text, "1024 768 60 - 63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync\n") != nullptr);
  zs_ktest_save_file("fb_cvt_modelines.txt", reinterpret_cast<const u8*>(text), static_cast<u32>(n));
}

}  // namespace
}  // namespace zelvo
