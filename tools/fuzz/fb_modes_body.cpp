// The kernel side of the framebuffer modes fuzzer.
//
// "fuzz_fb_modes": byte 0 picks what the rest is: 0 a mode string for
// fb_find_mode against the built-in database and a driver taking modes up
// to 1024 x 768; 1 a CVT request (width, height and refresh as three
// little-endian words, then a flags byte: bit 0 interlace, bit 1 margins,
// bit 2 reduced blanking); 2 records written to a frame buffer's "modes"
// file. Nothing may crash or divide by zero; the results must hold
// together.
#include <zelvo/bug.h>
#include <zelvo/fb.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../drivers/video/fb_ktest.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 1 + 8 * FB_VIDEOMODE_USER_SIZE;

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

void mode_string(const u8* in, u32 len) {
  char* s = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  memcpy(s, in, len);
  s[len] = 0;
  fb_var_screeninfo var = {};
  ktest::test_fb fb;  // its check takes up to 1024 x 768
  int r = fb_find_mode(&var, fb.info, s, nullptr, 0, nullptr, 0);
  BUG_ON(r < 0 || r > 5);
  if (r) BUG_ON(var.res_x > 1024 || var.res_y > 768);
  kfree(s);
}

void cvt(const u8* in, u32 len) {
  if (len < 13) return;
  fb_videomode m = {};
  m.res_x = le32(in);
  m.res_y = le32(in + 4);
  m.refresh = le32(in + 8);
  m.vmode_flags = in[12] & 1;
  fb_videomode before = m;
  if (fb_find_mode_cvt(&m, in[12] & 2, in[12] & 4)) {
    BUG_ON(memcmp(&m, &before, sizeof m));
    return;
  }
  BUG_ON(!m.pixel_clock);
}

void modes_records(const u8* in, u32 len) {
  ktest::test_fb fb;
  if (register_framebuffer(fb.info)) return;
  fb.store("modes", in, len);
  char* page = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
  BUG_ON(fb.show("modes", page) < 0);
  BUG_ON(fb.show("mode", page) < 0);
  kfree(page);
  unregister_framebuffer(fb.info);
}

}  // namespace

KTEST(fuzz_fb_modes, inputs) {
  ktest::fb_up();
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    if (len >= 1) {
      u32 n = static_cast<u32>(len) - 1;
      switch (in[0] % 3) {
        case 0: mode_string(in + 1, n); break;
        case 1: cvt(in + 1, n); break;
        case 2: modes_records(in + 1, n); break;
      }
    }
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
