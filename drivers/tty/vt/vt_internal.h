// Shared by the files of the virtual consoles.
#pragma once

#include <zelvo/bug.h>
#include <zelvo/console.h>
#include <zelvo/console_struct.h>
#include <zelvo/panic.h>
#include <zelvo/vt_kern.h>

namespace zelvo {

// The console calls that expect the console lock report a caller without
// it (and carry on), unless an oops is printing.
#define WARN_CONSOLE_UNLOCKED() WARN_ON(!is_console_locked() && !oops_in_progress)

inline u16* vc_cell(unsigned long addr) { return reinterpret_cast<u16*>(addr); }
inline unsigned long vc_addr(const u16* p) { return reinterpret_cast<unsigned long>(p); }

inline void scr_memsetw(u16* s, u16 c, u32 count_bytes) {
  for (u32 i = 0; i < count_bytes / 2; ++i) s[i] = c;
}

// The driver's optional drawing calls.
inline void vc_putcs(vc_data* vc, const u16* s, int count, int y, int x) {
  if (vc->vc_sw->con_putcs) vc->vc_sw->con_putcs(vc, s, count, y, x);
}
inline void vc_putc(vc_data* vc, int c, int y, int x) {
  if (vc->vc_sw->con_putc) vc->vc_sw->con_putc(vc, c, y, x);
}

void load_default_palette(vc_data* vc);
void default_attr(vc_data* vc);
u8 build_attr(vc_data* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic);
void save_cur(vc_data* vc);
void restore_cur(vc_data* vc);
void vc_event_post_resize(vc_data* vc);
void vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);
void vcs_init();
int vc_is_sel(vc_data* vc);
void respond_string(const char* p, tty_port* port);
bool vt_printable();
extern const file_operations vcs_fops;
extern device_class* vtconsole_class;
int vtconsole_class_init();
void visual_init(vc_data* vc, int num, int init);
int notify_prewrite(vc_data* vc, u32 c);

// The console-work state shared with the ioctls.
extern int scrollback_delta;
extern int kmsg_con;

inline constexpr u32 VT_EVENT_SWITCH = 1, VT_EVENT_BLANK = 2, VT_EVENT_UNBLANK = 4, VT_EVENT_RESIZE = 8;

}  // namespace zelvo
