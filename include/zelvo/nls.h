// Character-set tables: conversions between 16-bit Unicode units and the
// byte encodings file names arrive in (code pages, ISO 8859, UTF-8), a
// registry that finds a table by name, and the UTF-8 / UTF-16 / UTF-32
// conversion routines.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct module;

using wchar_t16 = u16;
using unicode_t = u32;

struct nls_table {
  const char* charset;
  const char* alias;
  // Unit to bytes: bytes written, -ENAMETOOLONG without room, -EINVAL when
  // the unit has no encoding.
  int (*uni2char)(wchar_t16 uni, u8* out, int boundlen);
  // Bytes to a unit: bytes consumed or -EINVAL.
  int (*char2uni)(const u8* rawstring, int boundlen, wchar_t16* uni);
  // Case partners; 0 means the byte has no other case.
  const u8* charset2lower;
  const u8* charset2upper;
  module* owner;
  nls_table* next;
};

// Longest byte sequence one unit converts to.
inline constexpr int NLS_MAX_CHARSET_SIZE = 6;

// Byte order of UTF-16 buffers.
enum utf16_endian { UTF16_HOST_ENDIAN = 0, UTF16_LITTLE_ENDIAN = 1, UTF16_BIG_ENDIAN = 2 };

int register_nls(nls_table* nls);
int unregister_nls(nls_table* nls);
// A registered table by name or alias (asking for the module "nls_<name>"
// when none is registered), held until unload_nls; null when unknown.
nls_table* load_nls(const char* charset);
void unload_nls(nls_table* nls);
// "iso8859-15", or the unregistered built-in fallback; never null.
nls_table* load_nls_default();

int utf8_to_utf32(const u8* s, int len, unicode_t* pu);
int utf32_to_utf8(unicode_t u, u8* s, int maxlen);
int utf8s_to_utf16s(const u8* s, int len, utf16_endian endian, wchar_t16* pwcs, int maxlen);
int utf16s_to_utf8s(const wchar_t16* pwcs, int len, utf16_endian endian, u8* s, int maxlen);

// Registration of the built-in tables, each from its own start-up
// function; every one is idempotent.
int init_nls_cp437();
int init_nls_ascii();
int init_nls_iso8859_1();
int init_nls_iso8859_15();
int init_nls_utf8();
// All of the above in start-up order, for users that may run before it.
int init_nls_tables();
// Their exit functions: each unregisters its table (nothing when it is not
// registered); the table can be registered again afterwards.
void exit_nls_cp437();
void exit_nls_ascii();
void exit_nls_iso8859_1();
void exit_nls_iso8859_15();
void exit_nls_utf8();
// All of them, in the reverse order of start-up.
void exit_nls_tables();

// Case mapping through a table; a byte without partner stays as it is.
inline u8 nls_tolower(const nls_table* t, u8 c) {
  u8 nc = t->charset2lower[c];
  return nc ? nc : c;
}
inline u8 nls_toupper(const nls_table* t, u8 c) {
  u8 nc = t->charset2upper[c];
  return nc ? nc : c;
}

}  // namespace zelvo
