// The virtual consoles' records: one vc_data per allocated console (screen
// buffer, cursor, colours, modes and emulation state), the console table,
// and the operations table of a console display driver.
#pragma once

#include <zelvo/tty.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct module;
struct pid;
struct uni_pagedir;
struct vc_data;

inline constexpr int MAX_NR_CONSOLES = 63;
inline constexpr int MAX_NR_CON_DRIVER = 16;
inline constexpr int NPAR = 16;
inline constexpr u32 VC_MAXCOL = 32767, VC_MAXROW = 32767;

// A font as the display driver reports it.
struct console_font {
  u32 width, height, charcount;
  u8* data;
};

// Switching mode of a console (also the 8-byte record of the mode ioctls).
struct vt_mode {
  u8 mode;
  u8 waitv;
  s16 relsig;
  s16 acqsig;
  s16 frsig;
};
static_assert(sizeof(vt_mode) == 8);

// Display modes.
inline constexpr u8 KD_TEXT = 0, KD_GRAPHICS = 1;

// Charset numbers of G0 and G1.
inline constexpr int LAT1_MAP = 0, GRAF_MAP = 1, IBMPC_MAP = 2, USER_MAP = 3;

// The operations of a console display driver. Every slot except init and
// deinit may be empty.
struct conswitch {
  module* owner;
  const char* (*con_startup)();
  void (*con_init)(vc_data* vc, int init);
  void (*con_deinit)(vc_data* vc);
  void (*con_clear)(vc_data* vc, int sy, int sx, int height, int width);
  void (*con_putc)(vc_data* vc, int c, int ypos, int xpos);
  void (*con_putcs)(vc_data* vc, const u16* s, int count, int ypos, int xpos);
  void (*con_cursor)(vc_data* vc, int mode);
  int (*con_scroll)(vc_data* vc, int top, int bottom, int dir, int lines);
  void (*con_bmove)(vc_data* vc, int sy, int sx, int dy, int dx, int height, int width);
  int (*con_switch)(vc_data* vc);
  int (*con_blank)(vc_data* vc, int blank, int mode_switch);
  int (*con_font_set)(vc_data* vc, console_font* font, u32 flags);
  int (*con_font_get)(vc_data* vc, console_font* font);
  int (*con_font_default)(vc_data* vc, console_font* font, char* name);
  int (*con_font_copy)(vc_data* vc, int con);
  int (*con_resize)(vc_data* vc, u32 width, u32 height, u32 user);
  int (*con_set_palette)(vc_data* vc, const u8* table);
  int (*con_scrolldelta)(vc_data* vc, int lines);
  int (*con_set_origin)(vc_data* vc);
  void (*con_save_screen)(vc_data* vc);
  u8 (*con_build_attr)(vc_data* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic);
  void (*con_invert_region)(vc_data* vc, u16* p, int count);
  u16* (*con_screen_pos)(vc_data* vc, int offset);
  unsigned long (*con_getxy)(vc_data* vc, unsigned long position, int* px, int* py);
  int (*con_debug_enter)(vc_data* vc);
  int (*con_debug_leave)(vc_data* vc);
};

// Cursor-drawing modes and scroll directions of the driver calls.
inline constexpr int CM_DRAW = 1, CM_ERASE = 2;
inline constexpr int SM_UP = 1, SM_DOWN = 2;

// Cursor-type bits.
inline constexpr u32 CUR_DEF = 0, CUR_NONE = 1, CUR_UNDERLINE = 2, CUR_SW = 0x10, CUR_ALWAYS_BG = 0x20,
                     CUR_INVERT_FG_BG = 0x40, CUR_HWMASK = 0x0f;
inline constexpr u32 CUR_DEFAULT = CUR_UNDERLINE;

struct vc_data {
  tty_port port;
  u16 vc_num;
  u32 vc_cols;
  u32 vc_rows;
  u32 vc_size_row;
  u32 vc_scan_lines;
  unsigned long vc_origin;
  unsigned long vc_scr_end;
  unsigned long vc_visible_origin;
  u32 vc_top, vc_bottom;
  const conswitch* vc_sw;
  u16* vc_screenbuf;
  u32 vc_screenbuf_size;
  u8 vc_mode;
  u8 vc_attr;
  u8 vc_def_color;
  u8 vc_color;
  u8 vc_s_color;
  u8 vc_ulcolor;
  u8 vc_itcolor;
  u8 vc_halfcolor;
  u32 vc_cursor_type;
  u16 vc_complement_mask;
  u16 vc_s_complement_mask;
  u32 vc_x, vc_y;
  u32 vc_saved_x, vc_saved_y;
  unsigned long vc_pos;
  u16 vc_hi_font_mask;
  console_font vc_font;
  u16 vc_video_erase_char;
  u32 vc_state;
  u32 vc_npar;
  u32 vc_par[NPAR];
  vt_mode vt_mode_;
  pid* vt_pid;
  s32 vt_newvt;
  waitqueue_head paste_wait;
  // The mode flags.
  u32 vc_charset : 1;
  u32 vc_s_charset : 1;
  u32 vc_disp_ctrl : 1;
  u32 vc_toggle_meta : 1;
  u32 vc_decscnm : 1;
  u32 vc_decom : 1;
  u32 vc_decawm : 1;
  u32 vc_deccm : 1;
  u32 vc_decim : 1;
  u32 vc_deccolm : 1;
  u32 vc_intensity : 2;
  u32 vc_italic : 1;
  u32 vc_underline : 1;
  u32 vc_blink : 1;
  u32 vc_reverse : 1;
  u32 vc_s_intensity : 2;
  u32 vc_s_italic : 1;
  u32 vc_s_underline : 1;
  u32 vc_s_blink : 1;
  u32 vc_s_reverse : 1;
  u32 vc_ques : 1;
  u32 vc_need_wrap : 1;
  u32 vc_can_do_color : 1;
  u32 vc_report_mouse : 2;
  u32 vc_utf : 1;
  u8 vc_utf_count;
  s32 vc_utf_char;
  u32 vc_tab_stop[8];
  u8 vc_palette[16 * 3];
  const u16* vc_translate;
  u8 vc_G0_charset;
  u8 vc_G1_charset;
  u8 vc_saved_G0;
  u8 vc_saved_G1;
  u32 vc_resize_user;
  u32 vc_bell_pitch;
  u32 vc_bell_duration;
  vc_data** vc_display_fg;
  uni_pagedir* vc_uni_pagedir;
  uni_pagedir** vc_uni_pagedir_loc;
  bool vc_panic_force_write;
};

struct vc_slot {
  vc_data* d;
  work_struct SAK_work;
};
extern vc_slot vc_cons[MAX_NR_CONSOLES];

inline bool con_is_visible(const vc_data* vc) { return *vc->vc_display_fg == vc; }

}  // namespace zelvo
