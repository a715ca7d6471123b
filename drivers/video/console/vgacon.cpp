// The VGA text console: the display driver of the virtual consoles for an
// MDA, CGA, EGA or VGA adapter in text mode. The visible console's cells
// live in the adapter's video memory, so the core's own writes are the
// drawing; the CRT controller holds the cursor, its shape and the display
// start (hardware scrolling moves the start, with scroll-back behind it),
// the font lives in plane 2 and the palette in the DAC. Without an adapter
// in the boot-time screen description (this board's case) start-up hands
// the consoles over to the dummy console.
#include <asm/io.h>
#include <zelvo/consolemap.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/ioport.h>
#include <zelvo/screen_info.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

#include "../../tty/vt/vt_internal.h"

namespace zelvo {

struct screen_info screen_info;

namespace {

constexpr u8 VIDEO_TYPE_MDA = 0x10, VIDEO_TYPE_CGA = 0x11, VIDEO_TYPE_EGAM = 0x20, VIDEO_TYPE_EGAC = 0x21,
             VIDEO_TYPE_VGAC = 0x22;

// Ports of the attribute controller, sequencer, DAC and graphics controller.
constexpr u32 VGA_ATT_W = 0x3C0, VGA_IS1_RC = 0x3DA, VGA_MIS_W = 0x3C2, VGA_MIS_R = 0x3CC, VGA_SEQ_I = 0x3C4, VGA_PEL_MSK = 0x3C6, VGA_PEL_IW = 0x3C8, VGA_PEL_D = 0x3C9, VGA_GFX_I = 0x3CE;

// CRT controller registers.
constexpr u8 CRTC_H_TOTAL = 0x00, CRTC_H_DISP = 0x01, CRTC_H_SYNC_START = 0x04, CRTC_H_SYNC_END = 0x05,
             CRTC_OVERFLOW = 0x07, CRTC_MAX_SCAN = 0x09, CRTC_CURSOR_START = 0x0A, CRTC_CURSOR_END = 0x0B,
             CRTC_START_HI = 0x0C, CRTC_CURSOR_HI = 0x0E,
             CRTC_V_SYNC_START = 0x10, CRTC_V_SYNC_END = 0x11, CRTC_V_DISP_END = 0x12, CRTC_OFFSET = 0x13,
             CRTC_MODE = 0x17;

// Kernel address of the adapter's ISA memory: the uncached window.
constexpr u32 VGA_MAP_MEM_BASE = 0xB0000000u;

spinlock vga_lock;
unsigned long vga_vram_base, vga_vram_end;
u32 vga_vram_size;
u16 vga_video_port_reg, vga_video_port_val;
u8 vga_video_type;
bool vga_can_do_color;
u32 vga_video_num_columns, vga_video_num_lines, vga_video_font_height, vga_default_font_height;
u32 vga_scan_lines, vgacon_xres, vgacon_yres;
bool vga_512_chars, vga_is_gfx, vga_palette_blanked;
int vga_vesa_blanked;
u32 vga_rolled_over;
bool vga_hardscroll_user_enable = true, vga_hardscroll_enabled, vga_init_done;
int cursor_size_lastfrom, cursor_size_lastto;
bool vgacon_text_mode_force;
bool vga_first_save = true;
uni_pagedir* vgacon_uni_pagedir;

// The registers VESA blanking changes, saved for the unblank.
struct {
  u8 SeqCtrlIndex, CrtCtrlIndex, CrtMiscIO, HorizontalTotal, HorizDisplayEnd, StartHorizRetrace, EndHorizRetrace,
      Overflow, StartVertRetrace, EndVertRetrace, ModeControl, ClockingMode;
} vga_state;

// ---- Port and memory access ------------------------------------------------------------

u8 inb_p(u32 port) { return __raw_readb(mips_io_port_base + port); }
void outb_p(u8 value, u32 port) { __raw_writeb(value, mips_io_port_base + port); }
void outw(u16 value, u32 port) { __raw_writew(value, mips_io_port_base + port); }

// A 16-bit value into the CRT register pair reg (high byte) and reg + 1
// (low byte: the start and cursor address pairs 0x0C/0x0D and 0x0E/0x0F), each as one 16-bit write of index and value.
void write_vga(u8 reg, u32 val) {
  u32 flags = spin_lock_irqsave(&vga_lock);
  outw(static_cast<u16>(reg | ((val >> 8) & 0xff) << 8), vga_video_port_reg);
  outw(static_cast<u16>((reg + 1) | (val & 0xff) << 8), vga_video_port_reg);
  spin_unlock_irqrestore(&vga_lock, flags);
}

// A register behind an index port, its data port the next one up (the CRT
// controller, the sequencer and the graphics controller alike).
u8 indexed_read(u32 index_port, u8 reg) {
  outb_p(reg, index_port);
  return inb_p(index_port + 1);
}
void indexed_write(u32 index_port, u8 reg, u8 val) {
  outb_p(reg, index_port);
  outb_p(val, index_port + 1);
}
u8 crtc_read(u8 reg) { return indexed_read(vga_video_port_reg, reg); }
void crtc_write(u8 reg, u8 val) { indexed_write(vga_video_port_reg, reg, val); }
u8 seq_read(u8 reg) { return indexed_read(VGA_SEQ_I, reg); }
void seq_write(u8 reg, u8 val) { indexed_write(VGA_SEQ_I, reg, val); }
void gfx_write(u8 reg, u8 val) { indexed_write(VGA_GFX_I, reg, val); }
// An attribute-controller pair: a read of input status 1 resets its
// index/data flip-flop first.
void att_write(u32 status_port, u8 reg, u8 val) {
  inb_p(status_port);
  outb_p(reg, VGA_ATT_W);
  outb_p(val, VGA_ATT_W);
}

u32 vram_kaddr(unsigned long p) { return to_kaddr(vc_cell(p)); }
u16 vga_readw(unsigned long p) { return __raw_readw(vram_kaddr(p)); }
void vga_writew(u16 v, unsigned long p) { __raw_writew(v, vram_kaddr(p)); }

bool is_vga() { return vga_video_type == VIDEO_TYPE_VGAC; }
bool is_ega_plus() { return vga_video_type == VIDEO_TYPE_EGAM || vga_video_type == VIDEO_TYPE_VGAC || vga_video_type == VIDEO_TYPE_EGAC; }

void vga_set_mem_top(vc_data* vc) { write_vga(CRTC_START_HI, static_cast<u32>((vc->vc_visible_origin - vga_vram_base) / 2)); }

// ---- Start-up -----------------------------------------------------------------------

const char* no_adapter() {
  conswitchp = &dummy_con;
  return dummy_con.con_startup();
}

void claim(u32 start, u32 end, const char* name) {
  __request_region(&ioport_resource, start, end - start + 1, name, IORESOURCE_IO);
}

void vga_load_default_dac() {
  for (int i = 0; i < 16; i++) {
    outb_p(color_table[i], VGA_PEL_IW);
    outb_p(static_cast<u8>(default_red[i] >> 2), VGA_PEL_D);
    outb_p(static_cast<u8>(default_grn[i] >> 2), VGA_PEL_D);
    outb_p(static_cast<u8>(default_blu[i] >> 2), VGA_PEL_D);
  }
}

const char* vgacon_startup() {
  const struct screen_info& si = screen_info;
  if (si.orig_video_isVGA == VIDEO_TYPE_VLFB || si.orig_video_isVGA == VIDEO_TYPE_EFI) return no_adapter();
  if (!si.orig_video_mode && !si.orig_video_lines && !si.orig_video_cols) return no_adapter();
  switch (si.orig_video_mode) {
    case 0x0D: case 0x0E: case 0x10: case 0x12: case 0x6A: return no_adapter();
    default: break;
  }
  vga_video_num_lines = si.orig_video_lines;
  vga_video_num_columns = si.orig_video_cols;
  const char* display_desc;
  u32 isa_base;
  if (si.orig_video_mode == 7) {
    isa_base = 0xB0000;
    vga_video_port_reg = 0x3B4;
    vga_video_port_val = 0x3B5;
    vga_can_do_color = false;
    if ((si.orig_video_ega_bx & 0xff) != 0x10) {
      vga_video_type = VIDEO_TYPE_EGAM;
      vga_vram_size = 0x8000;
      display_desc = "EGA+";
      claim(0x3B0, 0x3BF, "ega");
    } else {
      vga_video_type = VIDEO_TYPE_MDA;
      vga_vram_size = 0x2000;
      display_desc = "*MDA";
      claim(0x3B0, 0x3BB, "mda");
      claim(0x3BF, 0x3BF, "mda");
      vga_video_font_height = 14;
    }
  } else {
    vga_can_do_color = true;
    isa_base = 0xB8000;
    vga_video_port_reg = 0x3D4;
    vga_video_port_val = 0x3D5;
    if ((si.orig_video_ega_bx & 0xff) != 0x10) {
      vga_vram_size = 0x8000;
      if (!si.orig_video_isVGA) {
        vga_video_type = VIDEO_TYPE_EGAC;
        display_desc = "EGA";
        claim(0x3C0, 0x3DF, "ega");
      } else {
        vga_video_type = VIDEO_TYPE_VGAC;
        display_desc = "VGA+";
        claim(0x3C0, 0x3DF, "vga+");
        // The attribute palette points at DAC entries 0 to 15, which get
        // the consoles' default colours.
        for (u8 i = 0; i < 16; i++) att_write(VGA_IS1_RC, i, i);
        outb_p(0x20, VGA_ATT_W);
        vga_load_default_dac();
      }
    } else {
      vga_video_type = VIDEO_TYPE_CGA;
      vga_vram_size = 0x2000;
      display_desc = "*CGA";
      claim(0x3D4, 0x3D5, "cga");
      vga_video_font_height = 8;
    }
  }
  vga_vram_base = vc_addr(from_kaddr<u16>(VGA_MAP_MEM_BASE + isa_base));
  vga_vram_end = vga_vram_base + vga_vram_size;

  // Does the memory answer?
  unsigned long p = vga_vram_base;
  u16 saved1 = vga_readw(p), saved2 = vga_readw(p + 2);
  bool ok = true;
  vga_writew(0xAA55, p);
  vga_writew(0x55AA, p + 2);
  if (vga_readw(p) != 0xAA55 || vga_readw(p + 2) != 0x55AA) ok = false;
  if (ok) {
    vga_writew(0x55AA, p);
    vga_writew(0xAA55, p + 2);
    if (vga_readw(p) != 0x55AA || vga_readw(p + 2) != 0xAA55) ok = false;
  }
  vga_writew(saved1, p);
  vga_writew(saved2, p + 2);
  if (!ok) return no_adapter();

  if (is_ega_plus()) {
    vga_hardscroll_enabled = vga_hardscroll_user_enable;
    vga_default_font_height = si.orig_video_points;
    vga_video_font_height = si.orig_video_points;
    vga_scan_lines = vga_video_font_height * vga_video_num_lines;
  }
  vgacon_xres = vga_video_num_columns * 8;
  vgacon_yres = vga_scan_lines;
  vga_init_done = true;
  return display_desc;
}

// ---- Consoles -----------------------------------------------------------------------------

void vgacon_init(vc_data* vc, int init) {
  vc->vc_can_do_color = vga_can_do_color;
  if (init) {
    vc->vc_cols = vga_video_num_columns;
    vc->vc_rows = vga_video_num_lines;
  } else {
    vc_resize(vc, vga_video_num_columns, vga_video_num_lines);
  }
  vc->vc_scan_lines = vga_scan_lines;
  vc->vc_font.height = vga_video_font_height;
  vc->vc_complement_mask = 0x7700;
  if (vga_512_chars) vc->vc_hi_font_mask = 0x0800;
  // Every VGA console shares one unicode map. A console rebound from
  // another driver had a map of its own; the shared one starts as the
  // default map then.
  bool had_map = *vc->vc_uni_pagedir_loc != nullptr;
  if (vc->vc_uni_pagedir_loc != &vgacon_uni_pagedir) con_share_unimap(vc, &vgacon_uni_pagedir);
  if (!vgacon_uni_pagedir && (had_map || !init)) con_set_default_unimap(vc);
  if (global_cursor_default == -1) global_cursor_default = !(screen_info.flags & VIDEO_FLAGS_NOCURSOR);
}

void vgacon_deinit(vc_data* vc) {
  if (con_is_visible(vc)) {
    vc->vc_visible_origin = vga_vram_base;
    vga_set_mem_top(vc);
  }
  con_unshare_unimap(vc);
  con_set_default_unimap(vc);
}

u8 vgacon_build_attr(vc_data* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic) {
  u32 attr = color;
  if (vga_can_do_color) {
    if (italic)
      attr = (attr & 0xF0) | vc->vc_itcolor;
    else if (underline)
      attr = (attr & 0xF0) | vc->vc_ulcolor;
    else if (intensity == 0)
      attr = (attr & 0xF0) | vc->vc_halfcolor;
  }
  if (reverse) attr = ((attr & 0x88) | ((attr & 0x70) >> 4) | ((attr & 0x07) << 4));
  if (blink) attr ^= 0x80;
  if (intensity == 2) attr ^= 0x08;
  if (!vga_can_do_color) {
    if (italic)
      attr = (attr & 0xF8) | 0x02;
    else if (underline)
      attr = (attr & 0xF8) | 0x01;
    else if (intensity == 0)
      attr = (attr & 0xF0) | 0x08;
  }
  return static_cast<u8>(attr);
}

void vgacon_invert_region(vc_data* vc, u16* p, int count) {
  bool col = vga_can_do_color;
  while (count-- > 0) {
    u16 a = *p;
    if (col)
      a = static_cast<u16>(((a) & 0x88ff) | (((a) & 0x7000) >> 4) | (((a) & 0x0700) << 4));
    else
      a ^= ((a & 0x0700) == 0x0100) ? 0x7000 : 0x7700;
    *p++ = a;
  }
}

// ---- Display start and scroll-back ---------------------------------------------------------

int vgacon_scrolldelta(vc_data* vc, int lines) {
  if (!lines) {
    vc->vc_visible_origin = vc->vc_origin;
  } else {
    int margin = static_cast<int>(vc->vc_size_row) * 4;
    int ul, we;
    int rolled = static_cast<int>(vga_rolled_over);
    if (rolled > static_cast<int>(vc->vc_scr_end - vga_vram_base) + margin) {
      ul = static_cast<int>(vc->vc_scr_end - vga_vram_base);
      we = rolled + static_cast<int>(vc->vc_size_row);
    } else {
      ul = 0;
      we = static_cast<int>(vga_vram_size);
    }
    int p = (static_cast<int>(vc->vc_visible_origin - vga_vram_base) - ul + we) % we +
            lines * static_cast<int>(vc->vc_size_row);
    int st = (static_cast<int>(vc->vc_origin - vga_vram_base) - ul + we) % we;
    if (st < 2 * margin) margin = 0;
    if (p < margin) p = 0;
    if (p > st - margin) p = st;
    vc->vc_visible_origin = vga_vram_base + static_cast<unsigned long>((p + ul) % we);
  }
  vga_set_mem_top(vc);
  return 1;
}

void restore_live_screen(vc_data* vc) {
  if (vc->vc_origin != vc->vc_visible_origin) vgacon_scrolldelta(vc, 0);
}

int vgacon_set_origin(vc_data* vc) {
  if (vga_is_gfx || (console_blanked && !vga_palette_blanked)) return 0;
  vc->vc_origin = vc->vc_visible_origin = vga_vram_base;
  vga_set_mem_top(vc);
  vga_rolled_over = 0;
  return 1;
}

int vgacon_scroll(vc_data* vc, int t, int b, int dir, int lines) {
  if (t || b != static_cast<int>(vc->vc_rows) || vga_is_gfx || vc->vc_mode != KD_TEXT) return 0;
  if (!vga_hardscroll_enabled || lines >= static_cast<int>(vc->vc_rows) / 2) return 0;
  restore_live_screen(vc);
  unsigned long oldo = vc->vc_origin;
  unsigned long delta = static_cast<unsigned long>(lines) * vc->vc_size_row;
  if (dir == SM_UP) {
    if (vc->vc_scr_end + delta >= vga_vram_end) {
      memmove(vc_cell(vga_vram_base), vc_cell(oldo + delta), vc->vc_screenbuf_size - delta);
      vc->vc_origin = vga_vram_base;
      vga_rolled_over = static_cast<u32>(oldo - vga_vram_base);
    } else {
      vc->vc_origin += delta;
    }
    scr_memsetw(vc_cell(vc->vc_origin + vc->vc_screenbuf_size - delta), vc->vc_video_erase_char,
                static_cast<u32>(delta));
  } else {
    if (oldo - delta < vga_vram_base) {
      memmove(vc_cell(vga_vram_end - vc->vc_screenbuf_size + delta), vc_cell(oldo), vc->vc_screenbuf_size - delta);
      vc->vc_origin = vga_vram_end - vc->vc_screenbuf_size;
      vga_rolled_over = 0;
    } else {
      vc->vc_origin -= delta;
    }
    scr_memsetw(vc_cell(vc->vc_origin), vc->vc_video_erase_char, static_cast<u32>(delta));
  }
  vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
  vc->vc_visible_origin = vc->vc_origin;
  vga_set_mem_top(vc);
  vc->vc_pos = vc->vc_pos - oldo + vc->vc_origin;
  return 1;
}

void vgacon_save_screen(vc_data* vc) {
  if (vga_first_save) {
    // The boot loader's cursor, the first time only.
    vga_first_save = false;
    vc->vc_x = screen_info.orig_x;
    vc->vc_y = screen_info.orig_y;
  }
  if (!vga_is_gfx)
    memcpy(vc->vc_screenbuf, vc_cell(vc->vc_origin), vc->vc_screenbuf_size < vga_vram_size ? vc->vc_screenbuf_size : vga_vram_size);
}

// ---- Cursor -----------------------------------------------------------------------------

void vgacon_set_cursor_size(int from, int to) {
  if (from == cursor_size_lastfrom && to == cursor_size_lastto) return;
  cursor_size_lastfrom = from;
  cursor_size_lastto = to;
  u32 flags = spin_lock_irqsave(&vga_lock);
  u8 curs = 0, cure = 0;
  if (is_vga()) {
    curs = crtc_read(CRTC_CURSOR_START);
    cure = crtc_read(CRTC_CURSOR_END);
  }
  curs = static_cast<u8>((curs & 0xC0) | from);
  cure = static_cast<u8>((cure & 0xE0) | to);
  crtc_write(CRTC_CURSOR_START, curs);
  crtc_write(CRTC_CURSOR_END, cure);
  spin_unlock_irqrestore(&vga_lock, flags);
}

void vgacon_hide_cursor_shape() { vgacon_set_cursor_size(31, is_vga() ? 30 : 31); }

void vgacon_cursor(vc_data* vc, int mode) {
  if (vc->vc_mode != KD_TEXT) return;
  restore_live_screen(vc);
  write_vga(CRTC_CURSOR_HI, static_cast<u32>((vc->vc_pos - vga_vram_base) / 2));
  if (mode == CM_ERASE) {
    vgacon_hide_cursor_shape();
    return;
  }
  int h = static_cast<int>(vc->vc_font.height);
  int k = h >= 10 ? 1 : 0;
  switch (vc->vc_cursor_type & 0x0f) {
    case CUR_UNDERLINE: vgacon_set_cursor_size(h - 2 - k, h - 1 - k); break;
    case 3: vgacon_set_cursor_size(h * 2 / 3, h - 1 - k); break;  // lower third
    case 4: vgacon_set_cursor_size(h / 2, h - 1 - k); break;      // lower half
    case 5: vgacon_set_cursor_size(h / 3, h - 1 - k); break;      // two thirds
    case CUR_NONE: vgacon_hide_cursor_shape(); break;
    default: vgacon_set_cursor_size(1, h); break;                 // block
  }
}

// ---- Size --------------------------------------------------------------------------------

void vgacon_doresize(vc_data* vc, u32 width, u32 height) {
  u32 flags = spin_lock_irqsave(&vga_lock);
  vgacon_xres = width * 8;
  vgacon_yres = height * vc->vc_font.height;
  u8 max_scan = 0, mode = 0, ovr = 0, protect = 0;
  u32 scanlines = height * vc->vc_font.height;
  if (is_vga()) {
    max_scan = crtc_read(CRTC_MAX_SCAN);
    if (max_scan & 0x80) scanlines <<= 1;
    mode = crtc_read(CRTC_MODE);
    if (mode & 0x04) scanlines >>= 1;
    scanlines -= 1;
    ovr = crtc_read(CRTC_OVERFLOW) & ~0x42u;
    ovr = static_cast<u8>(ovr | ((scanlines & 0x100) >> 7) | ((scanlines & 0x200) >> 3));
    protect = crtc_read(CRTC_V_SYNC_END);
    crtc_write(CRTC_V_SYNC_END, static_cast<u8>(protect & 0x7F));
  }
  crtc_write(CRTC_H_DISP, static_cast<u8>(width - 1));
  crtc_write(CRTC_OFFSET, static_cast<u8>(width >> 1));
  if (is_vga()) {
    crtc_write(CRTC_V_DISP_END, static_cast<u8>(scanlines));
    crtc_write(CRTC_OVERFLOW, ovr);
    crtc_write(CRTC_V_SYNC_END, protect);
  }
  spin_unlock_irqrestore(&vga_lock, flags);
}

// Whether the adapter can show cols x rows in the current font.
bool size_fits(vc_data* vc, u32 cols, u32 rows) {
  u32 h = vc->vc_font.height ? vc->vc_font.height : 1;
  return !(cols % 2) && cols <= screen_info.orig_video_cols &&
         rows <= screen_info.orig_video_lines * vga_default_font_height / h;
}

int vgacon_resize(vc_data* vc, u32 width, u32 height, u32 user) {
  if (!size_fits(vc, width, height)) return user ? 0 : -EINVAL;
  if (con_is_visible(vc) && !vga_is_gfx) vgacon_doresize(vc, width, height);
  return 0;
}

int vgacon_switch(vc_data* vc) {
  vga_video_num_columns = vc->vc_cols;
  vga_video_num_lines = vc->vc_rows;
  if (!vga_is_gfx) {
    memcpy(vc_cell(vc->vc_origin), vc->vc_screenbuf,
           vc->vc_screenbuf_size > vga_vram_size ? vga_vram_size : vc->vc_screenbuf_size);
    if ((vgacon_xres != vc->vc_cols * 8 || vgacon_yres != vc->vc_rows * vc->vc_font.height) &&
        size_fits(vc, vc->vc_cols, vc->vc_rows))
      vgacon_doresize(vc, vc->vc_cols, vc->vc_rows);
  }
  return 0;
}

// ---- Palette and blanking -------------------------------------------------------------------

void vga_set_palette(vc_data* vc, const u8* table) {
  outb_p(0xFF, VGA_PEL_MSK);
  for (int i = 0, j = 0; i < 16; i++) {
    outb_p(table[i], VGA_PEL_IW);
    outb_p(vc->vc_palette[j++] >> 2, VGA_PEL_D);
    outb_p(vc->vc_palette[j++] >> 2, VGA_PEL_D);
    outb_p(vc->vc_palette[j++] >> 2, VGA_PEL_D);
  }
}

int vgacon_set_palette(vc_data* vc, const u8* table) {
  if (!is_vga() || vga_palette_blanked || !con_is_visible(vc)) return -EINVAL;
  vga_set_palette(vc, table);
  return 0;
}

void vga_pal_blank() {
  outb_p(0xFF, VGA_PEL_MSK);
  for (int i = 0; i < 16; i++) {
    outb_p(static_cast<u8>(i), VGA_PEL_IW);
    outb_p(0, VGA_PEL_D);
    outb_p(0, VGA_PEL_D);
    outb_p(0, VGA_PEL_D);
  }
}

void vga_vesa_blank(int mode) {
  if (!vga_vesa_blanked) {
    u32 flags = spin_lock_irqsave(&vga_lock);
    vga_state.SeqCtrlIndex = inb_p(VGA_SEQ_I);
    vga_state.CrtCtrlIndex = inb_p(vga_video_port_reg);
    vga_state.CrtMiscIO = inb_p(VGA_MIS_R);
    spin_unlock_irqrestore(&vga_lock, flags);
    flags = spin_lock_irqsave(&vga_lock);
    vga_state.HorizontalTotal = crtc_read(CRTC_H_TOTAL);
    vga_state.HorizDisplayEnd = crtc_read(CRTC_H_DISP);
    vga_state.StartHorizRetrace = crtc_read(CRTC_H_SYNC_START);
    vga_state.EndHorizRetrace = crtc_read(CRTC_H_SYNC_END);
    vga_state.Overflow = crtc_read(CRTC_OVERFLOW);
    vga_state.StartVertRetrace = crtc_read(CRTC_V_SYNC_START);
    vga_state.EndVertRetrace = crtc_read(CRTC_V_SYNC_END);
    vga_state.ModeControl = crtc_read(CRTC_MODE);
    vga_state.ClockingMode = seq_read(0x01);
    spin_unlock_irqrestore(&vga_lock, flags);
  }
  u32 flags = spin_lock_irqsave(&vga_lock);
  seq_write(0x01, static_cast<u8>(vga_state.ClockingMode | 0x20));
  if ((vga_state.CrtMiscIO & 0x80) == 0x80) outb_p(static_cast<u8>(vga_state.CrtMiscIO & 0xEF), VGA_MIS_W);
  if (mode & 1) {  // vertical sync suspend
    crtc_write(CRTC_V_SYNC_START, 0xFF);
    crtc_write(CRTC_V_SYNC_END, 0x40);
    crtc_write(CRTC_OVERFLOW, static_cast<u8>(vga_state.Overflow | 0x84));
  }
  if (mode & 2) {  // horizontal sync suspend
    crtc_write(CRTC_H_SYNC_START, 0xFF);
    crtc_write(CRTC_H_SYNC_END, 0x00);
  }
  outb_p(vga_state.SeqCtrlIndex, VGA_SEQ_I);
  outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
  spin_unlock_irqrestore(&vga_lock, flags);
}

void vga_vesa_unblank() {
  u32 flags = spin_lock_irqsave(&vga_lock);
  outb_p(vga_state.CrtMiscIO, VGA_MIS_W);
  crtc_write(CRTC_H_TOTAL, vga_state.HorizontalTotal);
  crtc_write(CRTC_H_DISP, vga_state.HorizDisplayEnd);
  crtc_write(CRTC_H_SYNC_START, vga_state.StartHorizRetrace);
  crtc_write(CRTC_H_SYNC_END, vga_state.EndHorizRetrace);
  crtc_write(CRTC_OVERFLOW, vga_state.Overflow);
  crtc_write(CRTC_V_SYNC_START, vga_state.StartVertRetrace);
  crtc_write(CRTC_V_SYNC_END, vga_state.EndVertRetrace);
  crtc_write(CRTC_MODE, vga_state.ModeControl);
  seq_write(0x01, vga_state.ClockingMode);
  outb_p(vga_state.SeqCtrlIndex, VGA_SEQ_I);
  outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
  spin_unlock_irqrestore(&vga_lock, flags);
}

int vgacon_blank(vc_data* vc, int blank, int mode_switch) {
  switch (blank) {
    case 0:
      if (vga_vesa_blanked) {
        vga_vesa_unblank();
        vga_vesa_blanked = 0;
      }
      if (vga_palette_blanked) {
        vga_set_palette(vc, color_table);
        vga_palette_blanked = false;
        return 0;
      }
      vga_is_gfx = false;
      return 1;
    case 1:
    case -1:
      if (!mode_switch && is_vga()) {
        vga_pal_blank();
        vga_palette_blanked = true;
        return 0;
      }
      vgacon_set_origin(vc);
      scr_memsetw(vc_cell(vga_vram_base), 0x0020, vc->vc_screenbuf_size);
      if (mode_switch) vga_is_gfx = true;
      return 1;
    default:
      if (is_vga()) {
        vga_vesa_blank(blank - 1);
        vga_vesa_blanked = blank;
      }
      return 0;
  }
}

// ---- Fonts ---------------------------------------------------------------------------------

constexpr u32 FONT_PLANE = VGA_MAP_MEM_BASE + 0xA0000;

int vgacon_do_font_op(u8* arg, bool set, bool ch512) {
  if (!arg) return -EINVAL;
  u32 flags = spin_lock_irqsave(&vga_lock);
  // Planar access to plane 2 at 0xA0000.
  seq_write(0x00, 0x01);
  seq_write(0x02, 0x04);
  seq_write(0x04, 0x07);
  seq_write(0x00, 0x03);
  gfx_write(0x04, 0x02);
  gfx_write(0x05, 0x00);
  gfx_write(0x06, 0x00);
  spin_unlock_irqrestore(&vga_lock, flags);

  u32 charmap = FONT_PLANE;
  for (int half = 0; half < (ch512 ? 2 : 1); half++, charmap += 0x4000) {
    for (u32 i = 0; i < 8192; i++, arg++) {
      if (set)
        __raw_writeb(*arg, charmap + i);
      else
        *arg = __raw_readb(charmap + i);
    }
  }

  flags = spin_lock_irqsave(&vga_lock);
  // Back to text access.
  seq_write(0x00, 0x01);
  seq_write(0x02, 0x03);
  seq_write(0x04, 0x03);
  if (set) seq_write(0x03, ch512 ? 0x04 : 0x00);
  seq_write(0x00, 0x03);
  gfx_write(0x04, 0x00);
  gfx_write(0x05, 0x10);
  gfx_write(0x06, vga_video_type == VIDEO_TYPE_EGAM ? 0x0A : 0x0E);
  spin_unlock_irqrestore(&vga_lock, flags);

  if (set && vga_512_chars != ch512) {
    vga_512_chars = ch512;
    u32 status = vga_video_port_reg + 6u;
    flags = spin_lock_irqsave(&vga_lock);
    att_write(status, 0x12, ch512 ? 0x07 : 0x0F);
    inb_p(status);
    outb_p(0x20, VGA_ATT_W);
    outb_p(0x00, VGA_ATT_W);
    spin_unlock_irqrestore(&vga_lock, flags);
    for (vc_slot& slot : vc_cons) {
      vc_data* c = slot.d;
      if (c && c->vc_sw == &vga_con) {
        c->vc_hi_font_mask = 0;
        clear_buffer_attributes(c);
        c->vc_hi_font_mask = ch512 ? 0x0800 : 0;
      }
    }
  }
  return 0;
}

// Programs a character height of fontheight lines.
void vgacon_adjust_height(vc_data* vc, u32 fontheight) {
  u32 rows = vc->vc_scan_lines / fontheight;
  u32 maxscan = rows * fontheight - 1;
  u32 flags = spin_lock_irqsave(&vga_lock);
  u8 ovr = crtc_read(CRTC_OVERFLOW);
  u8 fsr = crtc_read(CRTC_MAX_SCAN);
  ovr = static_cast<u8>((ovr & 0xBD) | ((maxscan & 0x100) >> 7) | ((maxscan & 0x200) >> 3));
  fsr = static_cast<u8>((fsr & 0xE0) | (fontheight - 1));
  crtc_write(CRTC_OVERFLOW, ovr);
  crtc_write(CRTC_MAX_SCAN, fsr);
  crtc_write(CRTC_V_DISP_END, static_cast<u8>(maxscan));
  spin_unlock_irqrestore(&vga_lock, flags);
  vga_video_font_height = fontheight;
  for (vc_slot& slot : vc_cons) {
    vc_data* c = slot.d;
    if (!c || c->vc_sw != &vga_con) continue;
    if (con_is_visible(c)) {
      // Forget the last shape so that the new height takes effect.
      cursor_size_lastfrom = cursor_size_lastto = 0;
      c->vc_sw->con_cursor(c, CM_DRAW);
    }
    c->vc_font.height = fontheight;
    vc_resize(c, 0, rows);
  }
}

int vgacon_font_set(vc_data* vc, console_font* font, u32 flags) {
  if (!is_ega_plus()) return -EINVAL;
  if (font->width != 8 || (font->charcount != 256 && font->charcount != 512)) return -EINVAL;
  int rc = vgacon_do_font_op(font->data, true, font->charcount == 512);
  if (rc) return rc;
  if (!(flags & KD_FONT_FLAG_DONT_RECALC) && font->height) vgacon_adjust_height(vc, font->height);
  return 0;
}

int vgacon_font_get(vc_data* vc, console_font* font) {
  if (!is_ega_plus()) return -EINVAL;
  font->width = 8;
  font->height = vc->vc_font.height;
  font->charcount = vga_512_chars ? 512 : 256;
  if (!font->data) return 0;
  return vgacon_do_font_op(font->data, false, vga_512_chars);
}

// ---- Boot options --------------------------------------------------------------------------

int text_mode(char*) {
  vgacon_text_mode_force = true;
  return 1;
}
__setup("nomodeset", text_mode);

int no_scroll(char*) {
  vga_hardscroll_enabled = false;
  vga_hardscroll_user_enable = false;
  return 1;
}
__setup("no-scroll", no_scroll);

}  // namespace

int vgacon_text_force() { return vgacon_text_mode_force ? 1 : 0; }

const conswitch vga_con = {
    .owner = nullptr,
    .con_startup = vgacon_startup,
    .con_init = vgacon_init,
    .con_deinit = vgacon_deinit,
    .con_clear = nullptr,
    .con_putc = nullptr,
    .con_putcs = nullptr,
    .con_cursor = vgacon_cursor,
    .con_scroll = vgacon_scroll,
    .con_bmove = nullptr,
    .con_switch = vgacon_switch,
    .con_blank = vgacon_blank,
    .con_font_set = vgacon_font_set,
    .con_font_get = vgacon_font_get,
    .con_font_default = nullptr,
    .con_font_copy = nullptr,
    .con_resize = vgacon_resize,
    .con_set_palette = vgacon_set_palette,
    .con_scrolldelta = vgacon_scrolldelta,
    .con_set_origin = vgacon_set_origin,
    .con_save_screen = vgacon_save_screen,
    .con_build_attr = vgacon_build_attr,
    .con_invert_region = vgacon_invert_region,
};

}  // namespace zelvo
