// The keyboard tables a console starts with: the seven keymaps of a United
// States PC keyboard indexed by input key code, the function-key strings
// and the accent table.
#include <zelvo/keyboard.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

struct keymap {
  u16 e[NR_KEYS];
};

constexpr u16 ch(u32 c) { return K(KT_LATIN, c); }
constexpr u16 letter(u32 c) { return K(KT_LETTER, c); }
constexpr u16 action(u32 v) { return K(KT_SPEC, v); }
constexpr u16 fn(u32 v) { return K(KT_FN, v); }
constexpr u16 cons(u32 v) { return K(KT_CONS, v); }
constexpr u16 pad(u32 v) { return K(KT_PAD, v); }
constexpr u16 meta(u32 c) { return K(KT_META, c); }
constexpr u16 numeric(u32 v) { return K(KT_ASCII, v); }

// Key codes of the letter keys in alphabetical order, and of the keypad
// digits 0 to 9.
constexpr u8 letter_keys[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr u8 keypad_digit_keys[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};

// What every map holds: modifiers, keypad operators, locks and the
// navigation block; entries 128 to 255 are U+0000.
constexpr keymap common() {
  keymap m{};
  for (u32 k = 0; k < 128; ++k) m.e[k] = K_HOLE;
  for (u32 k = 128; k < NR_KEYS; ++k) m.e[k] = 0;
  m.e[29] = m.e[97] = K(KT_SHIFT, KG_CTRL);
  m.e[42] = m.e[54] = K(KT_SHIFT, KG_SHIFT);
  m.e[56] = K(KT_SHIFT, KG_ALT);
  m.e[100] = K(KT_SHIFT, KG_ALTGR);
  constexpr u8 pad_keys[6] = {55, 74, 78, 96, 98, 118}, pad_vals[6] = {12, 11, 10, 14, 13, 17};
  for (u32 i = 0; i < 6; ++i) m.e[pad_keys[i]] = pad(pad_vals[i]);
  m.e[58] = action(7);
  m.e[84] = action(6);
  m.e[101] = action(5);
  m.e[103] = K(KT_CUR, 3);
  m.e[108] = K(KT_CUR, 0);
  constexpr u8 nav_keys[10] = {102, 107, 110, 112, 113, 114, 115, 116, 117, 119},
               nav_fns[10] = {20, 23, 21, 26, 12, 13, 27, 28, 16, 29};
  for (u32 i = 0; i < 10; ++i) m.e[nav_keys[i]] = fn(nav_fns[i]);
  return m;
}

// The keypad digits, the Enter and num keys and the navigation keys of the
// plain map, which several maps share.
constexpr void plain_keypad_and_navigation(keymap& m) {
  m.e[28] = action(1);
  m.e[69] = action(8);
  for (u32 d = 0; d < 10; ++d) m.e[keypad_digit_keys[d]] = pad(d);
  m.e[83] = pad(16);
  m.e[104] = fn(24);
  m.e[105] = K(KT_CUR, 1);
  m.e[106] = K(KT_CUR, 2);
  m.e[109] = fn(25);
  m.e[111] = fn(22);
}

constexpr void characters(keymap& m, u32 first, const char* text) {
  for (u32 i = 0; text[i]; ++i) m.e[first + i] = ch(static_cast<u8>(text[i]));
}

constexpr keymap build_plain() {
  keymap m = common();
  m.e[1] = ch(27);
  characters(m, 2, "1234567890-=");
  m.e[14] = ch(127);
  m.e[15] = ch(9);
  for (u32 i = 0; i < 26; ++i) m.e[letter_keys[i]] = letter('a' + i);
  characters(m, 26, "[]");
  characters(m, 39, ";'`");
  m.e[43] = ch('\\');
  characters(m, 51, ",./");
  m.e[57] = ch(' ');
  for (u32 i = 0; i < 10; ++i) m.e[59 + i] = fn(i);
  m.e[70] = action(9);
  m.e[86] = ch('<');
  m.e[87] = fn(10);
  m.e[88] = fn(11);
  m.e[99] = ch(28);
  plain_keypad_and_navigation(m);
  return m;
}

constexpr keymap build_shift() {
  keymap m = build_plain();
  characters(m, 2, "!@#$%^&*()_+");
  characters(m, 26, "{}");
  characters(m, 39, ":\"~");
  m.e[43] = ch('|');
  characters(m, 51, "<>?");
  m.e[86] = ch('>');
  for (u32 i = 0; i < 26; ++i) m.e[letter_keys[i]] = letter('A' + i);
  for (u32 i = 0; i < 10; ++i) m.e[59 + i] = fn(10 + i);
  m.e[69] = action(19);
  m.e[70] = action(3);
  m.e[99] = K_HOLE;
  m.e[104] = action(11);
  m.e[109] = action(10);
  return m;
}

constexpr keymap build_altgr() {
  keymap m = common();
  plain_keypad_and_navigation(m);
  m.e[3] = ch('@');
  m.e[5] = ch('$');
  characters(m, 8, "{[]}\\");
  m.e[27] = ch('~');
  m.e[86] = ch('|');
  for (u32 i = 0; i < 26; ++i) m.e[letter_keys[i]] = i < 6 ? numeric(20 + i) : letter('a' + i);
  for (u32 d = 0; d < 10; ++d) m.e[keypad_digit_keys[d]] = numeric(10 + d);
  for (u32 i = 0; i < 10; ++i) m.e[59 + i] = cons(12 + i);
  m.e[87] = cons(22);
  m.e[88] = cons(23);
  m.e[70] = action(2);
  return m;
}

constexpr void control_letters(keymap& m, bool as_meta) {
  for (u32 i = 0; i < 26; ++i) m.e[letter_keys[i]] = as_meta ? meta(i + 1) : ch(i + 1);
}

constexpr keymap build_ctrl() {
  keymap m = common();
  plain_keypad_and_navigation(m);
  m.e[3] = ch(0);
  m.e[4] = ch(27);
  for (u32 i = 0; i < 4; ++i) m.e[5 + i] = ch(28 + i);
  m.e[9] = ch(127);
  m.e[12] = ch(31);
  m.e[14] = ch(8);
  control_letters(m, false);
  m.e[26] = ch(27);
  m.e[27] = ch(29);
  m.e[40] = ch(7);
  m.e[41] = ch(0);
  m.e[43] = ch(28);
  m.e[52] = action(14);
  m.e[53] = ch(127);
  m.e[57] = ch(0);
  m.e[99] = ch(28);
  for (u32 i = 0; i < 10; ++i) m.e[59 + i] = fn(i);
  m.e[87] = fn(10);
  m.e[88] = fn(11);
  m.e[70] = action(4);
  return m;
}

constexpr keymap build_shift_ctrl() {
  keymap m = common();
  plain_keypad_and_navigation(m);
  m.e[3] = ch(0);
  m.e[12] = ch(31);
  control_letters(m, false);
  return m;
}

constexpr keymap build_alt() {
  keymap plain = build_plain();
  keymap m = plain;
  for (u32 k = 1; k <= 57; ++k) {
    if (k == 29 || k == 42 || k == 28 || (k > 53 && k != 57)) continue;
    m.e[k] = meta(KVAL(plain.e[k]));
  }
  m.e[86] = meta('<');
  m.e[28] = meta(13);
  for (u32 i = 0; i < 10; ++i) m.e[59 + i] = cons(i);
  m.e[87] = cons(10);
  m.e[88] = cons(11);
  for (u32 d = 0; d < 10; ++d) m.e[keypad_digit_keys[d]] = numeric(d);
  m.e[99] = ch(28);
  m.e[105] = action(16);
  m.e[106] = action(17);
  return m;
}

constexpr keymap build_ctrl_alt() {
  keymap m = common();
  plain_keypad_and_navigation(m);
  control_letters(m, true);
  for (u32 i = 0; i < 10; ++i) m.e[59 + i] = cons(i);
  m.e[87] = cons(10);
  m.e[88] = cons(11);
  m.e[83] = m.e[111] = action(12);
  return m;
}

constexpr keymap default_maps[7] = {build_plain(), build_shift(),      build_altgr(),   build_ctrl(),
                                    build_shift_ctrl(), build_alt(), build_ctrl_alt()};
constexpr u8 default_slots[7] = {0, 1, 2, 4, 5, 8, 12};

// The default strings, one after another as they lie in func_buf.
constexpr const char* default_strings[] = {
    "\033[[A", "\033[[B", "\033[[C", "\033[[D", "\033[[E", "\033[17~", "\033[18~", "\033[19~", "\033[20~", "\033[21~",
    "\033[23~", "\033[24~", "\033[25~", "\033[26~", "\033[28~", "\033[29~", "\033[31~", "\033[32~", "\033[33~",
    "\033[34~", "\033[1~",  "\033[2~",  "\033[3~",  "\033[4~",  "\033[5~",  "\033[6~",  "\033[M",   nullptr,
    nullptr,    "\033[P"};

constexpr kbdiacruc default_accents[] = {
    {'`', 'A', 0xC0}, {'`', 'a', 0xE0}, {'\'', 'A', 0xC1}, {'\'', 'a', 0xE1}, {'^', 'A', 0xC2}, {'^', 'a', 0xE2},
    {'~', 'A', 0xC3}, {'~', 'a', 0xE3}, {'"', 'A', 0xC4},  {'"', 'a', 0xE4},  {'O', 'A', 0xC5}, {'o', 'a', 0xE5},
    {'0', 'A', 0xC5}, {'0', 'a', 0xE5}, {'A', 'A', 0xC5},  {'a', 'a', 0xE5},  {'A', 'E', 0xC6}, {'a', 'e', 0xE6},
    {',', 'C', 0xC7}, {',', 'c', 0xE7}, {'`', 'E', 0xC8},  {'`', 'e', 0xE8},  {'\'', 'E', 0xC9}, {'\'', 'e', 0xE9},
    {'^', 'E', 0xCA}, {'^', 'e', 0xEA}, {'"', 'E', 0xCB},  {'"', 'e', 0xEB},  {'`', 'I', 0xCC}, {'`', 'i', 0xEC},
    {'\'', 'I', 0xCD}, {'\'', 'i', 0xED}, {'^', 'I', 0xCE}, {'^', 'i', 0xEE}, {'"', 'I', 0xCF}, {'"', 'i', 0xEF},
    {'-', 'D', 0xD0}, {'-', 'd', 0xF0}, {'~', 'N', 0xD1},  {'~', 'n', 0xF1},  {'`', 'O', 0xD2}, {'`', 'o', 0xF2},
    {'\'', 'O', 0xD3}, {'\'', 'o', 0xF3}, {'^', 'O', 0xD4}, {'^', 'o', 0xF4}, {'~', 'O', 0xD5}, {'~', 'o', 0xF5},
    {'"', 'O', 0xD6}, {'"', 'o', 0xF6}, {'/', 'O', 0xD8},  {'/', 'o', 0xF8},  {'`', 'U', 0xD9}, {'`', 'u', 0xF9},
    {'\'', 'U', 0xDA}, {'\'', 'u', 0xFA}, {'^', 'U', 0xDB}, {'^', 'u', 0xFB}, {'"', 'U', 0xDC}, {'"', 'u', 0xFC},
    {'\'', 'Y', 0xDD}, {'\'', 'y', 0xFD}, {'T', 'H', 0xDE}, {'t', 'h', 0xFE}, {'s', 's', 0xDF}, {'"', 'y', 0xFF},
    {'s', 'z', 0xDF}, {'i', 'j', 0xFF},
};
static_assert(sizeof default_accents / sizeof default_accents[0] == 68);

constexpr u32 default_buf_size() {
  u32 n = 0;
  for (const char* s : default_strings)
    if (s) n += static_cast<u32>(__builtin_strlen(s)) + 1;
  return n;
}
static_assert(default_buf_size() == FUNC_BUF_DEFAULT);

}  // namespace

u16 plain_map[NR_KEYS], shift_map[NR_KEYS], altgr_map[NR_KEYS], ctrl_map[NR_KEYS], shift_ctrl_map[NR_KEYS],
    alt_map[NR_KEYS], ctrl_alt_map[NR_KEYS];
u16* key_maps[MAX_NR_KEYMAPS];
u32 keymap_count;
char* func_table[MAX_NR_FUNC];
char func_buf[FUNC_BUF_DEFAULT];
char* funcbufptr;
u32 funcbufsize, funcbufleft;
kbdiacruc accent_table[MAX_DIACR];
u32 accent_table_size;

// Fills the tables with their defaults; maps and strings allocated at run
// time are the caller's to free first.
void reset_default_keyboard_tables() {
  u16* maps[7] = {plain_map, shift_map, altgr_map, ctrl_map, shift_ctrl_map, alt_map, ctrl_alt_map};
  for (u16*& m : key_maps) m = nullptr;
  for (u32 i = 0; i < 7; ++i) {
    memcpy(maps[i], default_maps[i].e, sizeof default_maps[i].e);
    key_maps[default_slots[i]] = maps[i];
  }
  keymap_count = 7;
  for (char*& f : func_table) f = nullptr;
  char* p = func_buf;
  for (u32 i = 0; i < sizeof default_strings / sizeof default_strings[0]; ++i) {
    if (!default_strings[i]) continue;
    u32 n = static_cast<u32>(strlen(default_strings[i])) + 1;
    memcpy(p, default_strings[i], n);
    func_table[i] = p;
    p += n;
  }
  funcbufptr = func_buf;
  funcbufsize = FUNC_BUF_DEFAULT;
  funcbufleft = 0;
  memcpy(accent_table, default_accents, sizeof default_accents);
  accent_table_size = sizeof default_accents / sizeof default_accents[0];
}

}  // namespace zelvo
