// Coordinated Video Timings: the complete timing of a resolution and refresh
// rate, with normal or reduced blanking, optionally with margins and
// interlace, in unsigned integer steps with truncating division.
#include <zelvo/fb.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

constexpr u32 FB_CVT_CELLSIZE = 8;
constexpr u32 FB_CVT_GTF_C = 40, FB_CVT_GTF_J = 20, FB_CVT_GTF_K = 128, FB_CVT_GTF_M = 600;
constexpr u32 FB_CVT_MIN_VSYNC_BP = 550;
constexpr u32 FB_CVT_MIN_VPORCH = 3;
constexpr u32 FB_CVT_MIN_BPORCH = 6;
constexpr u32 FB_CVT_RB_MIN_VBLANK = 460;
constexpr u32 FB_CVT_RB_HBLANK = 160;
constexpr u32 FB_CVT_RB_V_FPORCH = 3;

// Scaled blanking-formula constants: (C - J) * K / 256 + J and M * K / 256.
constexpr u32 FB_CVT_GTF_C_PRIME = ((FB_CVT_GTF_C - FB_CVT_GTF_J) * FB_CVT_GTF_K / 256 + FB_CVT_GTF_J) * 256000;
constexpr u32 FB_CVT_GTF_M_PRIME = FB_CVT_GTF_M * FB_CVT_GTF_K;
static_assert(FB_CVT_GTF_C_PRIME / 256 * 256 == 7680000u && FB_CVT_GTF_M_PRIME == 76800u);

enum : u32 { FB_CVT_ASPECT_4_3, FB_CVT_ASPECT_16_9, FB_CVT_ASPECT_16_10, FB_CVT_ASPECT_5_4, FB_CVT_ASPECT_15_9,
             FB_CVT_ASPECT_UNKNOWN = 7 };

const u8 fb_cvt_vbi_tab[8] = {4, 5, 6, 7, 7, 8, 9, 10};

struct fb_cvt_data {
  u32 xres, yres, refresh, field_rate, interlace;
  u32 h_margin, v_margin;
  u32 aspect;
  u32 active, hperiod, vsync, vtotal, hblank, htotal, hsync, pixclock;
  u32 h_back_porch, h_front_porch, v_front_porch, v_back_porch;
  bool status;
};

u32 fb_cvt_hperiod(const fb_cvt_data& c, bool rb) {
  // A doubled rate can wrap to 0.
  if (!c.field_rate) return 0;
  u32 frame_ns = 1000000000u / c.field_rate;
  u32 min_ns = (rb ? FB_CVT_RB_MIN_VBLANK : FB_CVT_MIN_VSYNC_BP) * 1000;
  u32 lines = c.yres / c.interlace + 2 * c.v_margin;
  if (!rb) lines += FB_CVT_MIN_VPORCH + c.interlace / 2;
  // A frame shorter than its blanking, or no lines: no line period.
  if (frame_ns <= min_ns || !lines) return 0;
  return 2 * ((frame_ns - min_ns) / (2 * lines));
}

u32 fb_cvt_aspect(const fb_cvt_data& c) {
  u32 x = c.xres, y = c.yres;
  if (x == y * 4 / 3 && y * 4 == x * 3) return FB_CVT_ASPECT_4_3;
  if (x == y * 16 / 9 && y * 16 == x * 9) return FB_CVT_ASPECT_16_9;
  if (x == y * 16 / 10 && y * 16 == x * 10) return FB_CVT_ASPECT_16_10;
  if (x == (y * 5) / 4 && (y * 5) % 4 == 0) return FB_CVT_ASPECT_5_4;
  if (x == (y * 15) / 9 && (y * 15) % 9 == 0) return FB_CVT_ASPECT_15_9;
  return FB_CVT_ASPECT_UNKNOWN;
}

void fb_cvt_print_name(const fb_cvt_data& c, bool rb) {
  char* buf = static_cast<char*>(kzalloc(256, GFP_KERNEL));
  if (!buf) return;
  u32 pixels = c.xres * (c.yres / c.interlace);
  u32 mega = pixels / 1000000, thousandths = (pixels % 1000000) / 1000;
  int n = snprintf(buf, 255, "fbcvt: %dx%d@%d: CVT Name - ", c.xres, c.yres, c.refresh);
  auto rest = [&] { return n < 255 ? 255 - static_cast<size_t>(n) : 0; };
  if (c.status) {
    n += snprintf(buf + n, rest(), "Not a CVT standard - %d.%03d Mega Pixel Image\n", mega, thousandths);
  } else {
    if (mega) n += snprintf(buf + n, rest(), "%d", mega);
    n += snprintf(buf + n, rest(), ".%03dM", thousandths);
    const char* letter = "";
    switch (c.aspect) {
      case FB_CVT_ASPECT_4_3: letter = "3"; break;
      case FB_CVT_ASPECT_5_4: letter = "4"; break;
      case FB_CVT_ASPECT_16_9:
      case FB_CVT_ASPECT_15_9: letter = "9"; break;
      case FB_CVT_ASPECT_16_10: letter = "A"; break;
    }
    n += snprintf(buf + n, rest(), "%s", letter);
    if (rb) snprintf(buf + n, rest(), "-R");
  }
  printk(KERN_INFO "%s\n", buf);
  kfree(buf);
}

int invalid() {
  printk(KERN_INFO "fbcvt: Invalid input parameters\n");
  return 1;
}

}  // namespace

int fb_find_mode_cvt(fb_videomode* mode, int margins, int rb) {
  fb_cvt_data c = {};
  c.xres = mode->res_x;
  c.yres = mode->res_y;
  c.refresh = c.field_rate = mode->refresh;
  c.interlace = 1;
  if (!c.xres || !c.yres || !c.refresh) return invalid();
  if (c.refresh != 50 && c.refresh != 60 && c.refresh != 70 && c.refresh != 85) {
    printk(KERN_INFO "fbcvt: Refresh rate not CVT standard\n");
    c.status = true;
  }
  c.xres &= ~(FB_CVT_CELLSIZE - 1);
  // Below one character cell there is no picture and no pixel clock.
  if (!c.xres) return invalid();
  if (mode->vmode_flags & FB_VMODE_INTERLACED) {
    c.interlace = 2;
    c.field_rate *= 2;
  }
  if (rb && c.refresh != 60) {
    printk(KERN_INFO "fbcvt: 60Hz refresh rate advised for reduced blanking\n");
    c.status = true;
  }
  if (margins) {
    c.h_margin = (c.xres * 18 / 1000) & ~(FB_CVT_CELLSIZE - 1);
    c.v_margin = ((c.yres / c.interlace) * 18) / 1000;
  }
  c.aspect = fb_cvt_aspect(c);
  if (c.aspect == FB_CVT_ASPECT_UNKNOWN) {
    printk(KERN_INFO "fbcvt: Aspect ratio not CVT standard\n");
    c.status = true;
  }
  c.active = c.xres + 2 * c.h_margin;
  c.vsync = fb_cvt_vbi_tab[c.aspect];

  c.hperiod = fb_cvt_hperiod(c, rb);
  if (!c.hperiod) return invalid();
  u32 pixclock_khz;
  if (!rb) {
    u32 vbi = FB_CVT_MIN_VSYNC_BP * 1000 / c.hperiod + 4;
    if (vbi < c.vsync + FB_CVT_MIN_BPORCH + FB_CVT_MIN_VPORCH) vbi = c.vsync + FB_CVT_MIN_BPORCH + FB_CVT_MIN_VPORCH;
    c.vtotal = (c.yres / c.interlace + 2 * c.v_margin + c.interlace / 2 + vbi) | (c.interlace / 2);
    u64 scaled = u64{FB_CVT_GTF_M_PRIME} * c.hperiod / 1000;
    u32 duty = scaled < 7680000u ? static_cast<u32>(7680000u - scaled) / 256 : 0;
    if (duty < 20000)
      c.hblank = c.active * 20000 / 80000;
    else
      c.hblank = static_cast<u32>(u64{c.active} * duty / (100000 - duty));
    c.hblank &= ~(2 * FB_CVT_CELLSIZE - 1);
    c.htotal = c.active + c.hblank;
    c.hsync = (c.htotal * 8 / 100) & ~(FB_CVT_CELLSIZE - 1);
    pixclock_khz = static_cast<u32>(u64{c.htotal} * 1000000 / c.hperiod);
  } else {
    u32 vbi = FB_CVT_RB_MIN_VBLANK * 1000 / c.hperiod + 1;
    if (vbi < c.vsync + FB_CVT_MIN_BPORCH + FB_CVT_RB_V_FPORCH) vbi = c.vsync + FB_CVT_MIN_BPORCH + FB_CVT_RB_V_FPORCH;
    c.vtotal = (c.yres / c.interlace + 2 * c.v_margin + c.interlace / 2 + vbi) | (c.interlace / 2);
    c.hblank = FB_CVT_RB_HBLANK;
    c.htotal = c.active + FB_CVT_RB_HBLANK;
    c.hsync = 32;
    pixclock_khz = static_cast<u32>(u64{c.field_rate} * c.vtotal * c.htotal / 1000);
  }
  c.pixclock = (pixclock_khz / 250) * 250000;
  // Below 250 kHz the clock rounds to nothing: no pixel period either.
  if (!c.pixclock) return invalid();
  if (rb) {
    c.h_back_porch = 80 + c.h_margin;
    c.h_front_porch = 48 + c.h_margin;
  } else {
    c.h_back_porch = c.hblank / 2 + c.h_margin;
    c.h_front_porch = c.hblank - c.hsync - c.h_back_porch + 2 * c.h_margin;
  }
  c.v_front_porch = 3 + c.v_margin;
  c.v_back_porch = c.vtotal - c.yres / c.interlace - c.v_front_porch - c.vsync;
  fb_cvt_print_name(c, rb);

  mode->refresh = c.field_rate;
  mode->pixel_clock = 1000000000u / (c.pixclock / 1000);
  mode->left_margin = c.h_back_porch;
  mode->right_margin = c.h_front_porch;
  mode->hsync_length = c.hsync;
  mode->upper_margin = c.v_back_porch;
  mode->lower_margin = c.v_front_porch;
  mode->vsync_length = c.vsync;
  mode->sync_flags &= ~(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT);
  mode->sync_flags |= rb ? FB_SYNC_HOR_HIGH_ACT : FB_SYNC_VERT_HIGH_ACT;
  return 0;
}

}  // namespace zelvo
