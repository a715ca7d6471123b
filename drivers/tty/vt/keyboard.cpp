// The VT keyboard: an input handler that turns key events of every
// keyboard-like device into the input of the foreground console. It keeps
// modifiers, locks and LEDs per console, translates key codes through the
// keymaps into keysyms and runs each keysym's action: characters, UTF-8,
// escape and function-key strings, console switches, dead keys, compose,
// numeric entry and braille chords. It also drives the keyboards' LEDs,
// bell and autorepeat rate.
#include <asm/irq_regs.h>
#include <asm/traps.h>
#include <zelvo/consolemap.h>
#include <zelvo/errno.h>
#include <zelvo/input.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/keyboard.h>
#include <zelvo/mm.h>
#include <zelvo/moduleparam.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>
#include <zelvo/workqueue.h>

#include "keyboard_internal.h"
#include "vt_internal.h"

namespace zelvo {

kbd_console_state kbd_table[MAX_NR_CONSOLES];
spinlock kbd_event_lock;
spinlock led_lock;
u8 ledstate = 0xFF;
u8 ledioctl;
u32 shift_state;
u32 brl_timeout = 300, brl_nbchords = 1;
// Milliseconds a braille chord's release may take (0: no timing), and the
// chords combined into one character (0: each chord is a dead key).
module_param_named_full("keyboard.brl_timeout", keyboard_brl_timeout, brl_timeout, uint, 0644);
module_param_named_full("keyboard.brl_nbchords", keyboard_brl_nbchords, brl_nbchords, uint, 0644);

namespace {

atomic_notifier_head keyboard_notifier_list;

// Event-path state, under kbd_event_lock.
kbd_console_state* kbd = kbd_table;
u8 shift_down[NR_SHIFT];
u32 key_down[bits_to_words(KEY_CNT)];
bool rep;
u32 diacr;
bool dead_key_next;
// Numeric entry: the code typed so far. It wraps as an unsigned 32-bit
// value however many digits come.
bool npadch_active;
u32 npadch_value;

void kbd_bh(unsigned long);
tasklet_struct keyboard_tasklet = {nullptr, 0, {1}, kbd_bh, 0};
void kd_nosound(unsigned long);
timer_list kd_mksound_timer;


bool kbd_mode_flag(const kbd_console_state* k, u32 bit) { return (k->mode_flags >> bit) & 1; }
bool led_flag(const kbd_console_state* k, u32 bit) { return (k->led_flags >> bit) & 1; }
void toggle_led_flag(kbd_console_state* k, u32 bit) { k->led_flags = static_cast<u8>(k->led_flags ^ (1u << bit)); }

// ---- Output into the console's flip buffer --------------------------------------------

void put_queue(vc_data* vc, u8 ch) {
  tty_insert_flip_char(&vc->port, ch, TTY_NORMAL);
  tty_schedule_flip(&vc->port);
}

void puts_queue(vc_data* vc, const char* s) {
  while (*s) tty_insert_flip_char(&vc->port, static_cast<u8>(*s++), TTY_NORMAL);
  tty_schedule_flip(&vc->port);
}

void applkey(vc_data* vc, int key, bool mode) {
  char buf[] = {'\033', static_cast<char>(mode ? 'O' : '['), static_cast<char>(key), 0};
  puts_queue(vc, buf);
}

void to_utf8(vc_data* vc, u32 c) {
  if (c < 0x80) {
    put_queue(vc, static_cast<u8>(c));
  } else if (c < 0x800) {
    put_queue(vc, static_cast<u8>(0xC0 | (c >> 6)));
    put_queue(vc, static_cast<u8>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if ((c >= 0xD800 && c < 0xE000) || c == 0xFFFF) return;
    put_queue(vc, static_cast<u8>(0xE0 | (c >> 12)));
    put_queue(vc, static_cast<u8>(0x80 | ((c >> 6) & 0x3F)));
    put_queue(vc, static_cast<u8>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    put_queue(vc, static_cast<u8>(0xF0 | (c >> 18)));
    put_queue(vc, static_cast<u8>(0x80 | ((c >> 12) & 0x3F)));
    put_queue(vc, static_cast<u8>(0x80 | ((c >> 6) & 0x3F)));
    put_queue(vc, static_cast<u8>(0x80 | (c & 0x3F)));
  }
}

// A character in the console's encoding: UTF-8 in unicode mode, else the
// 8-bit form when the character maps have one.
void put_char(vc_data* vc, u32 c) {
  if (kbd->kbd_mode == VC_UNICODE) {
    to_utf8(vc, c);
  } else {
    int b = conv_uni_to_8bit(c);
    if (b != -1) put_queue(vc, static_cast<u8>(b));
  }
}

// ---- Modifier state -------------------------------------------------------------------

void do_compute_shiftstate() {
  shift_state = 0;
  memset(shift_down, 0, sizeof shift_down);
  for (u32 k = 0; k < NR_KEYS; ++k) {
    if (!input_test(key_down, k)) continue;
    u32 sym = key_maps[0] ? key_maps[0][k] : 0;
    if (KTYP(sym) != 0xF0 + KT_SHIFT && KTYP(sym) != 0xF0 + KT_SLOCK) continue;
    u32 v = KVAL(sym);
    if (v == KG_CAPSSHIFT) v = KG_SHIFT;
    if (v >= NR_SHIFT) continue;
    shift_down[v]++;
    shift_state |= 1u << v;
  }
}

// ---- Dead keys ------------------------------------------------------------------------

u32 handle_diacr(vc_data* vc, u32 ch) {
  u32 d = diacr;
  diacr = 0;
  if ((d & ~0xFFu) == 0x2800) {
    if ((ch & ~0xFFu) == 0x2800) return d | ch;
  } else {
    for (u32 i = 0; i < accent_table_size && i < MAX_DIACR; ++i)
      if (accent_table[i].diacr == d && accent_table[i].base == ch) return accent_table[i].result;
  }
  if (ch == ' ' || ch == 0x2800 || ch == d) return d;
  put_char(vc, d);
  return ch;
}

// ---- Key handlers ---------------------------------------------------------------------

void k_unicode(vc_data* vc, u32 value, bool up_flag) {
  if (up_flag) return;
  if (diacr) value = handle_diacr(vc, value);
  if (dead_key_next) {
    dead_key_next = false;
    diacr = value;
    return;
  }
  put_char(vc, value);
}

void k_deadunicode(vc_data* vc, u32 value, bool up_flag) {
  if (up_flag) return;
  diacr = diacr ? handle_diacr(vc, value) : value;
}

void k_self(vc_data* vc, u8 value, bool up_flag) { k_unicode(vc, conv_8bit_to_uni(value), up_flag); }

void k_fn(vc_data* vc, u8 value, bool up_flag) {
  if (up_flag) return;
  if (func_table[value]) puts_queue(vc, func_table[value]);
}

void k_cur(vc_data* vc, u8 value, bool up_flag) {
  static const char cur_chars[] = "BDCA";
  if (up_flag) return;
  applkey(vc, cur_chars[value & 3], kbd_mode_flag(kbd, VC_CKMODE));
}

void k_pad(vc_data* vc, u8 value, bool up_flag) {
  static const char pad_chars[] = "0123456789+-*/\015,.?()#";
  static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
  if (up_flag || value >= 20) return;
  if (kbd_mode_flag(kbd, VC_APPLIC) && !shift_down[KG_SHIFT]) {
    applkey(vc, app_map[value], true);
    return;
  }
  if (!led_flag(kbd, VC_NUMLOCK)) {
    switch (value) {
      case 15:
      case 16:
        k_fn(vc, 22, false);
        return;
      case 0:
        k_fn(vc, 21, false);
        return;
      case 1:
        k_fn(vc, 23, false);
        return;
      case 3:
        k_fn(vc, 25, false);
        return;
      case 7:
        k_fn(vc, 20, false);
        return;
      case 9:
        k_fn(vc, 24, false);
        return;
      case 2:
        k_cur(vc, 0, false);
        return;
      case 4:
        k_cur(vc, 1, false);
        return;
      case 6:
        k_cur(vc, 2, false);
        return;
      case 8:
        k_cur(vc, 3, false);
        return;
      case 5:
        applkey(vc, 'G', kbd_mode_flag(kbd, VC_APPLIC));
        return;
    }
  }
  put_queue(vc, static_cast<u8>(pad_chars[value]));
  if (value == 14 && kbd_mode_flag(kbd, VC_CRLF)) put_queue(vc, 10);
}

void k_dead2(vc_data* vc, u8 value, bool up_flag) { k_deadunicode(vc, value, up_flag); }

void k_dead(vc_data* vc, u8 value, bool up_flag) {
  static const u8 accents[] = {'`', '\'', '^', '~', '"', ','};
  if (value < sizeof accents) k_deadunicode(vc, accents[value], up_flag);
}

void k_cons(vc_data*, u8 value, bool up_flag) {
  if (up_flag) return;
  set_console(value);
}

void send_npadch(vc_data* vc) {
  if (kbd->kbd_mode == VC_UNICODE)
    to_utf8(vc, npadch_value);
  else
    put_queue(vc, static_cast<u8>(npadch_value & 0xFF));
  npadch_active = false;
}

void k_shift(vc_data* vc, u8 value, bool up_flag) {
  if (rep) return;
  if (value == KG_CAPSSHIFT) {
    value = KG_SHIFT;
    if (!up_flag) kbd->led_flags = static_cast<u8>(kbd->led_flags & ~(1u << VC_CAPSLOCK));
  }
  if (value >= NR_SHIFT) return;
  u32 old_state = shift_state;
  if (up_flag) {
    if (shift_down[value]) shift_down[value]--;
  } else {
    shift_down[value]++;
  }
  if (shift_down[value])
    shift_state |= 1u << value;
  else
    shift_state &= ~(1u << value);
  if (up_flag && shift_state != old_state && npadch_active) send_npadch(vc);
}

void k_meta(vc_data* vc, u8 value, bool up_flag) {
  if (up_flag) return;
  if (kbd_mode_flag(kbd, VC_META)) {
    put_queue(vc, '\033');
    put_queue(vc, value);
  } else {
    put_queue(vc, static_cast<u8>(value | 0x80));
  }
}

void k_ascii(vc_data*, u8 value, bool up_flag) {
  if (up_flag) return;
  u32 base = 10, digit = value;
  if (value >= 10) {
    base = 16;
    digit = value - 10u;
  }
  npadch_value = npadch_active ? npadch_value * base + digit : digit;
  npadch_active = true;
}

void k_lock(vc_data*, u8 value, bool up_flag) {
  if (up_flag || rep) return;
  kbd->lock_mods = static_cast<u8>(kbd->lock_mods ^ (1u << (value & 7)));
}

void k_lowercase(vc_data*, u8, bool) { printk(KERN_ERR "keyboard: k_lowercase was called - impossible\n"); }

void k_slock(vc_data* vc, u8 value, bool up_flag) {
  k_shift(vc, value, up_flag);
  if (up_flag || rep) return;
  u8 bit = static_cast<u8>(1u << (value & 7));
  kbd->sticky_mods = static_cast<u8>(kbd->sticky_mods ^ bit);
  if (!key_maps[kbd->lock_mods ^ kbd->sticky_mods]) kbd->sticky_mods = bit;
}

// Braille chords.
u32 brl_pressed, brl_committing, brl_releasestart, brl_chords, brl_committed;

void k_brlcommit(vc_data* vc, u32 pattern, bool up_flag) {
  if (brl_nbchords == 0) {
    k_deadunicode(vc, 0x2800 | pattern, up_flag);
    return;
  }
  brl_committed |= pattern;
  if (++brl_chords == brl_nbchords) {
    k_unicode(vc, 0x2800 | brl_committed, false);
    brl_chords = brl_committed = 0;
  }
}

void k_brl(vc_data* vc, u8 value, bool up_flag) {
  if (kbd->kbd_mode != VC_UNICODE) {
    if (!up_flag) printk(KERN_WARNING "keyboard: keyboard mode must be unicode for braille patterns\n");
    return;
  }
  if (value == 0) {
    k_unicode(vc, 0x2800, up_flag);
    return;
  }
  if (value > 8) return;
  u32 bit = 1u << (value - 1);
  if (!up_flag) {
    brl_pressed |= bit;
    if (!brl_timeout) brl_committing = brl_pressed;
  } else if (brl_timeout) {
    if (!brl_committing || time_after(jiffies, brl_releasestart + msecs_to_jiffies(brl_timeout))) {
      brl_committing = brl_pressed;
      brl_releasestart = jiffies;
    }
    brl_pressed &= ~bit;
    if (!brl_pressed && brl_committing) {
      k_brlcommit(vc, brl_committing, false);
      brl_committing = 0;
    }
  } else {
    if (brl_committing) {
      k_brlcommit(vc, brl_committing, false);
      brl_committing = 0;
    }
    brl_pressed &= ~bit;
  }
}

void k_ignore(vc_data*, u8, bool) {}

// ---- Special functions ----------------------------------------------------------------

void fn_null(vc_data*) { do_compute_shiftstate(); }

void fn_enter(vc_data* vc) {
  if (diacr) {
    put_char(vc, diacr);
    diacr = 0;
  }
  put_queue(vc, 13);
  if (kbd_mode_flag(kbd, VC_CRLF)) put_queue(vc, 10);
}

void fn_show_ptregs(vc_data*) {
  pt_regs* regs = get_irq_regs();
  if (regs) show_regs(regs);
}

void fn_show_mem(vc_data*) { show_mem(0); }
void fn_show_state(vc_data*) { show_state_filter(0); }

void fn_send_intr(vc_data* vc) {
  tty_insert_flip_char(&vc->port, 0, TTY_BREAK);
  tty_schedule_flip(&vc->port);
}

void fn_lastcons(vc_data*) { set_console(last_console); }

void fn_caps_toggle(vc_data*) {
  if (!rep) toggle_led_flag(kbd, VC_CAPSLOCK);
}

void fn_caps_on(vc_data*) {
  if (!rep) kbd->led_flags = static_cast<u8>(kbd->led_flags | (1u << VC_CAPSLOCK));
}

void fn_bare_num(vc_data*) {
  if (!rep) toggle_led_flag(kbd, VC_NUMLOCK);
}

void fn_num(vc_data* vc) {
  if (kbd_mode_flag(kbd, VC_APPLIC))
    applkey(vc, 'P', true);
  else
    fn_bare_num(vc);
}

void fn_hold(vc_data* vc) {
  tty_struct* tty = vc->port.tty;
  if (rep || !tty) return;
  if (tty->stopped)
    start_tty(tty);
  else
    stop_tty(tty);
}

void fn_scroll_forw(vc_data*) { scrollfront(vc_cons[fg_console].d, 0); }
void fn_scroll_back(vc_data*) { scrollback(vc_cons[fg_console].d, 0); }
void fn_boot_it(vc_data*) { ctrl_alt_del(); }
void fn_compose(vc_data*) { dead_key_next = true; }
void fn_SAK(vc_data*) { schedule_work(&vc_cons[fg_console].SAK_work); }

void step_console(int dir) {
  int start = want_console != -1 ? want_console : fg_console;
  int i = start;
  for (;;) {
    i = (i + dir + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
    if (i == start || vc_cons_allocated(static_cast<u32>(i))) break;
  }
  set_console(i);
}
void fn_dec_console(vc_data*) { step_console(-1); }
void fn_inc_console(vc_data*) { step_console(1); }

void fn_spawn_con(vc_data*) {
  spin_lock(&vt_spawn_con.lock);
  if (vt_spawn_con.pid_ && kill_pid(vt_spawn_con.pid_, vt_spawn_con.sig, 1)) {
    put_pid(vt_spawn_con.pid_);
    vt_spawn_con.pid_ = nullptr;
  }
  spin_unlock(&vt_spawn_con.lock);
}

using fn_handler_fn = void (*)(vc_data*);
constexpr fn_handler_fn fn_handler[] = {
    fn_null,        fn_enter,    fn_show_ptregs, fn_show_mem,    fn_show_state,  fn_send_intr,   fn_lastcons,
    fn_caps_toggle, fn_num,      fn_hold,        fn_scroll_forw, fn_scroll_back, fn_boot_it,     fn_caps_on,
    fn_compose,     fn_SAK,      fn_dec_console, fn_inc_console, fn_spawn_con,   fn_bare_num};

void k_spec(vc_data* vc, u8 value, bool up_flag) {
  if (up_flag || value >= sizeof fn_handler / sizeof fn_handler[0]) return;
  if ((kbd->kbd_mode == VC_RAW || kbd->kbd_mode == VC_MEDIUMRAW || kbd->kbd_mode == VC_OFF) && value != 15) return;
  fn_handler[value](vc);
}

using k_handler_fn = void (*)(vc_data*, u8, bool);
constexpr k_handler_fn k_handler[16] = {k_self,  k_fn,    k_spec,      k_pad,   k_dead,  k_cons,
                                        k_cur,   k_shift, k_meta,      k_ascii, k_lock,  k_lowercase,
                                        k_slock, k_dead2, k_brl,       k_ignore};

// ---- Raw scancodes --------------------------------------------------------------------

// PC/AT set-1 make codes by key code: bit 8 asks for an 0xE0 prefix.
constexpr u16 x86_keycodes_from_85[] = {
    0x76, 0x56, 0x57, 0x58, 0x73, 0x78, 0x77, 0x79, 0x70, 0x7B, 0x5C, 0x11C,
    0x11D, 0x135, 0, 0x138, 0x5B, 0x147, 0x148, 0x149, 0x14B, 0x14D, 0x14F, 0x150,
    0x151, 0x152, 0x153, 0x16F, 0x120, 0x12E, 0x130, 0x15E, 0x59, 0x14E, 0x146, 0x10B,
    0x7E, 0x10C, 0x10D, 0x7D, 0x15B, 0x15C, 0x15D, 0x168, 0x105, 0x106, 0x107, 0x10C,
    0x178, 0x64, 0x65, 0x141, 0x13C, 0x175, 0x11E, 0x121, 0x66, 0x15F, 0x163, 0x67,
    0x68, 0x69, 0x113, 0x11F, 0x117, 0x102, 0x6A, 0x112, 0x6B, 0x126, 0x16C, 0x166,
    0x16B, 0x16A, 0x169, 0x123, 0x6C, 0x17D, 0x119, 0x122, 0x110, 0x124, 0x131, 0x118,
    0x63, 0x70, 0x101, 0x132, 0x167, 0x71, 0x72, 0x108, 0x75, 0x10F, 0x176, 0x17B,
    0x109, 0x10A, 0x5D, 0x5E, 0x5F, 0x55, 0x103, 0x177, 0x104, 0x5A, 0x74, 0x179,
    0x6D, 0x6F, 0x115, 0x116, 0x11A, 0x11B, 0x127, 0x128, 0x129, 0x12B, 0x12C, 0x12D,
    0x125, 0x12F, 0x133, 0x134, 0x136, 0x139, 0x13A, 0x13B, 0x13D, 0x13E, 0x13F, 0x140,
    0x165, 0x142, 0x143, 0x144, 0x145, 0x114, 0x14A, 0x14C, 0x154, 0x16D, 0x156, 0x157,
    0x158, 0x159, 0x15A, 0x164, 0x10E, 0x155, 0x170, 0x171, 0x172, 0x173, 0x174,
};
static_assert(sizeof x86_keycodes_from_85 / sizeof x86_keycodes_from_85[0] == 240 - 85);

u16 x86_keycode(u32 keycode) {
  if (keycode < 85) return static_cast<u16>(keycode);
  if (keycode >= 240) return 0;
  return x86_keycodes_from_85[keycode - 85];
}

// Puts the set-1 scancodes of a key; false when it has none.
bool emulate_raw(vc_data* vc, u32 keycode, u8 up) {
  if (keycode == 119) {
    put_queue(vc, 0xE1);
    put_queue(vc, static_cast<u8>(0x1D | up));
    put_queue(vc, static_cast<u8>(0x45 | up));
    return true;
  }
  if (keycode == 122 || keycode == 123) {
    if (!up) put_queue(vc, keycode == 122 ? 0xF2 : 0xF1);
    return true;
  }
  if (keycode == 99) {
    if (input_test(key_down, 56) || input_test(key_down, 100)) {
      put_queue(vc, static_cast<u8>(0x54 | up));
    } else {
      put_queue(vc, 0xE0);
      put_queue(vc, static_cast<u8>(0x2A | up));
      put_queue(vc, 0xE0);
      put_queue(vc, static_cast<u8>(0x37 | up));
    }
    return true;
  }
  if (keycode > 255) return false;
  u16 code = x86_keycode(keycode);
  if (!code) return false;
  if (code & 0x100) put_queue(vc, 0xE0);
  put_queue(vc, static_cast<u8>((code & 0x7F) | up));
  return true;
}

// ---- The key-code step ----------------------------------------------------------------

constexpr u32 KEY_BRL_DOT1 = 0x1F1, KEY_BRL_DOT8 = 0x1F8, KEY_BRL_DOT10 = 0x1FA;

int notify(u32 event, kbd_notify_param* param) {
  return atomic_notifier_call_chain(&keyboard_notifier_list, event, param);
}

void kbd_keycode(u32 keycode, int down, bool hw_raw) {
  vc_data* vc = vc_cons[fg_console].d;
  if (!vc) return;
  tty_struct* tty = vc->port.tty;
  if (tty && !tty->driver_data) tty->driver_data = vc;
  kbd = &kbd_table[vc->vc_num];
  rep = down == 2;
  bool raw_mode = kbd->kbd_mode == VC_RAW;
  u8 up = down ? 0 : 0x80;

  if (raw_mode && !hw_raw && !emulate_raw(vc, keycode, up) && keycode < NR_KEYS) {
    if (printk_ratelimit()) printk(KERN_WARNING "keyboard: can't emulate rawmode for keycode %u\n", keycode);
  }
  if (kbd->kbd_mode == VC_MEDIUMRAW) {
    if (keycode < 128) {
      put_queue(vc, static_cast<u8>(keycode | up));
    } else {
      put_queue(vc, up);
      put_queue(vc, static_cast<u8>((keycode >> 7) | 0x80));
      put_queue(vc, static_cast<u8>(keycode | 0x80));
    }
    raw_mode = true;
  }
  if (keycode <= KEY_MAX) {
    if (down)
      key_down[keycode / 32] |= 1u << (keycode % 32);
    else
      key_down[keycode / 32] &= ~(1u << (keycode % 32));
  }
  if (rep && (!kbd_mode_flag(kbd, VC_REPEAT) || (tty && !(tty->termios.c_lflag & ECHO) && tty_chars_in_buffer(tty))))
    return;

  u32 shift_final = ((shift_state | kbd->sticky_mods) ^ kbd->lock_mods) & 0xFF;
  kbd_notify_param param = {vc, down, static_cast<int>(shift_final), kbd->led_flags, keycode};
  int rc = notify(KBD_KEYCODE, &param);
  u16* key_map = key_maps[shift_final];
  if (rc == NOTIFY_STOP || !key_map) {
    notify(KBD_UNBOUND_KEYCODE, &param);
    do_compute_shiftstate();
    kbd->sticky_mods = 0;
    return;
  }
  u32 keysym;
  if (keycode < NR_KEYS)
    keysym = key_map[keycode];
  else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8)
    keysym = K(KT_BRL, keycode - KEY_BRL_DOT1 + 1);
  else
    return;

  u32 type = KTYP(keysym);
  if (type < 0xF0) {
    param.value = keysym;
    rc = notify(KBD_UNICODE, &param);
    if (rc != NOTIFY_STOP && down && !raw_mode) to_utf8(vc, keysym);
    return;
  }
  type -= 0xF0;
  if (type == KT_LETTER) {
    type = KT_LATIN;
    if (led_flag(kbd, VC_CAPSLOCK)) {
      u16* other = key_maps[shift_final ^ (1u << KG_SHIFT)];
      if (other) keysym = other[keycode];
    }
  }
  param.value = keysym;
  if (notify(KBD_KEYSYM, &param) == NOTIFY_STOP) return;
  if ((raw_mode || kbd->kbd_mode == VC_OFF) && type != KT_SPEC && type != KT_SHIFT) return;
  k_handler[type](vc, static_cast<u8>(KVAL(keysym)), down == 0);
  param.ledstate = kbd->led_flags;
  notify(KBD_POST_KEYSYM, &param);
  if (type != KT_SLOCK) kbd->sticky_mods = 0;
}

// ---- Input handler --------------------------------------------------------------------

bool is_at_keyboard(const input_dev* dev) {
  return input_test(dev->evbit, EV_MSC) && input_test(dev->mscbit, MSC_RAW) && dev->id.bustype == BUS_I8042 &&
         dev->id.vendor == 1 && dev->id.product == 1;
}

void kbd_event(input_handle* handle, u32 type, u32 code, int value) {
  spin_lock(&kbd_event_lock);
  bool hw_raw = is_at_keyboard(handle->dev);
  if (type == EV_MSC && code == MSC_RAW && hw_raw) {
    vc_data* vc = vc_cons[fg_console].d;
    if (vc && kbd_table[fg_console].kbd_mode == VC_RAW) put_queue(vc, static_cast<u8>(value));
  } else if (type == EV_KEY) {
    kbd_keycode(code, value, hw_raw);
  }
  spin_unlock(&kbd_event_lock);
  tasklet_schedule(&keyboard_tasklet);
  do_poke_blanked_console = true;
  schedule_console_callback();
}

bool kbd_match(input_handler*, input_dev* dev) {
  if (input_test(dev->evbit, EV_SND)) return true;
  if (!input_test(dev->evbit, EV_KEY)) return false;
  for (u32 k = 0; k < NR_KEYS; ++k)
    if (input_test(dev->keybit, k)) return true;
  for (u32 k = KEY_BRL_DOT1; k <= KEY_BRL_DOT10; ++k)
    if (input_test(dev->keybit, k)) return true;
  return false;
}

int kbd_connect(input_handler* handler, input_dev* dev, const input_device_id*) {
  input_handle* handle = static_cast<input_handle*>(kzalloc(sizeof(input_handle), GFP_KERNEL));
  if (!handle) return -ENOMEM;
  handle->dev = dev;
  handle->handler = handler;
  handle->name = "kbd";
  int err = input_register_handle(handle);
  if (!err) {
    err = input_open_device(handle);
    if (!err) return 0;
    input_unregister_handle(handle);
  }
  kfree(handle);
  return err;
}

void kbd_disconnect(input_handle* handle) {
  input_close_device(handle);
  input_unregister_handle(handle);
  kfree(handle);
}

int kbd_update_leds_helper(input_handle* handle, void* data) {
  u8 leds = *static_cast<u8*>(data);
  if (input_test(handle->dev->evbit, EV_LED)) {
    input_inject_event(handle, EV_LED, LED_SCROLLL, leds & 1);
    input_inject_event(handle, EV_LED, LED_NUML, (leds >> 1) & 1);
    input_inject_event(handle, EV_LED, LED_CAPSL, (leds >> 2) & 1);
    input_inject_event(handle, EV_SYN, SYN_REPORT, 0);
  }
  return 0;
}

void kbd_start(input_handle* handle) {
  tasklet_disable(&keyboard_tasklet);
  if (ledstate != 0xFF) kbd_update_leds_helper(handle, &ledstate);
  tasklet_enable(&keyboard_tasklet);
}

// Keyboards and speakers; a non-zero driver_info keeps the entries from
// ending the table.
const input_device_id kbd_ids[] = {
    {.evbit = {1u << EV_KEY}, .driver_info = 1},
    {.evbit = {1u << EV_SND}, .driver_info = 1},
    {},
};

u8 getleds() {
  const kbd_console_state* k = &kbd_table[fg_console];
  return k->led_source == LED_SHOW_IOCTL ? ledioctl : k->led_flags;
}

void kbd_bh(unsigned long) {
  u32 flags = spin_lock_irqsave(&led_lock);
  u8 leds = getleds();
  spin_unlock_irqrestore(&led_lock, flags);
  if (leds != ledstate) {
    input_handler_for_each_handle(&kbd_handler, &leds, kbd_update_leds_helper);
    ledstate = leds;
  }
}

int kd_sound_helper(input_handle* handle, void* data) {
  u32 hz = *static_cast<u32*>(data);
  input_dev* dev = handle->dev;
  if (!input_test(dev->evbit, EV_SND)) return 0;
  if (input_test(dev->sndbit, SND_TONE)) {
    input_inject_event(handle, EV_SND, SND_TONE, static_cast<int>(hz));
    if (hz) return 0;
  }
  if (input_test(dev->sndbit, SND_BELL)) input_inject_event(handle, EV_SND, SND_BELL, hz ? 1 : 0);
  return 0;
}

void kd_nosound(unsigned long) {
  u32 zero = 0;
  input_handler_for_each_handle(&kbd_handler, &zero, kd_sound_helper);
}

struct rate_request {
  int in[2];
  int out[2];
};

int kbd_rate_helper(input_handle* handle, void* data) {
  rate_request* r = static_cast<rate_request*>(data);
  input_dev* dev = handle->dev;
  if (!input_test(dev->evbit, EV_REP)) return 0;
  if (r->in[0] > 0) input_inject_event(handle, EV_REP, REP_DELAY, r->in[0]);
  if (r->in[1] > 0) input_inject_event(handle, EV_REP, REP_PERIOD, r->in[1]);
  r->out[0] = dev->rep[REP_DELAY];
  r->out[1] = dev->rep[REP_PERIOD];
  return 0;
}

}  // namespace

input_handler kbd_handler = {
    .priv = nullptr,
    .event = kbd_event,
    .events = nullptr,
    .filter = nullptr,
    .match = kbd_match,
    .connect = kbd_connect,
    .disconnect = kbd_disconnect,
    .start = kbd_start,
    .legacy_minors = false,
    .minor = 0,
    .name = "kbd",
    .id_table = kbd_ids,
    .h_list = {},
    .node = {},
};

int register_keyboard_notifier(notifier_block* nb) {
  return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}

int unregister_keyboard_notifier(notifier_block* nb) {
  return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}

void compute_shiftstate() {
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  do_compute_shiftstate();
  spin_unlock_irqrestore(&kbd_event_lock, flags);
}

int vt_get_shift_state() { return static_cast<int>(shift_state); }

void kbd_schedule_leds() { tasklet_schedule(&keyboard_tasklet); }

void kd_mksound(u32 hz, u32 ticks) {
  del_timer_sync(&kd_mksound_timer);
  input_handler_for_each_handle(&kbd_handler, &hz, kd_sound_helper);
  if (hz && ticks) mod_timer(&kd_mksound_timer, jiffies + ticks);
}

int kbd_rate(int* delay, int* period) {
  rate_request r = {{*delay, *period}, {0, 0}};
  input_handler_for_each_handle(&kbd_handler, &r, kbd_rate_helper);
  *delay = r.out[0];
  *period = r.out[1];
  return 0;
}

int kbd_init() {
  reset_default_keyboard_tables();
  for (kbd_console_state& k : kbd_table) {
    k = kbd_console_state{};
    k.mode_flags = static_cast<u8>((1u << VC_REPEAT) | (1u << VC_META));
    k.kbd_mode = default_utf8 ? VC_UNICODE : VC_XLATE;
  }
  setup_timer(&kd_mksound_timer, kd_nosound, 0);
  int err = input_register_handler(&kbd_handler);
  if (err) return err;
  tasklet_enable(&keyboard_tasklet);
  tasklet_schedule(&keyboard_tasklet);
  return 0;
}

}  // namespace zelvo
