// The terminal emulator of the virtual consoles: decodes UTF-8 or
// translates 8-bit characters, draws printable characters into the cell
// buffer and interprets the control characters and escape sequences of a
// VT102-like terminal with the console's private extensions.
#include <zelvo/console.h>
#include <zelvo/consolemap.h>
#include <zelvo/ctype.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/selection.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>

#include "vt_internal.h"

namespace zelvo {

namespace {

enum : u32 {
  ESnormal,
  ESesc,
  ESsquare,
  ESgetpars,
  ESgotpars,
  ESfunckey,
  EShash,
  ESsetG0,
  ESsetG1,
  ESpercent,
  ESignore,
  ESnonstd,
  ESpalette,
};

// Bytes below 32 that act as controls: without disp_ctrl, and always.
constexpr u32 CTRL_ACTION = 0x0d00ff81;
constexpr u32 CTRL_ALWAYS = 0x0800f501;

constexpr u32 utf8_length_limits[6] = {0x7f, 0x7ff, 0xffff, 0x1fffff, 0x3ffffff, 0x7fffffff};

struct interval {
  u32 first, last;
};
constexpr interval double_width[] = {
    {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E}, {0x3040, 0xA4CF},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19}, {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool is_double_width(u32 ucs) {
  constexpr int n = sizeof double_width / sizeof double_width[0];
  if (ucs < double_width[0].first || ucs > double_width[n - 1].last) return false;
  int min = 0, max = n - 1;
  while (max >= min) {
    int mid = (min + max) / 2;
    if (ucs > double_width[mid].last)
      min = mid + 1;
    else if (ucs < double_width[mid].first)
      max = mid - 1;
    else
      return true;
  }
  return false;
}

// Cursor arithmetic on parameters of any size stays inside int.
int clamp_int(s64 v) {
  if (v > 0x7fffffff) return 0x7fffffff;
  if (v < -0x7fffffffLL) return -0x7fffffff;
  return static_cast<int>(v);
}

int X(const vc_data* vc) { return static_cast<int>(vc->vc_x); }
int Y(const vc_data* vc) { return static_cast<int>(vc->vc_y); }

// Tab stops exist for columns 0 to 255 only.
bool tab_stop_at(const vc_data* vc, u32 col) {
  return col < 256 && (vc->vc_tab_stop[col >> 5] >> (col & 31)) & 1;
}

void bs(vc_data* vc) {
  if (vc->vc_x) {
    vc->vc_pos -= 2;
    vc->vc_x--;
    vc->vc_need_wrap = 0;
    notify_write(vc, '\b');
  }
}

void tab(vc_data* vc) {
  vc->vc_pos -= vc->vc_x << 1;
  while (vc->vc_x < vc->vc_cols - 1) {
    vc->vc_x++;
    if (tab_stop_at(vc, vc->vc_x)) break;
  }
  vc->vc_pos += vc->vc_x << 1;
  notify_write(vc, '\t');
}

void csi_K(vc_data* vc, u32 vpar) {
  u32 count;
  u16* start;
  switch (vpar) {
    case 0:
      start = vc_cell(vc->vc_pos);
      count = vc->vc_cols - vc->vc_x;
      break;
    case 1:
      start = vc_cell(vc->vc_pos - (vc->vc_x << 1));
      count = vc->vc_x + 1;
      break;
    case 2:
      start = vc_cell(vc->vc_pos - (vc->vc_x << 1));
      count = vc->vc_cols;
      break;
    default:
      return;
  }
  scr_memsetw(start, vc->vc_video_erase_char, 2 * count);
  vc->vc_need_wrap = 0;
  if (con_should_update(vc)) do_update_region(vc, vc_addr(start), static_cast<int>(count));
}

void csi_X(vc_data* vc, u32 vpar) {
  if (!vpar) vpar++;
  u32 count = vpar > vc->vc_cols - vc->vc_x ? vc->vc_cols - vc->vc_x : vpar;
  scr_memsetw(vc_cell(vc->vc_pos), vc->vc_video_erase_char, 2 * count);
  if (con_should_update(vc) && vc->vc_sw->con_clear)
    vc->vc_sw->con_clear(vc, Y(vc), X(vc), 1, static_cast<int>(count));
  vc->vc_need_wrap = 0;
}

// The number of lines or cells of L, M, P and @: at least 1, at most what
// lies between the cursor and the edge.
u32 csi_count(u32 nr, u32 room) {
  if (nr > room) return room;
  return nr ? nr : 1;
}

void csi_m(vc_data* vc) {
  for (u32 i = 0; i <= vc->vc_npar; i++) {
    u32 p = vc->vc_par[i];
    switch (p) {
      case 0:
        default_attr(vc);
        break;
      case 1:
        vc->vc_intensity = 2;
        break;
      case 2:
        vc->vc_intensity = 0;
        break;
      case 3:
        vc->vc_italic = 1;
        break;
      case 4:
        vc->vc_underline = 1;
        break;
      case 5:
        vc->vc_blink = 1;
        break;
      case 7:
        vc->vc_reverse = 1;
        break;
      case 10:
        vc->vc_translate = set_translate(vc->vc_charset == 0 ? vc->vc_G0_charset : vc->vc_G1_charset, vc);
        vc->vc_disp_ctrl = 0;
        vc->vc_toggle_meta = 0;
        break;
      case 11:
        vc->vc_translate = set_translate(IBMPC_MAP, vc);
        vc->vc_disp_ctrl = 1;
        vc->vc_toggle_meta = 0;
        break;
      case 12:
        vc->vc_translate = set_translate(IBMPC_MAP, vc);
        vc->vc_disp_ctrl = 1;
        vc->vc_toggle_meta = 1;
        break;
      case 21:
      case 22:
        vc->vc_intensity = 1;
        break;
      case 23:
        vc->vc_italic = 0;
        break;
      case 24:
        vc->vc_underline = 0;
        break;
      case 25:
        vc->vc_blink = 0;
        break;
      case 27:
        vc->vc_reverse = 0;
        break;
      case 38:
        vc->vc_color = static_cast<u8>((vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0));
        vc->vc_underline = 1;
        break;
      case 39:
        vc->vc_color = static_cast<u8>((vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0));
        vc->vc_underline = 0;
        break;
      case 49:
        vc->vc_color = static_cast<u8>((vc->vc_def_color & 0xf0) | (vc->vc_color & 0x0f));
        break;
      default:
        if (p >= 30 && p <= 37)
          vc->vc_color = static_cast<u8>(color_table[p - 30] | (vc->vc_color & 0xf0));
        else if (p >= 40 && p <= 47)
          vc->vc_color = static_cast<u8>((color_table[p - 40] << 4) | (vc->vc_color & 0x0f));
        break;
    }
  }
  update_attr(vc);
}

void status_report(tty_struct* tty) { respond_string("\033[0n", tty->port); }

void cursor_report(vc_data* vc, tty_struct* tty) {
  char buf[40];
  u32 row = vc->vc_decom ? vc->vc_y - vc->vc_top + 1 : vc->vc_y + 1;
  sprintf(buf, "\033[%u;%uR", row, vc->vc_x + 1);
  respond_string(buf, tty->port);
}

void respond_ID(tty_struct* tty) { respond_string("\033[?6c", tty->port); }

void set_mode(vc_data* vc, int on_off) {
  for (u32 i = 0; i <= vc->vc_npar; i++) {
    u32 p = vc->vc_par[i];
    if (vc->vc_ques) {
      switch (p) {
        case 1:
          if (on_off)
            vt_set_kbd_mode_bit(vc->vc_num, VC_CKMODE);
          else
            vt_clr_kbd_mode_bit(vc->vc_num, VC_CKMODE);
          break;
        case 3:
          vc->vc_deccolm = on_off;
          break;
        case 5:
          if (vc->vc_decscnm != static_cast<u32>(on_off)) {
            vc->vc_decscnm = on_off;
            invert_screen(vc, 0, static_cast<int>(vc->vc_screenbuf_size), 0);
            update_attr(vc);
          }
          break;
        case 6:
          vc->vc_decom = on_off;
          gotoxay(vc, 0, 0);
          break;
        case 7:
          vc->vc_decawm = on_off;
          break;
        case 8:
          if (on_off)
            vt_set_kbd_mode_bit(vc->vc_num, VC_REPEAT);
          else
            vt_clr_kbd_mode_bit(vc->vc_num, VC_REPEAT);
          break;
        case 9:
          vc->vc_report_mouse = on_off ? 1 : 0;
          break;
        case 25:
          vc->vc_deccm = on_off;
          break;
        case 1000:
          vc->vc_report_mouse = on_off ? 2 : 0;
          break;
      }
    } else {
      switch (p) {
        case 3:
          vc->vc_disp_ctrl = on_off;
          break;
        case 4:
          vc->vc_decim = on_off;
          break;
        case 20:
          if (on_off)
            vt_set_kbd_mode_bit(vc->vc_num, VC_CRLF);
          else
            vt_clr_kbd_mode_bit(vc->vc_num, VC_CRLF);
          break;
      }
    }
  }
}

void setterm_command(vc_data* vc) {
  u32 p1 = vc->vc_par[1];
  switch (vc->vc_par[0]) {
    case 1:
      if (vc->vc_can_do_color && p1 < 16) {
        vc->vc_ulcolor = color_table[p1];
        if (vc->vc_underline) update_attr(vc);
      }
      break;
    case 2:
      if (vc->vc_can_do_color && p1 < 16) {
        vc->vc_halfcolor = color_table[p1];
        if (vc->vc_intensity == 0) update_attr(vc);
      }
      break;
    case 8:
      vc->vc_def_color = vc->vc_attr;
      if (vc->vc_hi_font_mask == 0x100) vc->vc_def_color >>= 1;
      default_attr(vc);
      update_attr(vc);
      break;
    case 9:
      blankinterval = (p1 < 60 ? p1 : 60) * 60;
      poke_blanked_console();
      break;
    case 10:
      vc->vc_bell_pitch = vc->vc_npar >= 1 ? p1 : 750;
      break;
    case 11:
      if (vc->vc_npar >= 1)
        vc->vc_bell_duration = p1 < 2000 ? msecs_to_jiffies(p1) : 0;
      else
        vc->vc_bell_duration = 125;
      break;
    case 12:
      if (p1 >= 1 && vc_cons_allocated(p1 - 1)) set_console(static_cast<int>(p1 - 1));
      break;
    case 13:
      poke_blanked_console();
      break;
    case 14:
      vesa_off_interval = (p1 < 60 ? p1 : 60) * 60 * HZ;
      break;
    case 15:
      set_console(last_console);
      break;
  }
}

void set_charset_of(vc_data* vc, u8* g, u32 c, u32 which) {
  if (c == '0')
    *g = GRAF_MAP;
  else if (c == 'B')
    *g = LAT1_MAP;
  else if (c == 'U')
    *g = IBMPC_MAP;
  else if (c == 'K')
    *g = USER_MAP;
  if (vc->vc_charset == which) vc->vc_translate = set_translate(*g, vc);
}

void do_con_trol(tty_struct* tty, vc_data* vc, u32 c) {
  // Control characters act in every state.
  switch (c) {
    case 0:
      return;
    case 7:
      if (vc->vc_bell_duration) kd_mksound(vc->vc_bell_pitch, vc->vc_bell_duration);
      return;
    case 8:
      bs(vc);
      return;
    case 9:
      tab(vc);
      return;
    case 10:
    case 11:
    case 12:
      lf(vc);
      if (!vt_get_kbd_mode_bit(vc->vc_num, VC_CRLF)) return;
      [[fallthrough]];
    case 13:
      cr(vc);
      return;
    case 14:
      vc->vc_charset = 1;
      vc->vc_translate = set_translate(vc->vc_G1_charset, vc);
      vc->vc_disp_ctrl = 1;
      return;
    case 15:
      vc->vc_charset = 0;
      vc->vc_translate = set_translate(vc->vc_G0_charset, vc);
      vc->vc_disp_ctrl = 0;
      return;
    case 24:
    case 26:
      vc->vc_state = ESnormal;
      return;
    case 27:
      vc->vc_state = ESesc;
      return;
    case 127:
      return;
    case 128 + 27:
      vc->vc_state = ESsquare;
      return;
  }
  switch (vc->vc_state) {
    case ESesc:
      vc->vc_state = ESnormal;
      switch (c) {
        case '[':
          vc->vc_state = ESsquare;
          return;
        case ']':
          vc->vc_state = ESnonstd;
          return;
        case '%':
          vc->vc_state = ESpercent;
          return;
        case 'E':
          cr(vc);
          lf(vc);
          return;
        case 'M':
          ri(vc);
          return;
        case 'D':
          lf(vc);
          return;
        case 'H':
          if (vc->vc_x < 256) vc->vc_tab_stop[vc->vc_x >> 5] |= 1u << (vc->vc_x & 31);
          return;
        case 'Z':
          respond_ID(tty);
          return;
        case '7':
          save_cur(vc);
          return;
        case '8':
          restore_cur(vc);
          return;
        case '(':
          vc->vc_state = ESsetG0;
          return;
        case ')':
          vc->vc_state = ESsetG1;
          return;
        case '#':
          vc->vc_state = EShash;
          return;
        case 'c':
          reset_terminal(vc, 1);
          return;
        case '>':
          vt_clr_kbd_mode_bit(vc->vc_num, VC_APPLIC);
          return;
        case '=':
          vt_set_kbd_mode_bit(vc->vc_num, VC_APPLIC);
          return;
      }
      return;
    case ESnonstd:
      if (c == 'P') {
        for (u32 i = 0; i < NPAR; ++i) vc->vc_par[i] = 0;
        vc->vc_npar = 0;
        vc->vc_state = ESpalette;
        return;
      }
      if (c == 'R') reset_palette(vc);
      vc->vc_state = ESnormal;
      return;
    case ESpalette:
      if (c < 128 && isxdigit(static_cast<int>(c))) {
        vc->vc_par[vc->vc_npar++] = static_cast<u32>(hex_to_bin(static_cast<char>(c)));
        if (vc->vc_npar == 7) {
          u32* par = vc->vc_par;
          u8* rgb = vc->vc_palette + par[0] * 3;
          for (int k = 0; k < 3; ++k) rgb[k] = static_cast<u8>(16 * par[1 + 2 * k] + par[2 + 2 * k]);
          set_palette(vc);
          vc->vc_state = ESnormal;
        }
      } else {
        vc->vc_state = ESnormal;
      }
      return;
    case ESsquare:
      for (u32 i = 0; i < NPAR; ++i) vc->vc_par[i] = 0;
      vc->vc_npar = 0;
      vc->vc_state = ESgetpars;
      if (c == '[') {
        vc->vc_state = ESfunckey;
        return;
      }
      vc->vc_ques = (c == '?');
      if (vc->vc_ques) return;
      [[fallthrough]];
    case ESgetpars:
      if (c == ';' && vc->vc_npar < NPAR - 1) {
        vc->vc_npar++;
        return;
      }
      if (c >= '0' && c <= '9') {
        vc->vc_par[vc->vc_npar] = vc->vc_par[vc->vc_npar] * 10 + (c - '0');
        return;
      }
      vc->vc_state = ESgotpars;
      [[fallthrough]];
    case ESgotpars: {
      vc->vc_state = ESnormal;
      u32* par = vc->vc_par;
      switch (c) {
        case 'h':
          set_mode(vc, 1);
          return;
        case 'l':
          set_mode(vc, 0);
          return;
        case 'c':
          if (vc->vc_ques) {
            if (par[0])
              vc->vc_cursor_type = par[0] | (par[1] << 8) | (par[2] << 16);
            else
              vc->vc_cursor_type = static_cast<u32>(cur_default);
            return;
          }
          break;
        case 'm':
          if (vc->vc_ques) {
            clear_selection();
            if (par[0])
              vc->vc_complement_mask = static_cast<u16>((par[0] << 8) | par[1]);
            else
              vc->vc_complement_mask = vc->vc_s_complement_mask;
            return;
          }
          break;
        case 'n':
          if (!vc->vc_ques) {
            if (par[0] == 5)
              status_report(tty);
            else if (par[0] == 6)
              cursor_report(vc, tty);
          }
          return;
      }
      if (vc->vc_ques) {
        vc->vc_ques = 0;
        return;
      }
      s64 n = par[0] ? par[0] : 1;
      switch (c) {
        case 'G':
        case '`':
          gotoxy(vc, clamp_int(par[0] ? s64(par[0]) - 1 : 0), Y(vc));
          return;
        case 'A':
          gotoxy(vc, X(vc), clamp_int(Y(vc) - n));
          return;
        case 'B':
        case 'e':
          gotoxy(vc, X(vc), clamp_int(Y(vc) + n));
          return;
        case 'C':
        case 'a':
          gotoxy(vc, clamp_int(X(vc) + n), Y(vc));
          return;
        case 'D':
          gotoxy(vc, clamp_int(X(vc) - n), Y(vc));
          return;
        case 'E':
          gotoxy(vc, 0, clamp_int(Y(vc) + n));
          return;
        case 'F':
          gotoxy(vc, 0, clamp_int(Y(vc) - n));
          return;
        case 'd':
          gotoxay(vc, X(vc), clamp_int(par[0] ? s64(par[0]) - 1 : 0));
          return;
        case 'H':
        case 'f':
          gotoxay(vc, clamp_int(par[1] ? s64(par[1]) - 1 : 0), clamp_int(par[0] ? s64(par[0]) - 1 : 0));
          return;
        case 'J':
          csi_J(vc, par[0] > 3 ? 4 : static_cast<int>(par[0]));
          return;
        case 'K':
          csi_K(vc, par[0]);
          return;
        case 'L':
          scrdown(vc, vc->vc_y, vc->vc_bottom, static_cast<int>(csi_count(par[0], vc->vc_rows - vc->vc_y)));
          vc->vc_need_wrap = 0;
          return;
        case 'M':
          scrup(vc, vc->vc_y, vc->vc_bottom, static_cast<int>(csi_count(par[0], vc->vc_rows - vc->vc_y)));
          vc->vc_need_wrap = 0;
          return;
        case 'P':
          delete_char(vc, csi_count(par[0], vc->vc_cols - vc->vc_x));
          return;
        case 'c':
          if (!par[0]) respond_ID(tty);
          return;
        case 'g':
          if (!par[0]) {
            if (vc->vc_x < 256) vc->vc_tab_stop[vc->vc_x >> 5] &= ~(1u << (vc->vc_x & 31));
          } else if (par[0] == 3) {
            for (u32& w : vc->vc_tab_stop) w = 0;
          }
          return;
        case 'm':
          csi_m(vc);
          return;
        case 'q':
          if (par[0] < 4) vt_set_led_state(vc->vc_num, par[0] < 3 ? static_cast<int>(par[0]) : 4);
          return;
        case 'r':
          if (!par[0]) par[0]++;
          if (!par[1]) par[1] = vc->vc_rows;
          if (par[0] < par[1] && par[1] <= vc->vc_rows) {
            vc->vc_top = par[0] - 1;
            vc->vc_bottom = par[1];
            gotoxay(vc, 0, 0);
          }
          return;
        case 's':
          save_cur(vc);
          return;
        case 'u':
          restore_cur(vc);
          return;
        case 'X':
          csi_X(vc, par[0]);
          return;
        case '@':
          insert_char(vc, csi_count(par[0], vc->vc_cols - vc->vc_x));
          return;
        case ']':
          setterm_command(vc);
          return;
      }
      return;
    }
    case ESpercent:
      vc->vc_state = ESnormal;
      if (c == '@')
        vc->vc_utf = 0;
      else if (c == 'G' || c == '8')
        vc->vc_utf = 1;
      return;
    case ESfunckey:
      vc->vc_state = ESnormal;
      return;
    case EShash:
      vc->vc_state = ESnormal;
      if (c == '8') {
        vc->vc_video_erase_char = static_cast<u16>((vc->vc_video_erase_char & 0xff00) | 'E');
        csi_J(vc, 2);
        vc->vc_video_erase_char = static_cast<u16>((vc->vc_video_erase_char & 0xff00) | ' ');
        do_update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_screenbuf_size / 2));
      }
      return;
    case ESsetG0:
      set_charset_of(vc, &vc->vc_G0_charset, c, 0);
      vc->vc_state = ESnormal;
      return;
    case ESsetG1:
      set_charset_of(vc, &vc->vc_G1_charset, c, 1);
      vc->vc_state = ESnormal;
      return;
    default:
      vc->vc_state = ESnormal;
  }
}

// The cells written but not yet drawn: one putcs per run.
struct draw_run {
  unsigned long from = 0, to = 0;
  int x = -1;
  void flush(vc_data* vc) {
    if (x < 0) return;
    vc_putcs(vc, vc_cell(from), static_cast<int>((to - from) / 2), static_cast<int>(vc->vc_y), x);
    x = -1;
  }
};

}  // namespace



int do_con_write(tty_struct* tty, const u8* buf, int count) {
  int n = 0;
  console_lock();
  vc_data* vc = static_cast<vc_data*>(tty->driver_data);
  if (!vc) {
    printk("\0013vt: argh, driver_data is NULL !\n");
    console_unlock();
    return 0;
  }
  if (!vc_cons_allocated(vc->vc_num)) {
    static bool error;
    if (!error) {
      error = true;
      printk("\0014con_write: tty %d not allocated\n", vc->vc_num + 1);
    }
    console_unlock();
    return 0;
  }
  u16 himask = vc->vc_hi_font_mask;
  u32 charmask = himask ? 0x1ff : 0xff;
  if (fg_console == vc->vc_num) hide_cursor(vc);
  draw_run draw;

  while (!tty->stopped && count) {
    u32 orig = *buf;
    buf++;
    n++;
    count--;
    bool rescan = false;
    u32 c = orig;
    s32 tc;
  rescan_last_byte:
    bool inverse = false;
    int width = 1;
    if (vc->vc_state == ESnormal && vc->vc_utf && !vc->vc_disp_ctrl) {
      // Decode UTF-8.
      if ((c & 0xc0) == 0x80) {
        if (!vc->vc_utf_count) {
          c = 0xfffd;
        } else {
          vc->vc_utf_char = static_cast<s32>((static_cast<u32>(vc->vc_utf_char) << 6) | (c & 0x3f));
          vc->vc_npar++;
          if (--vc->vc_utf_count) continue;
          c = static_cast<u32>(vc->vc_utf_char);
          if (c <= utf8_length_limits[vc->vc_npar - 1] || c > utf8_length_limits[vc->vc_npar])
            c = 0xfffd;
          else if (c >= 0xd800 && c <= 0xdfff)
            c = 0xfffd;
        }
      } else {
        if (vc->vc_utf_count) {
          // The open sequence is cut short: it shows as U+FFFD, then this
          // byte is taken afresh.
          rescan = true;
          vc->vc_utf_count = 0;
          c = 0xfffd;
        } else if (c > 0x7f) {
          vc->vc_npar = 0;
          if ((c & 0xe0) == 0xc0) {
            vc->vc_utf_count = 1;
            vc->vc_utf_char = static_cast<s32>(c & 0x1f);
          } else if ((c & 0xf0) == 0xe0) {
            vc->vc_utf_count = 2;
            vc->vc_utf_char = static_cast<s32>(c & 0x0f);
          } else if ((c & 0xf8) == 0xf0) {
            vc->vc_utf_count = 3;
            vc->vc_utf_char = static_cast<s32>(c & 0x07);
          } else if ((c & 0xfc) == 0xf8) {
            vc->vc_utf_count = 4;
            vc->vc_utf_char = static_cast<s32>(c & 0x03);
          } else if ((c & 0xfe) == 0xfc) {
            vc->vc_utf_count = 5;
            vc->vc_utf_char = static_cast<s32>(c & 0x01);
          } else {
            c = 0xfffd;
          }
          if (vc->vc_utf_count) continue;
        }
      }
      if (c == 0xfffe || c == 0xffff) c = 0xfffd;
      tc = static_cast<s32>(c);
    } else {
      if (vc->vc_state != ESnormal)
        tc = static_cast<s32>(c);
      else
        tc = vc->vc_translate[vc->vc_toggle_meta ? (c | 0x80) : c];
    }

    if (notify_prewrite(vc, static_cast<u32>(tc)) == NOTIFY_STOP) continue;

    bool ok;
    if (!tc) {
      ok = false;
    } else if (c == 127) {
      ok = vc->vc_disp_ctrl;
    } else if (c == 128 + 27) {
      ok = false;
    } else if (c >= 32) {
      ok = true;
    } else if (vc->vc_disp_ctrl) {
      ok = !((CTRL_ALWAYS >> c) & 1);
    } else {
      ok = !(vc->vc_utf || ((CTRL_ACTION >> c) & 1));
    }

    if (vc->vc_state == ESnormal && ok) {
      if (vc->vc_utf && !vc->vc_disp_ctrl && is_double_width(c)) width = 2;
      tc = conv_uni_to_pc(vc, tc);
      if (static_cast<u32>(tc) & ~charmask) {
        if (tc == -1 || tc == -2) continue;
        if ((!(vc->vc_utf && !vc->vc_disp_ctrl) || c < 128) && !(c & ~charmask)) {
          tc = static_cast<s32>(c);
        } else {
          tc = conv_uni_to_pc(vc, 0xfffd);
          if (tc < 0) {
            inverse = true;
            tc = conv_uni_to_pc(vc, '?');
            if (tc < 0) tc = '?';
          }
        }
      }
      u8 vc_attr;
      if (!inverse) {
        vc_attr = vc->vc_attr;
      } else {
        u32 a = vc->vc_attr;
        if (!vc->vc_can_do_color)
          a ^= 0x08;
        else if (vc->vc_hi_font_mask == 0x100)
          a = (a & 0x11) | ((a & 0xe0) >> 4) | ((a & 0x0e) << 4);
        else
          a = (a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4);
        vc_attr = static_cast<u8>(a);
      }
      for (;;) {
        if (vc->vc_need_wrap || vc->vc_decim) draw.flush(vc);
        if (vc->vc_need_wrap) {
          cr(vc);
          lf(vc);
        }
        if (vc->vc_decim) insert_char(vc, 1);
        u16 cell;
        if (himask)
          cell = static_cast<u16>((((vc_attr << 8) & ~himask) + ((tc & 0x100) ? himask : 0) + (tc & 0xff)));
        else
          cell = static_cast<u16>((vc_attr << 8) + (tc & 0xff));
        *vc_cell(vc->vc_pos) = cell;
        if (con_should_update(vc) && draw.x < 0) {
          draw.x = X(vc);
          draw.from = vc->vc_pos;
        }
        if (vc->vc_x == vc->vc_cols - 1) {
          vc->vc_need_wrap = vc->vc_decawm;
          draw.to = vc->vc_pos + 2;
        } else {
          vc->vc_x++;
          draw.to = (vc->vc_pos += 2);
        }
        if (!--width) break;
        tc = conv_uni_to_pc(vc, ' ');
        if (tc < 0) tc = ' ';
      }
      notify_write(vc, c);
      if (inverse) draw.flush(vc);
      if (rescan) {
        rescan = false;
        c = orig;
        goto rescan_last_byte;
      }
      continue;
    }
    draw.flush(vc);
    do_con_trol(tty, vc, orig);
  }
  draw.flush(vc);
  console_conditional_schedule();
  console_unlock();
  notify_update(vc);
  return n;
}

}  // namespace zelvo
