// The built-in single-byte character sets: code page 437, ASCII, ISO 8859-1
// and ISO 8859-15, and the unregistered fallback "default". Each converts
// through a byte-to-unit table; the reverse direction searches the same
// table, so both directions are exact inverses. Case tables are built at
// start-up from each set's pairs.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/nls.h>

namespace zelvo {

namespace {

// Code page 437, bytes 0x80-0xFF.
constexpr u16 cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Upper-case byte / lower-case byte pairs of code page 437 beyond ASCII.
constexpr u8 cp437_pairs[][2] = {{0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x86}, {0x90, 0x82}, {0x92, 0x91},
                                 {0x99, 0x94}, {0x9A, 0x81}, {0xA5, 0xA4}, {0xE4, 0xE5}, {0xE8, 0xED}};
// Bytes of code page 437 with no lower-case / upper-case partner.
constexpr u8 cp437_no_lower[] = {0xE2, 0xE9, 0xEA};
constexpr u8 cp437_no_upper[] = {0x83, 0x85, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x93, 0x95, 0x96, 0x97, 0x98,
                                 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xE0, 0xE3, 0xE6, 0xE7, 0xEB, 0xEE};

// ISO 8859-15 where it differs from ISO 8859-1.
constexpr u16 iso8859_15_diff[][2] = {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
                                      {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}};
constexpr u8 iso8859_15_pairs[][2] = {{0xA6, 0xA8}, {0xB4, 0xB8}, {0xBC, 0xBD}, {0xBE, 0xFF}};

// One single-byte set: its byte-to-unit table and case tables.
struct byte_set {
  u16 to_uni[256];
  u8 lower[256];
  u8 upper[256];
};

byte_set cp437_set, ascii_set, iso8859_1_set, iso8859_15_set;

// Identity bytes, and ASCII letters paired with their other case.
constexpr void fill_identity_with_ascii_case(byte_set& set) {
  for (int i = 0; i < 256; ++i) {
    set.lower[i] = static_cast<u8>(i);
    set.upper[i] = static_cast<u8>(i);
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    set.lower[c] = static_cast<u8>(c + 0x20);
    set.upper[c + 0x20] = static_cast<u8>(c);
  }
}

// Byte 0 is the end of a name in every set: it never changes case.
constexpr void clear_nul_case(byte_set& set) { set.lower[0] = set.upper[0] = 0; }

void fill_latin1(byte_set& set) {
  for (int i = 0; i < 256; ++i) set.to_uni[i] = static_cast<u16>(i);
  fill_identity_with_ascii_case(set);
  for (int c = 0xC0; c <= 0xDE; ++c) {
    if (c == 0xD7) continue;
    set.lower[c] = static_cast<u8>(c + 0x20);
    set.upper[c + 0x20] = static_cast<u8>(c);
  }
  set.upper[0xB5] = 0;
  set.upper[0xFF] = 0;
  clear_nul_case(set);
}

void fill_iso8859_15() {
  fill_latin1(iso8859_15_set);
  for (const auto& d : iso8859_15_diff) iso8859_15_set.to_uni[d[0]] = d[1];
  for (const auto& p : iso8859_15_pairs) {
    iso8859_15_set.lower[p[0]] = p[1];
    iso8859_15_set.upper[p[1]] = p[0];
  }
}

void fill_ascii() {
  for (int i = 0; i < 128; ++i) ascii_set.to_uni[i] = static_cast<u16>(i);
  fill_identity_with_ascii_case(ascii_set);
  for (int i = 0x80; i < 256; ++i) ascii_set.lower[i] = ascii_set.upper[i] = 0;
  clear_nul_case(ascii_set);
}

void fill_cp437() {
  for (int i = 0; i < 128; ++i) cp437_set.to_uni[i] = static_cast<u16>(i);
  for (int i = 0; i < 128; ++i) cp437_set.to_uni[128 + i] = cp437_high[i];
  fill_identity_with_ascii_case(cp437_set);
  for (const auto& p : cp437_pairs) {
    cp437_set.lower[p[0]] = p[1];
    cp437_set.upper[p[1]] = p[0];
  }
  for (u8 b : cp437_no_lower) cp437_set.lower[b] = 0;
  for (u8 b : cp437_no_upper) cp437_set.upper[b] = 0;
  clear_nul_case(cp437_set);
}

// The fallback is never registered, so no start-up function fills it: it
// is complete from the image itself.
constexpr byte_set make_default_set() {
  byte_set set{};
  for (int i = 0; i < 256; ++i) set.to_uni[i] = static_cast<u16>(i);
  fill_identity_with_ascii_case(set);
  clear_nul_case(set);
  return set;
}

constinit byte_set default_set = make_default_set();

int byte_uni2char(const byte_set& set, wchar_t16 uni, u8* out, int boundlen) {
  if (boundlen <= 0) return -ENAMETOOLONG;
  if (uni == 0) return -EINVAL;
  // Every set keeps ASCII on its own bytes; names are mostly ASCII, and
  // they are converted for every entry a directory search passes.
  if (uni < 0x80 && set.to_uni[uni] == uni) {
    out[0] = static_cast<u8>(uni);
    return 1;
  }
  for (int b = 1; b < 256; ++b)
    if (set.to_uni[b] == uni) {
      out[0] = static_cast<u8>(b);
      return 1;
    }
  return -EINVAL;
}

int byte_char2uni(const byte_set& set, const u8* raw, int boundlen, wchar_t16* uni) {
  if (boundlen <= 0) return -EINVAL;
  *uni = set.to_uni[*raw];
  if (*uni == 0) return -EINVAL;
  return 1;
}

#define BYTE_SET_OPS(set)                                                                                      \
  int set##_uni2char(wchar_t16 uni, u8* out, int boundlen) { return byte_uni2char(set##_set, uni, out, boundlen); } \
  int set##_char2uni(const u8* raw, int boundlen, wchar_t16* uni) {                                            \
    return byte_char2uni(set##_set, raw, boundlen, uni);                                                       \
  }

BYTE_SET_OPS(cp437)
BYTE_SET_OPS(ascii)
BYTE_SET_OPS(iso8859_1)
BYTE_SET_OPS(iso8859_15)
BYTE_SET_OPS(default)

#undef BYTE_SET_OPS

nls_table table_cp437 = {"cp437", nullptr, cp437_uni2char, cp437_char2uni, cp437_set.lower, cp437_set.upper,
                         nullptr, nullptr};
nls_table table_ascii = {"ascii", nullptr, ascii_uni2char, ascii_char2uni, ascii_set.lower, ascii_set.upper,
                         nullptr, nullptr};
nls_table table_iso8859_1 = {"iso8859-1", nullptr, iso8859_1_uni2char, iso8859_1_char2uni, iso8859_1_set.lower,
                             iso8859_1_set.upper, nullptr, nullptr};
nls_table table_iso8859_15 = {"iso8859-15", nullptr, iso8859_15_uni2char, iso8859_15_char2uni,
                              iso8859_15_set.lower, iso8859_15_set.upper, nullptr, nullptr};
nls_table default_table = {"default", nullptr, default_uni2char, default_char2uni, default_set.lower,
                           default_set.upper, nullptr, nullptr};

// ---- UTF-8 ----

u8 utf8_identity[256];

int utf8_uni2char(wchar_t16 uni, u8* out, int boundlen) {
  if (boundlen <= 0) return -ENAMETOOLONG;
  int n = utf32_to_utf8(uni, out, boundlen);
  if (n < 0) {
    *out = '?';
    return -EINVAL;
  }
  return n;
}

int utf8_char2uni(const u8* raw, int boundlen, wchar_t16* uni) {
  unicode_t u;
  int n = utf8_to_utf32(raw, boundlen, &u);
  if (n < 0 || u > 0xFFFF) {
    *uni = 0x003F;
    return -EINVAL;
  }
  *uni = static_cast<wchar_t16>(u);
  return n;
}

nls_table table_utf8 = {"utf8", nullptr, utf8_uni2char, utf8_char2uni, utf8_identity, utf8_identity, nullptr,
                        nullptr};

// Fills a set's tables once and registers it; later calls find it up.
int register_filled(nls_table& table, bool& up, void (*fill)()) {
  if (up) return 0;
  up = true;
  fill();
  return register_nls(&table);
}

// Unregisters a set; its next start-up fills and registers it again.
int unregister_filled(nls_table& table, bool& up) {
  if (!up) return 0;
  up = false;
  return unregister_nls(&table);
}

bool cp437_up, ascii_up, iso8859_1_up, iso8859_15_up, utf8_up;

}  // namespace

nls_table* load_nls_default() {
  nls_table* t = load_nls("iso8859-15");
  return t ? t : &default_table;
}

int init_nls_cp437() { return register_filled(table_cp437, cp437_up, fill_cp437); }
int init_nls_ascii() { return register_filled(table_ascii, ascii_up, fill_ascii); }
int init_nls_iso8859_1() {
  return register_filled(table_iso8859_1, iso8859_1_up, [] { fill_latin1(iso8859_1_set); });
}
int init_nls_iso8859_15() { return register_filled(table_iso8859_15, iso8859_15_up, fill_iso8859_15); }
int init_nls_utf8() {
  return register_filled(table_utf8, utf8_up, [] {
    for (int i = 0; i < 256; ++i) utf8_identity[i] = static_cast<u8>(i);
  });
}

void exit_nls_cp437() { unregister_filled(table_cp437, cp437_up); }
void exit_nls_ascii() { unregister_filled(table_ascii, ascii_up); }
void exit_nls_iso8859_1() { unregister_filled(table_iso8859_1, iso8859_1_up); }
void exit_nls_iso8859_15() { unregister_filled(table_iso8859_15, iso8859_15_up); }
void exit_nls_utf8() { unregister_filled(table_utf8, utf8_up); }

// Registered in this order at start-up, so a listing of the registry
// shows the sets the same way on every boot.
device_initcall(init_nls_cp437);
device_initcall(init_nls_ascii);
device_initcall(init_nls_iso8859_1);
device_initcall(init_nls_iso8859_15);
device_initcall(init_nls_utf8);

int init_nls_tables() {
  initcall_t all[] = {init_nls_cp437, init_nls_ascii, init_nls_iso8859_1, init_nls_iso8859_15, init_nls_utf8};
  for (initcall_t init : all) init();
  return 0;
}

void exit_nls_tables() {
  void (*all[])() = {exit_nls_utf8, exit_nls_iso8859_15, exit_nls_iso8859_1, exit_nls_ascii, exit_nls_cp437};
  for (auto exit : all) exit();
}

}  // namespace zelvo
