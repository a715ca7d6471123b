// The VT keyboard: keysyms, the keymaps, function-key strings and accent
// table it translates with, and the calls the console layer makes of it.
#pragma once

#include <zelvo/notifier.h>
#include <zelvo/types.h>

namespace zelvo {

struct vc_data;

// Keysyms: a high byte of 0xF0 or more is a typed keysym (type = high byte
// - 0xF0, value = low byte); below that the entry is a Unicode code point.
inline constexpr u32 KT_LATIN = 0, KT_FN = 1, KT_SPEC = 2, KT_PAD = 3, KT_DEAD = 4, KT_CONS = 5, KT_CUR = 6,
                     KT_SHIFT = 7, KT_META = 8, KT_ASCII = 9, KT_LOCK = 10, KT_LETTER = 11, KT_SLOCK = 12,
                     KT_DEAD2 = 13, KT_BRL = 14;
inline constexpr u16 K(u32 type, u32 value) { return static_cast<u16>(0xF000 | (type << 8) | value); }
inline constexpr u32 KTYP(u32 keysym) { return (keysym >> 8) & 0xFF; }
inline constexpr u32 KVAL(u32 keysym) { return keysym & 0xFF; }
inline constexpr u16 K_HOLE = K(KT_SPEC, 0);
inline constexpr u16 K_ALLOCATED = K(KT_SPEC, 126);  // entry 0 of a map allocated at run time
inline constexpr u16 K_NOSUCHMAP = K(KT_SPEC, 127);
inline constexpr u16 K_SAK = K(KT_SPEC, 15);

// Modifier numbers (bit positions of the shift state and keymap index).
inline constexpr u32 KG_SHIFT = 0, KG_ALTGR = 1, KG_CTRL = 2, KG_ALT = 3, KG_SHIFTL = 4, KG_SHIFTR = 5,
                     KG_CTRLL = 6, KG_CTRLR = 7, KG_CAPSSHIFT = 8;

inline constexpr u32 NR_KEYS = 256, MAX_NR_KEYMAPS = 256, MAX_NR_FUNC = 256, MAX_DIACR = 256;
inline constexpr u32 FUNC_BUF_DEFAULT = 153;

struct kbdiacruc {
  u32 diacr, base, result;
};

// The tables (defaults in defkeymap.cpp), guarded by kbd_event_lock.
extern u16* key_maps[MAX_NR_KEYMAPS];
extern u32 keymap_count;
extern char* func_table[MAX_NR_FUNC];
extern char func_buf[FUNC_BUF_DEFAULT];
extern char* funcbufptr;
extern u32 funcbufsize, funcbufleft;
extern kbdiacruc accent_table[MAX_DIACR];
extern u32 accent_table_size;
extern u16 plain_map[NR_KEYS], shift_map[NR_KEYS], altgr_map[NR_KEYS], ctrl_map[NR_KEYS], shift_ctrl_map[NR_KEYS],
    alt_map[NR_KEYS], ctrl_alt_map[NR_KEYS];
void reset_default_keyboard_tables();

// The keyboard notifier and its events.
inline constexpr u32 KBD_KEYCODE = 1, KBD_UNBOUND_KEYCODE = 2, KBD_UNICODE = 3, KBD_KEYSYM = 4, KBD_POST_KEYSYM = 5;
struct kbd_notify_param {
  vc_data* vc;
  int down;
  int shift;
  int ledstate;
  u32 value;
};
int register_keyboard_notifier(notifier_block* nb);
int unregister_keyboard_notifier(notifier_block* nb);

// Module parameters of braille entry.
extern u32 brl_timeout, brl_nbchords;

}  // namespace zelvo
