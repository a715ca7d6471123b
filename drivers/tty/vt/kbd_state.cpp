// The per-console keyboard state that the consoles use while no keyboard
// driver is built: keyboard mode, the mode bits that escape sequences set,
// meta handling and the LED state, with the ioctls that read and change
// them. The tables of a keyboard driver (keymaps, function-key strings,
// accents, scancodes) do not exist here, so their requests are left to the
// terminal core, which refuses them.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/spinlock.h>

#include "vt_internal.h"

namespace zelvo {

namespace {

// Internal keyboard modes.
constexpr u8 VC_XLATE = 0, VC_MEDIUMRAW = 1, VC_RAW = 2, VC_UNICODE = 3, VC_OFF = 4;
// Request numbers that the LED operation serves.
constexpr u32 KDGETLED = 0x4B31, KDSETLED = 0x4B32, KDGKBLED = 0x4B64, KDSKBLED = 0x4B65;
constexpr u8 LED_SHOW_FLAGS = 0, LED_SHOW_IOCTL = 1;
constexpr int VC_SCROLLOCK = 0;

struct kbd_console_state {
  u8 kbdmode;
  u8 modeflags;
  u8 ledmode;
  u8 ledflagstate;
  u8 default_ledflagstate;
  u8 ledioctl;
};
kbd_console_state kbd_table[MAX_NR_CONSOLES];
spinlock kbd_event_lock;

bool valid(int console) { return console >= 0 && console < MAX_NR_CONSOLES; }

}  // namespace

void kbd_init() {
  for (kbd_console_state& k : kbd_table) {
    k = kbd_console_state{};
    k.kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
    k.modeflags = 1u << VC_REPEAT;
  }
}

void vt_reset_keyboard(int console) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_console_state* kbd = &kbd_table[console];
  kbd->ledmode = LED_SHOW_FLAGS;
  kbd->ledflagstate = kbd->default_ledflagstate;
  kbd->modeflags = static_cast<u8>((kbd->modeflags & (1u << VC_META)) | (1u << VC_REPEAT));
  spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_reset_unicode(int console) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_table[console].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
  spin_unlock_irqrestore(&kbd_event_lock, flags);
}

int vt_get_kbd_mode_bit(int console, int bit) { return valid(console) ? (kbd_table[console].modeflags >> bit) & 1 : 0; }

void vt_set_kbd_mode_bit(int console, int bit) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_table[console].modeflags = static_cast<u8>(kbd_table[console].modeflags | (1u << bit));
  spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_clr_kbd_mode_bit(int console, int bit) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_table[console].modeflags = static_cast<u8>(kbd_table[console].modeflags & ~(1u << bit));
  spin_unlock_irqrestore(&kbd_event_lock, flags);
}

// A value shown on the LEDs in place of the flags; values above 7 go back
// to showing the flags.
void vt_set_led_state(int console, int leds) {
  if (!valid(console)) return;
  kbd_console_state* kbd = &kbd_table[console];
  if (leds & ~7) {
    kbd->ledmode = LED_SHOW_FLAGS;
  } else {
    kbd->ledioctl = static_cast<u8>(leds);
    kbd->ledmode = LED_SHOW_IOCTL;
  }
}

int vt_get_leds(int console, int flag) { return valid(console) ? (kbd_table[console].ledflagstate >> flag) & 1 : 0; }

void vt_kbd_con_stop(int console) {
  if (valid(console)) kbd_table[console].ledflagstate |= 1u << VC_SCROLLOCK;
}

void vt_kbd_con_start(int console) {
  if (valid(console)) kbd_table[console].ledflagstate &= static_cast<u8>(~(1u << VC_SCROLLOCK));
}

int vt_do_kdskbmode(int console, u32 arg) {
  static constexpr u8 modes[] = {VC_RAW, VC_XLATE, VC_MEDIUMRAW, VC_UNICODE, VC_OFF};
  if (!valid(console) || arg > 4) return -EINVAL;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_table[console].kbdmode = modes[arg];
  spin_unlock_irqrestore(&kbd_event_lock, flags);
  return 0;
}

int vt_do_kdgkbmode(int console) {
  if (!valid(console)) return 1;
  switch (kbd_table[console].kbdmode) {
    case VC_RAW:
      return 0;
    case VC_MEDIUMRAW:
      return 2;
    case VC_UNICODE:
      return 3;
    case VC_OFF:
      return 4;
  }
  return 1;
}

int vt_do_kdskbmeta(int console, u32 arg) {
  if (arg == 3)
    vt_clr_kbd_mode_bit(console, VC_META);
  else if (arg == 4)
    vt_set_kbd_mode_bit(console, VC_META);
  else
    return -EINVAL;
  return 0;
}

int vt_do_kdgkbmeta(int console) { return vt_get_kbd_mode_bit(console, VC_META) ? 4 : 3; }

int vt_do_kdskled(int console, u32 cmd, u32 arg, int perm) {
  if (!valid(console)) return -EINVAL;
  kbd_console_state* kbd = &kbd_table[console];
  switch (cmd) {
    case KDGETLED: {
      u8 shown = kbd->ledmode == LED_SHOW_IOCTL ? kbd->ledioctl : kbd->ledflagstate;
      return put_user(static_cast<u8>(shown & 7), arg);
    }
    case KDSETLED:
      if (!perm) return -EPERM;
      vt_set_led_state(console, static_cast<int>(arg));
      return 0;
    case KDGKBLED:
      return put_user(static_cast<u8>(kbd->ledflagstate | (kbd->default_ledflagstate << 4)), arg);
    case KDSKBLED:
      if (!perm) return -EPERM;
      if (arg & ~0x77u) return -EINVAL;
      kbd->ledflagstate = static_cast<u8>(arg & 7);
      kbd->default_ledflagstate = static_cast<u8>((arg >> 4) & 7);
      return 0;
  }
  return -ENOIOCTLCMD;
}

int vt_do_kdsk_ioctl(u32, u32, int, int) { return -ENOIOCTLCMD; }
int vt_do_kdgkb_ioctl(u32, u32, int) { return -ENOIOCTLCMD; }
int vt_do_diacrit(u32, u32, int) { return -ENOIOCTLCMD; }
int vt_do_kbkeycode_ioctl(u32, u32, int) { return -ENOIOCTLCMD; }
int vt_get_shift_state() { return 0; }
void compute_shiftstate() {}

// No speaker exists; the last request is kept for whoever asks.
u32 kd_mksound_hz, kd_mksound_ticks;
void kd_mksound(u32 hz, u32 ticks) {
  kd_mksound_hz = hz;
  kd_mksound_ticks = ticks;
}

int kbd_rate(u32*, u32*) { return 0; }

}  // namespace zelvo
