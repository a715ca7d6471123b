// What the rest of the kernel calls of the virtual consoles, and what the
// parts of the console layer call of each other.
#pragma once

#include <zelvo/console_struct.h>
#include <zelvo/types.h>

namespace zelvo {

struct console;
struct file_operations;
struct notifier_block;
struct tty_struct;
struct winsize;

// ---- Globals -----------------------------------------------------------------------

extern int fg_console;        // the shown console (0-based)
extern int last_console;      // the previous foreground console
extern int want_console;      // a switch the console work item will make, -1 none
extern int console_blanked;   // 0, or foreground index + 1 while blanked
extern const conswitch* conswitchp;  // default display driver
extern const conswitch* con_driver_map[MAX_NR_CONSOLES];
extern vc_data* master_display_fg;
extern int default_utf8, global_cursor_default, cur_default;
extern int default_underline_color, default_italic_color;
extern int default_red[16], default_grn[16], default_blu[16];
extern const u8 color_table[16];
extern u8 vt_dont_switch;
extern u32 blankinterval;        // seconds; 0 never blanks
// Called with 1 after a normal blank (nonzero skips the power-down step)
// and with 0 after an unblank; null unless a platform sets it.
extern int (*console_blank_hook)(int);
extern u32 vesa_off_interval;    // ticks from blank to power-down
extern int vesa_blank_mode;
extern bool do_poke_blanked_console;
extern console vt_console_driver;

extern const conswitch vga_con;
extern const conswitch dummy_con;

// ---- Notifier --------------------------------------------------------------------

inline constexpr u32 VT_ALLOCATE = 1, VT_DEALLOCATE = 2, VT_WRITE = 3, VT_UPDATE = 4, VT_PREWRITE = 5;
struct vt_notifier_param {
  vc_data* vc;
  u32 c;
};
int register_vt_notifier(notifier_block* nb);
int unregister_vt_notifier(notifier_block* nb);

// ---- Records and switching (vt.cpp) ----------------------------------------------------

int vc_cons_allocated(u32 i);
int vc_allocate(u32 currcons);
void vc_deallocate(u32 currcons);
int vc_resize(vc_data* vc, u32 cols, u32 rows);
int vc_do_resize(tty_struct* tty, vc_data* vc, u32 cols, u32 rows);
int vt_resize(tty_struct* tty, winsize* ws);
void reset_terminal(vc_data* vc, int do_clear);
void redraw_screen(vc_data* vc, int is_switch);
void mouse_report(tty_struct* tty, int butt, int mrx, int mry);
int mouse_reporting();
void vty_init(const file_operations* console_fops);
int con_init();
void notify_write(vc_data* vc, u32 c);
void notify_update(vc_data* vc);

// ---- Emulation (vt_emulate.cpp) --------------------------------------------------------

int do_con_write(tty_struct* tty, const u8* buf, int count);

// ---- Screen-buffer operations (vt_screen.cpp) -------------------------------------------

void set_origin(vc_data* vc);
void gotoxy(vc_data* vc, int new_x, int new_y);
void gotoxay(vc_data* vc, int new_x, int new_y);
void scrup(vc_data* vc, u32 t, u32 b, int nr);
void scrdown(vc_data* vc, u32 t, u32 b, int nr);
void lf(vc_data* vc);
void ri(vc_data* vc);
void cr(vc_data* vc);
void csi_J(vc_data* vc, int vpar);
void insert_char(vc_data* vc, u32 nr);
void delete_char(vc_data* vc, u32 nr);
void do_update_region(vc_data* vc, unsigned long start, int count);
void update_region(vc_data* vc, unsigned long start, int count);
void update_attr(vc_data* vc);
void hide_cursor(vc_data* vc);
void set_cursor(vc_data* vc);
void add_softcursor(vc_data* vc);
void invert_screen(vc_data* vc, int offset, int count, int viewed);
void complement_pos(vc_data* vc, int offset);
void clear_buffer_attributes(vc_data* vc);
u16* screen_pos(vc_data* vc, int w_offset, int viewed);
u16 screen_glyph(vc_data* vc, int offset);
void getconsxy(vc_data* vc, u8* p);
void putconsxy(vc_data* vc, const u8* p);
u16 vcs_scr_readw(vc_data* vc, const u16* org);
void vcs_scr_writew(vc_data* vc, u16 val, u16* org);
void vcs_scr_updated(vc_data* vc);
void set_palette(vc_data* vc);
void reset_palette(vc_data* vc);
int con_set_cmap(u32 arg);
int con_get_cmap(u32 arg);
bool con_should_update(const vc_data* vc);
extern int softcursor_original;

// The font-operation record (24 bytes in user memory).
struct console_font_op {
  u32 op;
  u32 flags;
  u32 width, height;
  u32 charcount;
  u32 data;  // user pointer
};
inline constexpr u32 KD_FONT_OP_SET = 0, KD_FONT_OP_GET = 1, KD_FONT_OP_SET_DEFAULT = 2, KD_FONT_OP_COPY = 3;
inline constexpr u32 KD_FONT_FLAG_DONT_RECALC = 1, KD_FONT_FLAG_OLD = 0x80000000u;
int con_font_op(vc_data* vc, console_font_op* op);

// ---- Display drivers, blanking and the kernel-message console (vt_console.cpp) -------

int register_con_driver(const conswitch* csw, int first, int last);
int unregister_con_driver(const conswitch* csw);
int do_register_con_driver(const conswitch* csw, int first, int last);
int do_unregister_con_driver(const conswitch* csw);
int do_bind_con_driver(const conswitch* csw, int first, int last, int deflt);
int take_over_console(const conswitch* csw, int first, int last, int deflt);
int do_take_over_console(const conswitch* csw, int first, int last, int deflt);
inline int give_up_console(const conswitch* csw) { return unregister_con_driver(csw); }
int con_is_bound(const conswitch* csw);
void con_init_driver_entry(const conswitch* csw, const char* desc);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen();
void poke_blanked_console();
void schedule_console_callback();
int set_console(int nr);
void scrollback(vc_data* vc, int lines);
void scrollfront(vc_data* vc, int lines);
int vt_kmsg_redirect(int new_con);
void blank_timer_arm();
extern int ignore_poke;

// ---- Switching and ioctls (vt_ioctl.cpp) ---------------------------------------------

int vt_ioctl(tty_struct* tty, u32 cmd, u32 arg);
void change_console(vc_data* new_vc);
void complete_change_console(vc_data* vc);
int vt_waitactive(int n);
void vt_event_post(u32 event, u32 old, u32 nw);
void reset_vc(vc_data* vc);
void vc_SAK(work_struct* work);
int vt_move_to_console(u32 vt, int alloc);
void pm_set_vt_switch(int do_switch);

// ---- Keyboard (keyboard.cpp, keyboard_ops.cpp) ---------------------------------------

inline constexpr int VC_APPLIC = 0, VC_CKMODE = 1, VC_REPEAT = 2, VC_CRLF = 3, VC_META = 4;
void vt_reset_keyboard(int console);
void vt_reset_unicode(int console);
int vt_get_kbd_mode_bit(int console, int bit);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);
void vt_set_led_state(int console, int leds);
int vt_get_leds(int console, int flag);
void vt_kbd_con_start(int console);
void vt_kbd_con_stop(int console);
int vt_do_kdskbmode(int console, u32 arg);
int vt_do_kdgkbmode(int console);
int vt_do_kdskbmeta(int console, u32 arg);
int vt_do_kdgkbmeta(int console);
int vt_do_kdskled(int console, u32 cmd, u32 arg, int perm);
int vt_do_kdsk_ioctl(u32 cmd, u32 arg, int perm, int console);
int vt_do_kdgkb_ioctl(u32 cmd, u32 arg, int perm);
int vt_do_diacrit(u32 cmd, u32 arg, int perm);
int vt_do_kbkeycode_ioctl(u32 cmd, u32 arg, int perm);
int vt_get_shift_state();
void compute_shiftstate();
void kd_mksound(u32 hz, u32 ticks);
int kbd_rate(int* delay, int* period);
int kbd_init();

}  // namespace zelvo
