// The dummy console: the display driver of the virtual consoles when there
// is no display. Every drawing request is accepted and does nothing, so the
// consoles keep their buffers, emulation and input without output hardware.
#include <zelvo/vt_kern.h>

namespace zelvo {

namespace {

constexpr u32 DUMMY_COLUMNS = 80, DUMMY_ROWS = 25;

const char* dummycon_startup() { return "dummy device"; }

void dummycon_init(vc_data* vc, int init) {
  vc->vc_can_do_color = 1;
  if (init) {
    vc->vc_cols = DUMMY_COLUMNS;
    vc->vc_rows = DUMMY_ROWS;
  } else {
    vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS);
  }
}

void dummycon_deinit(vc_data*) {}
void dummycon_clear(vc_data*, int, int, int, int) {}
void dummycon_putc(vc_data*, int, int, int) {}
void dummycon_putcs(vc_data*, const u16*, int, int, int) {}
void dummycon_cursor(vc_data*, int) {}
int dummycon_scroll(vc_data*, int, int, int, int) { return 0; }
void dummycon_bmove(vc_data*, int, int, int, int, int, int) {}
int dummycon_switch(vc_data*) { return 0; }
int dummycon_blank(vc_data*, int, int) { return 0; }
int dummycon_font_set(vc_data*, console_font*, u32) { return 0; }
int dummycon_font_get(vc_data*, console_font*) { return 0; }
int dummycon_font_default(vc_data*, console_font*, char*) { return 0; }
int dummycon_font_copy(vc_data*, int) { return 0; }
int dummycon_set_palette(vc_data*, const u8*) { return 0; }
int dummycon_scrolldelta(vc_data*, int) { return 0; }

}  // namespace

const conswitch dummy_con = {
    .owner = nullptr,
    .con_startup = dummycon_startup,
    .con_init = dummycon_init,
    .con_deinit = dummycon_deinit,
    .con_clear = dummycon_clear,
    .con_putc = dummycon_putc,
    .con_putcs = dummycon_putcs,
    .con_cursor = dummycon_cursor,
    .con_scroll = dummycon_scroll,
    .con_bmove = dummycon_bmove,
    .con_switch = dummycon_switch,
    .con_blank = dummycon_blank,
    .con_font_set = dummycon_font_set,
    .con_font_get = dummycon_font_get,
    .con_font_default = dummycon_font_default,
    .con_font_copy = dummycon_font_copy,
    .con_resize = nullptr,
    .con_set_palette = dummycon_set_palette,
    .con_scrolldelta = dummycon_scrolldelta,
};

}  // namespace zelvo
