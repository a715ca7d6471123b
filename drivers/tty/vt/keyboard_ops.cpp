// The keyboard operations of the console layer: the keyboard ioctls
// (modes, meta, keymap entries, function-key strings, accent tables, LEDs,
// scancode mappings) and the small calls with which the emulation and the
// console core read or reset a console's keyboard state.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/consolemap.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "keyboard_internal.h"
#include "vt_internal.h"

namespace zelvo {

namespace {

constexpr u32 KDGETLED = 0x4B31, KDSETLED = 0x4B32, KDGKBLED = 0x4B64, KDSKBLED = 0x4B65;
constexpr u32 KDGKBENT = 0x4B46, KDSKBENT = 0x4B47, KDGKBSENT = 0x4B48, KDSKBSENT = 0x4B49;
constexpr u32 KDGKBDIACR = 0x4B4A, KDSKBDIACR = 0x4B4B, KDGKBDIACRUC = 0x4BFA, KDSKBDIACRUC = 0x4BFB;
constexpr u32 KDGETKEYCODE = 0x4B4C, KDSETKEYCODE = 0x4B4D;
constexpr u32 EOVERFLOW_ = 79;
constexpr u8 max_vals[15] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10};

// Writers of the function-key strings take turns; the event path sees
// each rewrite only once it is complete (published under kbd_event_lock).
mutex func_buf_lock;

bool valid(int console) { return console >= 0 && console < MAX_NR_CONSOLES; }

struct kbentry {
  u8 kb_table;
  u8 kb_index;
  u16 kb_value;
};
static_assert(sizeof(kbentry) == 4);

struct kbsentry {
  u8 kb_func;
  char kb_string[512];
};
static_assert(sizeof(kbsentry) == 513);

struct kbkeycode {
  u32 scancode, keycode;
};

struct keycode_walk {
  keymap_entry ke;
  int error;
};

int getkeycode_helper(input_handle* handle, void* data) {
  keycode_walk* w = static_cast<keycode_walk*>(data);
  w->error = input_get_keycode(handle->dev, &w->ke);
  return w->error == 0;
}

int setkeycode_helper(input_handle* handle, void* data) {
  keycode_walk* w = static_cast<keycode_walk*>(data);
  w->error = input_set_keycode(handle->dev, &w->ke);
  return w->error == 0;
}

// Replaces function string i by text (NUL-terminated), moving the later
// strings within the buffer or into a larger one.
int set_func_string(u32 i, const char* text) {
  mutex_lock(&func_buf_lock);
  char* q = func_table[i];
  char* first_free = funcbufptr + (funcbufsize - funcbufleft);
  u32 j = i + 1;
  while (j < MAX_NR_FUNC && !func_table[j]) ++j;
  char* fj = j < MAX_NR_FUNC ? func_table[j] : first_free;
  int newlen = static_cast<int>(strlen(text));
  int delta = q ? newlen - static_cast<int>(strlen(q)) : newlen + 1;
  int err = 0;
  if (delta <= static_cast<int>(funcbufleft)) {
    u32 flags = spin_lock_irqsave(&kbd_event_lock);
    if (j < MAX_NR_FUNC) {
      memmove(fj + delta, fj, static_cast<size_t>(first_free - fj));
      for (u32 k = j; k < MAX_NR_FUNC; ++k)
        if (func_table[k]) func_table[k] += delta;
    }
    if (!q) func_table[i] = fj;
    funcbufleft = static_cast<u32>(static_cast<int>(funcbufleft) - delta);
    memcpy(func_table[i], text, static_cast<size_t>(newlen) + 1);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
  } else {
    u32 need = static_cast<u32>(static_cast<int>(funcbufsize - funcbufleft) + delta);
    u32 sz = 256;
    while (sz < need) sz <<= 1;
    char* fnw = static_cast<char*>(kmalloc(sz, GFP_KERNEL));
    if (!fnw) {
      err = -ENOMEM;
    } else {
      // The new buffer is filled and the pointers moved under the lock, so a
      // key press sees either the old strings or the new ones.
      u32 flags = spin_lock_irqsave(&kbd_event_lock);
      if (!q) func_table[i] = fj;
      char* old = funcbufptr;
      u32 before = static_cast<u32>(fj - old);
      memcpy(fnw, old, before);
      for (u32 k = 0; k < j; ++k)
        if (func_table[k]) func_table[k] = fnw + (func_table[k] - old);
      if (first_free > fj) {
        memcpy(fnw + before + delta, fj, static_cast<size_t>(first_free - fj));
        for (u32 k = j; k < MAX_NR_FUNC; ++k)
          if (func_table[k]) func_table[k] = fnw + (func_table[k] - old) + delta;
      }
      funcbufptr = fnw;
      funcbufleft = static_cast<u32>(static_cast<int>(funcbufleft) - delta) + sz - funcbufsize;
      funcbufsize = sz;
      memcpy(func_table[i], text, static_cast<size_t>(newlen) + 1);
      spin_unlock_irqrestore(&kbd_event_lock, flags);
      if (old != func_buf) kfree(old);
    }
  }
  mutex_unlock(&func_buf_lock);
  return err;
}

}  // namespace

// ---- Calls of the console layer ---------------------------------------------------------

void vt_reset_keyboard(int console) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_console_state* k = &kbd_table[console];
  k->mode_flags = static_cast<u8>((k->mode_flags & (1u << VC_META)) | (1u << VC_REPEAT));
  k->lock_mods = 0;
  k->sticky_mods = 0;
  spin_lock(&led_lock);
  k->led_source = LED_SHOW_FLAGS;
  k->led_flags = k->default_led_flags;
  spin_unlock(&led_lock);
  spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_reset_unicode(int console) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_table[console].kbd_mode = default_utf8 ? VC_UNICODE : VC_XLATE;
  spin_unlock_irqrestore(&kbd_event_lock, flags);
}

int vt_get_kbd_mode_bit(int console, int bit) { return valid(console) ? (kbd_table[console].mode_flags >> bit) & 1 : 0; }

void vt_set_kbd_mode_bit(int console, int bit) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_table[console].mode_flags = static_cast<u8>(kbd_table[console].mode_flags | (1u << bit));
  spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_clr_kbd_mode_bit(int console, int bit) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_table[console].mode_flags = static_cast<u8>(kbd_table[console].mode_flags & ~(1u << bit));
  spin_unlock_irqrestore(&kbd_event_lock, flags);
}

// A value of 0 to 7 is shown on the LEDs in place of the console's flags;
// anything else goes back to showing the flags.
static void setledstate(kbd_console_state* k, u32 value) {
  u32 flags = spin_lock_irqsave(&led_lock);
  if (!(value & ~7u)) {
    ledioctl = static_cast<u8>(value);
    k->led_source = LED_SHOW_IOCTL;
  } else {
    k->led_source = LED_SHOW_FLAGS;
  }
  spin_unlock_irqrestore(&led_lock, flags);
  kbd_schedule_leds();
}

void vt_set_led_state(int console, int leds) {
  if (valid(console)) setledstate(&kbd_table[console], static_cast<u32>(leds));
}

int vt_get_leds(int console, int flag) {
  if (!valid(console)) return 0;
  u32 flags = spin_lock_irqsave(&led_lock);
  int v = (kbd_table[console].led_flags >> flag) & 1;
  spin_unlock_irqrestore(&led_lock, flags);
  return v;
}

void vt_kbd_con_stop(int console) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&led_lock);
  kbd_table[console].led_flags = static_cast<u8>(kbd_table[console].led_flags | (1u << VC_SCROLLOCK));
  spin_unlock_irqrestore(&led_lock, flags);
  kbd_schedule_leds();
}

void vt_kbd_con_start(int console) {
  if (!valid(console)) return;
  u32 flags = spin_lock_irqsave(&led_lock);
  kbd_table[console].led_flags = static_cast<u8>(kbd_table[console].led_flags & ~(1u << VC_SCROLLOCK));
  spin_unlock_irqrestore(&led_lock, flags);
  kbd_schedule_leds();
}

// ---- Modes and meta --------------------------------------------------------------------

int vt_do_kdskbmode(int console, u32 arg) {
  static constexpr u8 modes[] = {VC_RAW, VC_XLATE, VC_MEDIUMRAW, VC_UNICODE, VC_OFF};
  if (!valid(console) || arg > 4) return -EINVAL;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  kbd_table[console].kbd_mode = modes[arg];
  spin_unlock_irqrestore(&kbd_event_lock, flags);
  if (arg == 1 || arg == 3) compute_shiftstate();
  return 0;
}

int vt_do_kdgkbmode(int console) {
  if (!valid(console)) return 1;
  switch (kbd_table[console].kbd_mode) {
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
  if (!valid(console)) return -EINVAL;
  if (arg == 3)
    vt_clr_kbd_mode_bit(console, VC_META);
  else if (arg == 4)
    vt_set_kbd_mode_bit(console, VC_META);
  else
    return -EINVAL;
  return 0;
}

int vt_do_kdgkbmeta(int console) { return vt_get_kbd_mode_bit(console, VC_META) ? 4 : 3; }

// ---- Keymap entries --------------------------------------------------------------------

int vt_do_kdsk_ioctl(u32 cmd, u32 arg, int perm, int console) {
  if (cmd != KDGKBENT && cmd != KDSKBENT) return 0;
  if (!valid(console)) return -EINVAL;
  kbentry e;
  if (copy_from_user(&e, arg, sizeof e)) return -EFAULT;
  if (!capable(CAP_SYS_TTY_CONFIG)) perm = 0;
  kbd_console_state* k = &kbd_table[console];

  if (cmd == KDGKBENT) {
    u32 flags = spin_lock_irqsave(&kbd_event_lock);
    u16* map = key_maps[e.kb_table];
    u32 v;
    if (map) {
      v = map[e.kb_index] ^ 0xF000u;
      if (k->kbd_mode != VC_UNICODE && v >= 0xF00) v = 0x200;
    } else {
      v = e.kb_index ? 0x200 : 0x27F;
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    return put_user(static_cast<u16>(v), arg + 2);
  }

  if (!perm) return -EPERM;
  u32 value = e.kb_value;
  if (e.kb_index == 0 && value == 0x27F) {
    u16* to_free = nullptr;
    u32 flags = spin_lock_irqsave(&kbd_event_lock);
    u16* map = key_maps[e.kb_table];
    if (e.kb_table && map) {
      key_maps[e.kb_table] = nullptr;
      if (map[0] == K_ALLOCATED) {
        to_free = map;
        keymap_count--;
      }
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    kfree(to_free);
    return 0;
  }
  if ((value >> 8) < 15) {
    if ((value & 0xFF) > max_vals[value >> 8]) return -EINVAL;
  } else if (k->kbd_mode != VC_UNICODE) {
    return -EINVAL;
  }
  if (e.kb_index == 0) return 0;

  u16* fresh = static_cast<u16*>(kmalloc(NR_KEYS * sizeof(u16), GFP_KERNEL));
  if (!fresh) return -ENOMEM;
  u32 flags = spin_lock_irqsave(&kbd_event_lock);
  u16* map = key_maps[e.kb_table];
  if (!map) {
    if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE)) {
      spin_unlock_irqrestore(&kbd_event_lock, flags);
      kfree(fresh);
      return -EPERM;
    }
    fresh[0] = K_ALLOCATED;
    for (u32 i = 1; i < NR_KEYS; ++i) fresh[i] = K_HOLE;
    key_maps[e.kb_table] = map = fresh;
    keymap_count++;
    fresh = nullptr;
  }
  u32 old = map[e.kb_index] ^ 0xF000u;
  int ret = 0;
  if (old != value) {
    if ((old == 0x20F || value == 0x20F) && !capable(CAP_SYS_ADMIN)) {
      ret = -EPERM;
    } else {
      map[e.kb_index] = static_cast<u16>(value ^ 0xF000u);
      if (e.kb_table == 0 && ((old >> 8) == KT_SHIFT || (value >> 8) == KT_SHIFT)) {
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        compute_shiftstate();
        kfree(fresh);
        return 0;
      }
    }
  }
  spin_unlock_irqrestore(&kbd_event_lock, flags);
  kfree(fresh);
  return ret;
}

// ---- Function-key strings --------------------------------------------------------------

int vt_do_kdgkb_ioctl(u32 cmd, u32 arg, int perm) {
  if (cmd != KDGKBSENT && cmd != KDSKBSENT) return 0;
  if (!capable(CAP_SYS_TTY_CONFIG)) perm = 0;
  kbsentry* kbs = static_cast<kbsentry*>(kmalloc(sizeof(kbsentry), GFP_KERNEL));
  if (!kbs) return -ENOMEM;
  int ret = 0;
  if (copy_from_user(kbs, arg, sizeof(kbsentry))) {
    ret = -EFAULT;
  } else if (cmd == KDGKBSENT) {
    kbs->kb_string[sizeof kbs->kb_string - 1] = 0;
    // Copied under the writers' lock so that a concurrent rewrite never
    // shows half a string.
    mutex_lock(&func_buf_lock);
    const char* p = func_table[kbs->kb_func];
    size_t len = p ? strlen(p) : 0;
    size_t n = len < 511 ? len : 511;
    memcpy(kbs->kb_string, p ? p : "", n);
    kbs->kb_string[n] = 0;
    mutex_unlock(&func_buf_lock);
    if (copy_to_user(arg + 1, kbs->kb_string, static_cast<u32>(n + 1)))
      ret = -EFAULT;
    else if (len > 511)
      ret = -static_cast<int>(EOVERFLOW_);
  } else if (!perm) {
    ret = -EPERM;
  } else {
    kbs->kb_string[sizeof kbs->kb_string - 1] = 0;
    ret = set_func_string(kbs->kb_func, kbs->kb_string);
  }
  kfree(kbs);
  return ret;
}

// ---- Accent tables ---------------------------------------------------------------------

int vt_do_diacrit(u32 cmd, u32 arg, int perm) {
  switch (cmd) {
    case KDGKBDIACR: {
      u8* buf = static_cast<u8*>(kmalloc(MAX_DIACR * 3, GFP_KERNEL));
      if (!buf) return -ENOMEM;
      u32 flags = spin_lock_irqsave(&kbd_event_lock);
      u32 count = accent_table_size;
      for (u32 i = 0; i < count; ++i) {
        const u32 v[3] = {accent_table[i].diacr, accent_table[i].base, accent_table[i].result};
        for (u32 j = 0; j < 3; ++j) {
          int b = conv_uni_to_8bit(v[j]);
          buf[3 * i + j] = static_cast<u8>(b < 0 ? 0xFF : b);
        }
      }
      spin_unlock_irqrestore(&kbd_event_lock, flags);
      int ret = 0;
      if (put_user(count, arg) || copy_to_user(arg + 4, buf, count * 3)) ret = -EFAULT;
      kfree(buf);
      return ret;
    }
    case KDGKBDIACRUC: {
      kbdiacruc* buf = static_cast<kbdiacruc*>(kmalloc(MAX_DIACR * sizeof(kbdiacruc), GFP_KERNEL));
      if (!buf) return -ENOMEM;
      u32 flags = spin_lock_irqsave(&kbd_event_lock);
      u32 count = accent_table_size;
      memcpy(buf, accent_table, count * sizeof(kbdiacruc));
      spin_unlock_irqrestore(&kbd_event_lock, flags);
      int ret = 0;
      if (put_user(count, arg) || copy_to_user(arg + 4, buf, count * static_cast<u32>(sizeof(kbdiacruc))))
        ret = -EFAULT;
      kfree(buf);
      return ret;
    }
    case KDSKBDIACR:
    case KDSKBDIACRUC: {
      if (!perm) return -EPERM;
      u32 count;
      if (get_user(count, arg)) return -EFAULT;
      if (count >= MAX_DIACR) return -EINVAL;
      u32 entry = cmd == KDSKBDIACR ? 3 : static_cast<u32>(sizeof(kbdiacruc));
      u8* buf = nullptr;
      if (count) {
        buf = static_cast<u8*>(kmalloc(count * entry, GFP_KERNEL));
        if (!buf) return -ENOMEM;
        if (copy_from_user(buf, arg + 4, count * entry)) {
          kfree(buf);
          return -EFAULT;
        }
      }
      u32 flags = spin_lock_irqsave(&kbd_event_lock);
      if (cmd == KDSKBDIACR) {
        for (u32 i = 0; i < count; ++i) {
          accent_table[i].diacr = conv_8bit_to_uni(buf[3 * i]);
          accent_table[i].base = conv_8bit_to_uni(buf[3 * i + 1]);
          accent_table[i].result = conv_8bit_to_uni(buf[3 * i + 2]);
        }
      } else if (count) {
        memcpy(accent_table, buf, count * entry);
      }
      accent_table_size = count;
      spin_unlock_irqrestore(&kbd_event_lock, flags);
      kfree(buf);
      return 0;
    }
  }
  return 0;
}

// ---- LEDs ------------------------------------------------------------------------------

int vt_do_kdskled(int console, u32 cmd, u32 arg, int perm) {
  if (!valid(console)) return -EINVAL;
  kbd_console_state* k = &kbd_table[console];
  switch (cmd) {
    case KDGETLED:
      return put_user(ledstate, arg);
    case KDSETLED:
      if (!perm) return -EPERM;
      setledstate(k, arg);
      return 0;
    case KDGKBLED: {
      u32 flags = spin_lock_irqsave(&kbd_event_lock);
      u8 v = static_cast<u8>(k->led_flags | (k->default_led_flags << 4));
      spin_unlock_irqrestore(&kbd_event_lock, flags);
      return put_user(v, arg);
    }
    case KDSKBLED: {
      if (!perm) return -EPERM;
      if (arg & ~0x77u) return -EINVAL;
      u32 flags = spin_lock_irqsave(&led_lock);
      k->led_flags = static_cast<u8>(arg & 7);
      k->default_led_flags = static_cast<u8>((arg >> 4) & 7);
      spin_unlock_irqrestore(&led_lock, flags);
      kbd_schedule_leds();
      return 0;
    }
  }
  return -ENOIOCTLCMD;
}

// ---- Scancode mappings -----------------------------------------------------------------

int vt_do_kbkeycode_ioctl(u32 cmd, u32 arg, int perm) {
  if (cmd != KDGETKEYCODE && cmd != KDSETKEYCODE) return 0;
  kbkeycode pair;
  if (copy_from_user(&pair, arg, sizeof pair)) return -EFAULT;
  keycode_walk w = {};
  w.ke.len = 4;
  memcpy(w.ke.scancode, &pair.scancode, 4);
  w.error = -ENODEV;
  if (cmd == KDGETKEYCODE) {
    input_handler_for_each_handle(&kbd_handler, &w, getkeycode_helper);
    if (w.error < 0) return w.error;
    return put_user(w.ke.keycode, arg + 4);
  }
  if (!perm) return -EPERM;
  w.ke.keycode = pair.keycode;
  input_handler_for_each_handle(&kbd_handler, &w, setkeycode_helper);
  return w.error;
}

}  // namespace zelvo
