// Operations on one console's cell buffer and on its display: attributes,
// origin and cursor placement, scrolling, erasing and inserting, drawing
// regions through the display driver, the cursors, inversion, the mouse
// pointer, the palette and the font operations.
#include <asm/uaccess.h>
#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/selection.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "vt_internal.h"

namespace zelvo {

int softcursor_original = -1;

bool con_should_update(const vc_data* vc) { return con_is_visible(vc) && !console_blanked; }

// ---- Attributes -------------------------------------------------------------------------

u8 build_attr(vc_data* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic) {
  if (vc->vc_sw->con_build_attr)
    return vc->vc_sw->con_build_attr(vc, color, intensity, blink, underline, reverse, italic);
  if (!vc->vc_can_do_color)
    return static_cast<u8>(intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0));
  u32 a = color;
  if (italic)
    a = (a & 0xF0) | vc->vc_itcolor;
  else if (underline)
    a = (a & 0xf0) | vc->vc_ulcolor;
  else if (intensity == 0)
    a = (a & 0xf0) | vc->vc_halfcolor;
  if (reverse) a = (((a << 4) | (a >> 4)) & 0x77) | (a & 0x88);
  if (blink) a ^= 0x80;
  if (intensity == 2) a ^= 0x08;
  if (vc->vc_hi_font_mask == 0x100) a <<= 1;
  return static_cast<u8>(a);
}

void update_attr(vc_data* vc) {
  vc->vc_attr = build_attr(vc, vc->vc_color, static_cast<u8>(vc->vc_intensity), vc->vc_blink, vc->vc_underline,
                           static_cast<u8>(vc->vc_reverse ^ vc->vc_decscnm), vc->vc_italic);
  vc->vc_video_erase_char =
      static_cast<u16>((build_attr(vc, vc->vc_color, 1, vc->vc_blink, 0, vc->vc_decscnm, 0) << 8) | ' ');
}

void clear_buffer_attributes(vc_data* vc) {
  u16 mask = static_cast<u16>(vc->vc_hi_font_mask | 0xff);
  u16* p = vc->vc_screenbuf;
  for (u32 i = 0; i < vc->vc_screenbuf_size / 2; ++i)
    p[i] = static_cast<u16>((p[i] & mask) | (vc->vc_video_erase_char & ~mask));
}

// ---- Origin and cursor motion ----------------------------------------------------------------

void set_origin(vc_data* vc) {
  WARN_CONSOLE_UNLOCKED();
  if (!con_is_visible(vc) || !vc->vc_sw->con_set_origin || !vc->vc_sw->con_set_origin(vc))
    vc->vc_origin = vc_addr(vc->vc_screenbuf);
  vc->vc_visible_origin = vc->vc_origin;
  vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
  vc->vc_pos = vc->vc_origin + vc->vc_size_row * vc->vc_y + 2 * vc->vc_x;
}

void gotoxy(vc_data* vc, int new_x, int new_y) {
  int cols = static_cast<int>(vc->vc_cols);
  if (new_x < 0)
    vc->vc_x = 0;
  else
    vc->vc_x = static_cast<u32>(new_x >= cols ? cols - 1 : new_x);
  int min_y, max_y;
  if (vc->vc_decom) {
    min_y = static_cast<int>(vc->vc_top);
    max_y = static_cast<int>(vc->vc_bottom);
  } else {
    min_y = 0;
    max_y = static_cast<int>(vc->vc_rows);
  }
  if (new_y < min_y)
    vc->vc_y = static_cast<u32>(min_y);
  else if (new_y >= max_y)
    vc->vc_y = static_cast<u32>(max_y - 1);
  else
    vc->vc_y = static_cast<u32>(new_y);
  vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
  vc->vc_need_wrap = 0;
}

// Absolute row in origin mode: relative to the scrolling region.
void gotoxay(vc_data* vc, int new_x, int new_y) {
  gotoxy(vc, new_x, vc->vc_decom ? static_cast<int>(vc->vc_top) + new_y : new_y);
}

// ---- Scrolling ---------------------------------------------------------------------------

namespace {

// The rows a scroll of region t..b-1 moves by (0: nothing to do here,
// either nothing to move or the driver scrolled its own memory).
u32 scroll_rows(vc_data* vc, u32 t, u32 b, int nr, int dir) {
  if (nr < 1 || t >= b || b > vc->vc_rows) return 0;
  if (static_cast<u64>(t) + static_cast<u64>(nr) >= b) nr = static_cast<int>(b - t - 1);
  if (nr < 1) return 0;
  if (con_is_visible(vc) && vc->vc_sw->con_scroll &&
      vc->vc_sw->con_scroll(vc, static_cast<int>(t), static_cast<int>(b), dir, nr))
    return 0;
  return static_cast<u32>(nr);
}

}  // namespace

void scrup(vc_data* vc, u32 t, u32 b, int nr) {
  u32 n = scroll_rows(vc, t, b, nr, SM_UP);
  if (!n) return;
  // Row by row: rows never overlap each other, so each is a plain copy,
  // and a source row is read before its turn as a destination comes.
  u16* d = vc_cell(vc->vc_origin + vc->vc_size_row * t);
  for (u32 row = 0; row < b - t - n; ++row) memcpy(d + row * vc->vc_cols, d + (row + n) * vc->vc_cols, vc->vc_size_row);
  scr_memsetw(d + (b - t - n) * vc->vc_cols, vc->vc_video_erase_char, vc->vc_size_row * n);
}

void scrdown(vc_data* vc, u32 t, u32 b, int nr) {
  u32 n = scroll_rows(vc, t, b, nr, SM_DOWN);
  if (!n) return;
  u16* s = vc_cell(vc->vc_origin + vc->vc_size_row * t);
  for (u32 row = b - t - n; row-- > 0;) memcpy(s + (row + n) * vc->vc_cols, s + row * vc->vc_cols, vc->vc_size_row);
  scr_memsetw(s, vc->vc_video_erase_char, vc->vc_size_row * n);
}

void lf(vc_data* vc) {
  if (vc->vc_y + 1 == vc->vc_bottom) {
    scrup(vc, vc->vc_top, vc->vc_bottom, 1);
  } else if (vc->vc_y < vc->vc_rows - 1) {
    vc->vc_y++;
    vc->vc_pos += vc->vc_size_row;
  }
  vc->vc_need_wrap = 0;
  notify_write(vc, '\n');
}

void ri(vc_data* vc) {
  if (vc->vc_y == vc->vc_top) {
    scrdown(vc, vc->vc_top, vc->vc_bottom, 1);
  } else if (vc->vc_y > 0) {
    vc->vc_y--;
    vc->vc_pos -= vc->vc_size_row;
  }
  vc->vc_need_wrap = 0;
}

void cr(vc_data* vc) {
  vc->vc_pos -= vc->vc_x << 1;
  vc->vc_need_wrap = 0;
  vc->vc_x = 0;
  notify_write(vc, '\r');
}

// ---- Erasing and inserting -------------------------------------------------------------------

void csi_J(vc_data* vc, int vpar) {
  u32 count;
  u16* start;
  switch (vpar) {
    case 0:
      count = static_cast<u32>((vc->vc_scr_end - vc->vc_pos) >> 1);
      start = vc_cell(vc->vc_pos);
      break;
    case 1:
      count = static_cast<u32>(((vc->vc_pos - vc->vc_origin) >> 1) + 1);
      start = vc_cell(vc->vc_origin);
      break;
    case 3:
      scr_memsetw(vc->vc_screenbuf, vc->vc_video_erase_char, vc->vc_screenbuf_size);
      set_origin(vc);
      [[fallthrough]];
    case 2:
      count = vc->vc_cols * vc->vc_rows;
      start = vc_cell(vc->vc_origin);
      break;
    default:
      return;
  }
  scr_memsetw(start, vc->vc_video_erase_char, 2 * count);
  if (con_should_update(vc)) do_update_region(vc, vc_addr(start), static_cast<int>(count));
  vc->vc_need_wrap = 0;
}

void insert_char(vc_data* vc, u32 nr) {
  u32 room = vc->vc_cols - vc->vc_x;
  if (nr > room) nr = room;
  u16* p = vc_cell(vc->vc_pos);
  memmove(p + nr, p, (room - nr) * 2);
  scr_memsetw(p, vc->vc_video_erase_char, nr * 2);
  vc->vc_need_wrap = 0;
  if (con_should_update(vc)) do_update_region(vc, vc->vc_pos, static_cast<int>(room));
}

void delete_char(vc_data* vc, u32 nr) {
  u32 room = vc->vc_cols - vc->vc_x;
  if (nr > room) nr = room;
  u16* p = vc_cell(vc->vc_pos);
  memmove(p, p + nr, (room - nr) * 2);
  scr_memsetw(p + room - nr, vc->vc_video_erase_char, nr * 2);
  vc->vc_need_wrap = 0;
  if (con_should_update(vc)) do_update_region(vc, vc->vc_pos, static_cast<int>(room));
}

// ---- Drawing ------------------------------------------------------------------------------

void do_update_region(vc_data* vc, unsigned long start, int count) {
  int xx, yy;
  u16* p = vc_cell(start);
  if (!vc->vc_sw->con_getxy) {
    unsigned long offset = (start - vc->vc_origin) / 2;
    xx = static_cast<int>(offset % vc->vc_cols);
    yy = static_cast<int>(offset / vc->vc_cols);
  } else {
    int nx, ny;
    start = vc->vc_sw->con_getxy(vc, start, &nx, &ny);
    xx = nx;
    yy = ny;
  }
  int cols = static_cast<int>(vc->vc_cols);
  for (;;) {
    u16 attrib = *p & 0xff00;
    int startx = xx;
    u16* q = p;
    while (xx < cols && count) {
      if (attrib != (*p & 0xff00)) {
        if (p > q) vc_putcs(vc, q, static_cast<int>(p - q), yy, startx);
        startx = xx;
        q = p;
        attrib = *p & 0xff00;
      }
      p++;
      xx++;
      count--;
    }
    if (p > q) vc_putcs(vc, q, static_cast<int>(p - q), yy, startx);
    if (count <= 0) break;
    xx = 0;
    yy++;
    if (vc->vc_sw->con_getxy) {
      p = vc_cell(start);
      start = vc->vc_sw->con_getxy(vc, start, nullptr, nullptr);
    }
  }
}

void update_region(vc_data* vc, unsigned long start, int count) {
  WARN_CONSOLE_UNLOCKED();
  if (!con_should_update(vc)) return;
  hide_cursor(vc);
  do_update_region(vc, start, count);
  set_cursor(vc);
}

// ---- Cursors ----------------------------------------------------------------------------

void add_softcursor(vc_data* vc) {
  u32 type = vc->vc_cursor_type;
  if (!(type & CUR_SW) || softcursor_original != -1) return;
  u16* p = vc_cell(vc->vc_pos);
  u32 i = *p;
  softcursor_original = static_cast<int>(i);
  i |= (type >> 8) & 0xff00;
  i ^= type & 0xff00;
  if ((type & CUR_ALWAYS_BG) && (static_cast<u32>(softcursor_original) & 0x7000) == (i & 0x7000)) i ^= 0x7000;
  if ((type & CUR_INVERT_FG_BG) && (i & 0x0700) == ((i & 0x7000) >> 4)) i ^= 0x0700;
  *p = static_cast<u16>(i);
  if (con_should_update(vc)) vc_putc(vc, static_cast<int>(i & 0xffff), static_cast<int>(vc->vc_y), static_cast<int>(vc->vc_x));
}

void hide_cursor(vc_data* vc) {
  if (vc == sel_cons) clear_selection();
  if (vc->vc_sw->con_cursor) vc->vc_sw->con_cursor(vc, CM_ERASE);
  if (softcursor_original != -1) {
    *vc_cell(vc->vc_pos) = static_cast<u16>(softcursor_original);
    if (con_should_update(vc))
      vc_putc(vc, softcursor_original, static_cast<int>(vc->vc_y), static_cast<int>(vc->vc_x));
    softcursor_original = -1;
  }
}

void set_cursor(vc_data* vc) {
  if (fg_console != vc->vc_num || console_blanked || vc->vc_mode == KD_GRAPHICS) return;
  if (vc->vc_deccm) {
    if (vc == sel_cons) clear_selection();
    add_softcursor(vc);
    if ((vc->vc_cursor_type & 0x0f) != CUR_NONE && vc->vc_sw->con_cursor) vc->vc_sw->con_cursor(vc, CM_DRAW);
  } else {
    hide_cursor(vc);
  }
}

// ---- Inversion and the mouse pointer -----------------------------------------------------------

u16* screen_pos(vc_data* vc, int w_offset, int viewed) {
  if (!viewed) return vc_cell(vc->vc_origin + static_cast<unsigned long>(w_offset));
  if (vc->vc_sw->con_screen_pos) return vc->vc_sw->con_screen_pos(vc, w_offset);
  return vc_cell(vc->vc_visible_origin + static_cast<unsigned long>(w_offset));
}

void invert_screen(vc_data* vc, int offset, int count, int viewed) {
  WARN_CONSOLE_UNLOCKED();
  // Only cells of the buffer are touched, whatever the caller asks.
  if (offset < 0 || count <= 0 || static_cast<u32>(offset) >= vc->vc_screenbuf_size) return;
  if (static_cast<u32>(offset) + static_cast<u32>(count) > vc->vc_screenbuf_size)
    count = static_cast<int>(vc->vc_screenbuf_size - static_cast<u32>(offset));
  count /= 2;
  u16* p = screen_pos(vc, offset, viewed);
  if (vc->vc_sw->con_invert_region) {
    vc->vc_sw->con_invert_region(vc, p, count);
  } else {
    u16* q = p;
    for (int cnt = count; cnt > 0; --cnt, ++q) {
      u32 a = *q;
      if (!vc->vc_can_do_color)
        a ^= 0x0800;
      else if (vc->vc_hi_font_mask == 0x100)
        a = (a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4);
      else
        a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
      *q = static_cast<u16>(a);
    }
  }
  if (con_should_update(vc)) do_update_region(vc, vc_addr(p), count);
}

void complement_pos(vc_data* vc, int offset) {
  static int old_offset = -1;
  static u16 old;
  static int oldx, oldy;
  WARN_CONSOLE_UNLOCKED();
  if (old_offset != -1 && old_offset >= 0 && static_cast<u32>(old_offset) < vc->vc_screenbuf_size) {
    *screen_pos(vc, old_offset, 1) = old;
    if (con_should_update(vc)) vc_putc(vc, old, oldy, oldx);
  }
  old_offset = offset;
  if (offset != -1 && offset >= 0 && static_cast<u32>(offset) < vc->vc_screenbuf_size) {
    u16* p = screen_pos(vc, offset, 1);
    old = *p;
    u16 nw = static_cast<u16>(old ^ vc->vc_complement_mask);
    *p = nw;
    if (con_should_update(vc)) {
      oldx = static_cast<int>((static_cast<u32>(offset) >> 1) % vc->vc_cols);
      oldy = static_cast<int>((static_cast<u32>(offset) >> 1) / vc->vc_cols);
      vc_putc(vc, nw, oldy, oldx);
    }
  }
}

// ---- Screen-dump support -------------------------------------------------------------------

u16 screen_glyph(vc_data* vc, int offset) {
  u16 w = *screen_pos(vc, offset, 1);
  u16 c = w & 0xff;
  if (w & vc->vc_hi_font_mask) c |= 0x100;
  return c;
}

void getconsxy(vc_data* vc, u8* p) {
  p[0] = static_cast<u8>(vc->vc_x);
  p[1] = static_cast<u8>(vc->vc_y);
}

void putconsxy(vc_data* vc, const u8* p) {
  hide_cursor(vc);
  gotoxy(vc, p[0], p[1]);
  set_cursor(vc);
}

u16 vcs_scr_readw(vc_data* vc, const u16* org) {
  if (vc_addr(org) == vc->vc_pos && softcursor_original != -1) return static_cast<u16>(softcursor_original);
  return *org;
}

void vcs_scr_writew(vc_data* vc, u16 val, u16* org) {
  *org = val;
  if (vc_addr(org) == vc->vc_pos) {
    softcursor_original = -1;
    add_softcursor(vc);
  }
}

void vcs_scr_updated(vc_data* vc) { notify_update(vc); }

// ---- Palette ------------------------------------------------------------------------------

void set_palette(vc_data* vc) {
  WARN_CONSOLE_UNLOCKED();
  if (vc->vc_mode != KD_TEXT) return;
  if (vc->vc_sw->con_set_palette) vc->vc_sw->con_set_palette(vc, color_table);
}

void load_default_palette(vc_data* vc) {
  for (int j = 0, k = 0; j < 16; ++j) {
    vc->vc_palette[k++] = static_cast<u8>(default_red[j]);
    vc->vc_palette[k++] = static_cast<u8>(default_grn[j]);
    vc->vc_palette[k++] = static_cast<u8>(default_blu[j]);
  }
}

void reset_palette(vc_data* vc) {
  load_default_palette(vc);
  set_palette(vc);
}

void default_attr(vc_data* vc) {
  vc->vc_intensity = 1;
  vc->vc_italic = 0;
  vc->vc_underline = 0;
  vc->vc_reverse = 0;
  vc->vc_blink = 0;
  vc->vc_color = vc->vc_def_color;
}

int con_set_cmap(u32 arg) {
  u8 colormap[48];
  if (copy_from_user(colormap, arg, sizeof colormap)) return -EFAULT;
  console_lock();
  for (int i = 0, k = 0; i < 16; ++i) {
    default_red[i] = colormap[k++];
    default_grn[i] = colormap[k++];
    default_blu[i] = colormap[k++];
  }
  for (int i = 0; i < MAX_NR_CONSOLES; ++i) {
    vc_data* vc = vc_cons[i].d;
    if (!vc) continue;
    reset_palette(vc);
  }
  console_unlock();
  return 0;
}

int con_get_cmap(u32 arg) {
  u8 colormap[48];
  console_lock();
  for (int i = 0, k = 0; i < 16; ++i) {
    colormap[k++] = static_cast<u8>(default_red[i]);
    colormap[k++] = static_cast<u8>(default_grn[i]);
    colormap[k++] = static_cast<u8>(default_blu[i]);
  }
  console_unlock();
  return copy_to_user(arg, colormap, sizeof colormap) ? -EFAULT : 0;
}

// ---- Fonts --------------------------------------------------------------------------------

namespace {

constexpr u32 FONT_MAX = 65536;  // 512 glyphs of 32 rows of 4 bytes

u32 font_bytes(u32 width, u32 count) { return count * 32 * ((width + 7) / 8); }

int con_font_get(vc_data* vc, console_font_op* op) {
  console_font font = {};
  int rc = -EINVAL;
  if (op->data) {
    font.data = static_cast<u8*>(kzalloc(FONT_MAX, GFP_KERNEL));
    if (!font.data) return -ENOMEM;
  }
  console_lock();
  if (vc->vc_mode != KD_TEXT)
    rc = -EINVAL;
  else if (vc->vc_sw->con_font_get)
    rc = vc->vc_sw->con_font_get(vc, &font);
  else
    rc = -ENOSYS;
  console_unlock();
  if (rc) goto out;
  if (op->data && font.charcount > op->charcount) rc = -ENOSPC;
  if (!(op->flags & KD_FONT_FLAG_OLD)) {
    if (font.width > op->width || font.height > op->height) rc = -ENOSPC;
  } else {
    if (font.width != 8)
      rc = -EIO;
    else if ((op->height && font.height > op->height) || font.height > 32)
      rc = -ENOSPC;
  }
  if (rc) goto out;
  op->height = font.height;
  op->width = font.width;
  op->charcount = font.charcount;
  // A driver never reports more than the buffer holds; the copy stays inside it.
  if (op->data && font.width <= 32 && font.charcount <= 512 &&
      copy_to_user(op->data, font.data, font_bytes(font.width, font.charcount)))
    rc = -EFAULT;
out:
  kfree(font.data);
  return rc;
}

int con_font_set(vc_data* vc, console_font_op* op) {
  if (vc->vc_mode != KD_TEXT) return -EINVAL;
  if (!op->data) return -EINVAL;
  if (op->charcount > 512) return -EINVAL;
  if (op->width < 1 || op->width > 32) return -EINVAL;
  if (op->height > 32) return -EINVAL;
  if (!op->height && !(op->flags & KD_FONT_FLAG_OLD)) return -EINVAL;
  u32 size = font_bytes(op->width, op->charcount);
  console_font font = {};
  font.data = static_cast<u8*>(kmalloc(size ? size : 1, GFP_KERNEL));
  if (!font.data) return -ENOMEM;
  if (copy_from_user(font.data, op->data, size)) {
    kfree(font.data);
    return -EFAULT;
  }
  if (!op->height) {
    // The height is the last glyph row that any glyph uses.
    u32 row_bytes = (op->width + 7) / 8;
    int h;
    for (h = 32; h > 0; --h) {
      bool used = false;
      for (u32 i = 0; i < op->charcount && !used; ++i)
        for (u32 b = 0; b < row_bytes && !used; ++b)
          if (font.data[(i * 32 + static_cast<u32>(h - 1)) * row_bytes + b]) used = true;
      if (used) break;
    }
    if (!h) {
      kfree(font.data);
      return -EINVAL;
    }
    op->height = static_cast<u32>(h);
  }
  font.charcount = op->charcount;
  font.height = op->height;
  font.width = op->width;
  int rc;
  console_lock();
  if (vc->vc_mode != KD_TEXT)
    rc = -EINVAL;
  else if (vc->vc_sw->con_font_set)
    rc = vc->vc_sw->con_font_set(vc, &font, op->flags);
  else
    rc = -ENOSYS;
  console_unlock();
  kfree(font.data);
  return rc;
}

int con_font_default(vc_data* vc, console_font_op* op) {
  console_font font = {op->width, op->height, 0, nullptr};
  char name[32];
  char* s = name;
  if (!op->data) {
    s = nullptr;
  } else {
    u32 i = 0;
    for (; i < sizeof name - 1; ++i) {
      u8 c;
      if (get_user(c, op->data + i)) return -EFAULT;
      name[i] = static_cast<char>(c);
      if (!c) break;
    }
    name[i < sizeof name - 1 ? i : sizeof name - 1] = 0;
  }
  int rc;
  console_lock();
  if (vc->vc_mode != KD_TEXT) {
    console_unlock();
    return -EINVAL;
  }
  if (vc->vc_sw->con_font_default)
    rc = vc->vc_sw->con_font_default(vc, &font, s);
  else
    rc = -ENOSYS;
  console_unlock();
  if (!rc) {
    op->width = font.width;
    op->height = font.height;
  }
  return rc;
}

int con_font_copy(vc_data* vc, console_font_op* op) {
  u32 con = op->height;
  int rc;
  console_lock();
  if (vc->vc_mode != KD_TEXT)
    rc = -EINVAL;
  else if (!vc->vc_sw->con_font_copy)
    rc = -ENOSYS;
  else if (con >= MAX_NR_CONSOLES || !vc_cons_allocated(con))
    rc = -ENOTTY;
  else if (con == vc->vc_num)
    rc = 0;
  else
    rc = vc->vc_sw->con_font_copy(vc, static_cast<int>(con));
  console_unlock();
  return rc;
}

}  // namespace

int con_font_op(vc_data* vc, console_font_op* op) {
  switch (op->op) {
    case KD_FONT_OP_SET:
      return con_font_set(vc, op);
    case KD_FONT_OP_GET:
      return con_font_get(vc, op);
    case KD_FONT_OP_SET_DEFAULT:
      return con_font_default(vc, op);
    case KD_FONT_OP_COPY:
      return con_font_copy(vc, op);
  }
  return -ENOSYS;
}

}  // namespace zelvo
