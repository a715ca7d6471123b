// The character-set tables and the UTF routines.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/nls.h>
#include <zelvo/string.h>

#include "nls_internal.h"

namespace zelvo {
namespace {

KTEST(nls, utf8_to_utf32_refuses_overlong_surrogates_and_beyond_unicode) {
  struct row {
    const char* bytes;
    int len;
    int result;
    unicode_t value;
  };
  const row rows[] = {
      {"A", 1, 1, 'A'},
      {"\xC3\xA9", 2, 2, 0xE9},
      {"\xE2\x82\xAC", 3, 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
      {"\xC0\xAF", 2, -1, 0},           // over-long "/"
      {"\xE0\x80\xAF", 3, -1, 0},       // over-long "/" in three bytes
      {"\xED\xA0\x80", 3, -1, 0},       // U+D800
      {"\xF4\x90\x80\x80", 4, -1, 0},   // U+110000
      {"\xF8\x88\x80\x80\x80", 5, -1, 0},
      {"\xC3", 1, -1, 0},               // cut short
      {"\xC3\x28", 2, -1, 0},           // bad continuation
      {"\x80", 1, -1, 0},               // lone continuation
  };
  for (const row& r : rows) {
    unicode_t u = 0;
    KEXPECT_EQ(utf8_to_utf32(reinterpret_cast<const u8*>(r.bytes), r.len, &u), r.result);
    if (r.result > 0) KEXPECT_EQ(u, r.value);
  }
}

KTEST(nls, utf32_to_utf8_encodes_shortest_form_and_refuses_invalid) {
  u8 out[8];
  KEXPECT_EQ(utf32_to_utf8(0x20AC, out, 8), 3);
  KEXPECT(!memcmp(out, "\xE2\x82\xAC", 3));
  KEXPECT_EQ(utf32_to_utf8(0x7F, out, 8), 1);
  KEXPECT_EQ(utf32_to_utf8(0x10FFFF, out, 8), 4);
  KEXPECT_EQ(utf32_to_utf8(0x110000, out, 8), -1);
  KEXPECT_EQ(utf32_to_utf8(0xDC00, out, 8), -1);
  KEXPECT_EQ(utf32_to_utf8(0x20AC, out, 2), -1);
  KEXPECT_EQ(utf32_to_utf8(0x20AC, nullptr, 8), 0);
}

KTEST(nls, utf8s_to_utf16s_splits_astral_code_points_only_with_room) {
  const u8* smile = reinterpret_cast<const u8*>("a\xF0\x9F\x98\x80");
  wchar_t16 out[4] = {};
  KEXPECT_EQ(utf8s_to_utf16s(smile, 5, UTF16_HOST_ENDIAN, out, 2), 1);
  KEXPECT_EQ(out[0], 'a');
  KEXPECT_EQ(utf8s_to_utf16s(smile, 5, UTF16_HOST_ENDIAN, out, 3), 3);
  KEXPECT_EQ(out[1], 0xD83D);
  KEXPECT_EQ(out[2], 0xDE00);
  KEXPECT_EQ(utf8s_to_utf16s(smile, 5, UTF16_BIG_ENDIAN, out, 3), 3);
  KEXPECT_EQ(out[1], 0x3DD8);
  const u8* bad = reinterpret_cast<const u8*>("x\xC0\xAF");
  KEXPECT_EQ(utf8s_to_utf16s(bad, 3, UTF16_HOST_ENDIAN, out, 4), -EINVAL);
  // A NUL byte ends the input.
  KEXPECT_EQ(utf8s_to_utf16s(reinterpret_cast<const u8*>("ab\0c"), 4, UTF16_HOST_ENDIAN, out, 4), 2);
}

KTEST(nls, utf16s_to_utf8s_skips_lone_halves_and_what_does_not_fit) {
  struct row {
    wchar_t16 in[4];
    int n;
    int room;
    const char* out;
  };
  const row rows[] = {
      {{0xDC00, 'A'}, 2, 8, "A"},                // lone low half skipped
      {{0xD83D, 'A'}, 2, 8, "A"},                // high half not followed by a low one
      {{'A', 0xD83D}, 2, 8, "A"},                // high half at the end
      {{0x20AC, 'A'}, 2, 2, "A"},                // the euro needs three bytes
      {{0xD83D, 0xDE00}, 2, 8, "\xF0\x9F\x98\x80"},
      {{'a', 0, 'b'}, 3, 8, "a"},                // NUL ends the conversion
  };
  for (const row& r : rows) {
    u8 out[9] = {};
    int n = utf16s_to_utf8s(r.in, r.n, UTF16_HOST_ENDIAN, out, r.room);
    KEXPECT_EQ(n, static_cast<int>(strlen(r.out)));
    KEXPECT(!memcmp(out, r.out, strlen(r.out)));
  }
}

KTEST(nls, byte_tables_convert_and_case_as_their_sets) {
  init_nls_tables();
  nls_table* l15 = load_nls("iso8859-15");
  nls_table* l1 = load_nls("iso8859-1");
  nls_table* ascii = load_nls("ascii");
  nls_table* cp = load_nls("cp437");
  nls_table* utf8 = load_nls("utf8");
  KEXPECT(l15 && l1 && ascii && cp && utf8);
  if (!l15 || !l1 || !ascii || !cp || !utf8) return;
  struct row {
    nls_table* t;
    u8 byte;
    wchar_t16 uni;  // 0: no unit
  };
  const row rows[] = {
      {l15, 0xA4, 0x20AC}, {l1, 0xA4, 0x00A4}, {l15, 0xBE, 0x0178}, {cp, 0x80, 0x00C7}, {cp, 0xE1, 0x00DF},
      {cp, 0xE6, 0x00B5},  {cp, 0xFF, 0x00A0}, {cp, 0x9E, 0x20A7},  {ascii, 0x41, 'A'}, {ascii, 0xC9, 0},
      {l1, 0x00, 0},
  };
  for (const row& r : rows) {
    wchar_t16 u = 0;
    int n = r.t->char2uni(&r.byte, 1, &u);
    KEXPECT_EQ(n, r.uni ? 1 : -EINVAL);
    if (!r.uni) continue;
    KEXPECT_EQ(u, r.uni);
    u8 back = 0;
    KEXPECT_EQ(r.t->uni2char(r.uni, &back, 1), 1);
    KEXPECT_EQ(back, r.byte);
  }
  u8 b;
  KEXPECT_EQ(l15->uni2char(0x00A4, &b, 1), -EINVAL);
  KEXPECT_EQ(ascii->uni2char(0x00E9, &b, 1), -EINVAL);
  KEXPECT_EQ(l1->uni2char('a', &b, 0), -ENAMETOOLONG);
  // Case partners.
  KEXPECT_EQ(ascii->charset2lower[0xC9], 0);
  KEXPECT_EQ(l1->charset2lower[0xC9], 0xE9);
  KEXPECT_EQ(l1->charset2lower[0xD7], 0xD7);
  KEXPECT_EQ(l1->charset2upper[0xFF], 0);
  KEXPECT_EQ(l15->charset2upper[0xFF], 0xBE);
  KEXPECT_EQ(l15->charset2lower[0xA6], 0xA8);
  KEXPECT_EQ(cp->charset2lower[0x8E], 0x84);
  KEXPECT_EQ(cp->charset2upper[0x84], 0x8E);
  KEXPECT_EQ(cp->charset2lower[0xE2], 0);
  KEXPECT_EQ(cp->charset2upper[0xE0], 0);
  KEXPECT_EQ(cp->charset2lower[static_cast<u8>('Q')], 'q');
  KEXPECT_EQ(cp->charset2lower[0], 0);
  // UTF-8 as a table.
  u8 out[6];
  KEXPECT_EQ(utf8->uni2char(0x20AC, out, 6), 3);
  KEXPECT_EQ(utf8->uni2char(0xD800, out, 6), -EINVAL);
  KEXPECT_EQ(out[0], '?');
  wchar_t16 u;
  KEXPECT_EQ(utf8->char2uni(reinterpret_cast<const u8*>("\xF0\x9F\x98\x80"), 4, &u), -EINVAL);
  KEXPECT_EQ(u, 0x3F);
  nls_table* all[] = {l15, l1, ascii, cp, utf8};
  for (nls_table* t : all) unload_nls(t);
}

KTEST(nls, registry_finds_by_name_and_asks_once_for_an_unknown_set) {
  init_nls_tables();
  nls_table* d = load_nls_default();
  KEXPECT_STREQ(d->charset, "iso8859-15");
  unload_nls(d);
  unload_nls(nullptr);
  // An unknown name asks for its module once, then gives up.
  u32 before = nls_module_requests;
  KEXPECT(load_nls("cp850") == nullptr);
  KEXPECT_EQ(nls_module_requests, before + 1);
  // A known one asks for nothing.
  nls_table* t = load_nls("cp437");
  KEXPECT(t != nullptr);
  unload_nls(t);
  KEXPECT_EQ(nls_module_requests, before + 1);
  // Registration refuses doubles and unknown tables.
  static nls_table extra = {"x-test", "x-alias", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  KEXPECT_EQ(register_nls(&extra), 0);
  KEXPECT_EQ(register_nls(&extra), -EBUSY);
  KEXPECT(load_nls("x-alias") == &extra);
  KEXPECT_EQ(unregister_nls(&extra), 0);
  KEXPECT_EQ(unregister_nls(&extra), -EINVAL);
}

}  // namespace
}  // namespace zelvo
