// Shared by the keyboard's event path and its operations.
#pragma once

#include <zelvo/input.h>
#include <zelvo/keyboard.h>
#include <zelvo/pid.h>
#include <zelvo/spinlock.h>
#include <zelvo/vt_kern.h>

namespace zelvo {

// Keyboard modes as kept per console.
inline constexpr u8 VC_XLATE = 0, VC_MEDIUMRAW = 1, VC_RAW = 2, VC_UNICODE = 3, VC_OFF = 4;
// led_flags bits.
inline constexpr u32 VC_SCROLLOCK = 0, VC_NUMLOCK = 1, VC_CAPSLOCK = 2, VC_KANALOCK = 3;
inline constexpr u8 LED_SHOW_FLAGS = 0, LED_SHOW_IOCTL = 1;
inline constexpr u32 NR_SHIFT = 9;

struct kbd_console_state {
  u8 lock_mods;
  u8 sticky_mods;
  u8 led_source;
  u8 led_flags;
  u8 default_led_flags;
  u8 kbd_mode;
  u8 mode_flags;
};

extern kbd_console_state kbd_table[MAX_NR_CONSOLES];
extern spinlock kbd_event_lock;
extern spinlock led_lock;
extern u8 ledstate, ledioctl;
extern u32 shift_state;
extern input_handler kbd_handler;
void kbd_schedule_leds();

// The process that asked for a signal on the spawn-console key.
struct vt_spawn_console {
  spinlock lock;
  pid* pid_;
  int sig;
};
extern vt_spawn_console vt_spawn_con;

}  // namespace zelvo
