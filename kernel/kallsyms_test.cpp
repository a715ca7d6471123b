#include <zelvo/errno.h>
#include <zelvo/kallsyms.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// Tokens: n stands for the character n, except 200 = "ztest_" and
// 201 = "Tf" (a type letter merged with the name's first character).
struct small_table {
  char tokens[600];
  u16 index[256];
  u8 names[64];
  u32 markers[1] = {0};
  u32 addresses[4] = {0x80001000u, 0x80001000u, 0x80001010u, 0x80001040u};
  kallsyms_table t;

  small_table() {
    u32 off = 0;
    for (int n = 0; n < 256; n++) {
      index[n] = static_cast<u16>(off);
      const char* text = n == 200 ? "ztest_" : n == 201 ? "Tf" : nullptr;
      if (text) {
        strlcpy(tokens + off, text, sizeof(tokens) - off);
        off += static_cast<u32>(strlen(text)) + 1;
      } else {
        tokens[off++] = static_cast<char>(n ? n : '?');
        tokens[off++] = 0;
      }
    }
    // "Tztest_a", "ttest_alias", "Tfn", "tztest_z"
    const u8 stream[] = {3, 'T', 200, 'a',                                   //
                         11, 't', 't', 'e', 's', 't', '_', 'a', 'l', 'i', 'a', 's',  //
                         2, 201, 'n',                                        //
                         3, 't', 200, 'z'};
    memcpy(names, stream, sizeof(stream));
    t = {4, addresses, names, markers, tokens, index};
  }
};

KTEST(kallsyms, table_names_expand_and_aliases_resolve_to_the_first) {
  small_table s;
  char name[KSYM_NAME_LEN];
  u32 next = kallsyms_expand_symbol(s.t, 0, name, sizeof(name));
  KEXPECT_STREQ(name, "ztest_a");
  KEXPECT_EQ(next, 4u);
  KEXPECT_EQ(get_symbol_offset(s.t, 2), 16u);
  kallsyms_expand_symbol(s.t, get_symbol_offset(s.t, 2), name, sizeof(name));
  KEXPECT_STREQ(name, "fn");  // the type letter inside a longer token is dropped too
  KEXPECT_EQ(kallsyms_get_symbol_type(s.t, 16), 'T');
  KEXPECT_EQ(kallsyms_get_symbol_type(s.t, 4), 't');
  // A short buffer is cut and terminated.
  kallsyms_expand_symbol(s.t, 0, name, 4);
  KEXPECT_STREQ(name, "zte");

  struct pos_case {
    unsigned long addr;
    u32 pos;
    unsigned long size, offset;
  };
  const pos_case cases[] = {
      {0x80001000u, 0, 0x10, 0},    // two names at one address: the first wins
      {0x8000100fu, 0, 0x10, 0xf},
      {0x80001010u, 2, 0x30, 0},
      {0x80001044u, 3, 0x60, 4},    // the last symbol runs to the end of the text
  };
  for (const pos_case& c : cases) {
    unsigned long size, offset;
    KEXPECT_EQ(get_symbol_pos(s.t, c.addr, 0x800010a0u, &size, &offset), c.pos);
    KEXPECT_EQ(size, c.size);
    KEXPECT_EQ(offset, c.offset);
  }
}

KTEST(kallsyms, address_without_symbol_prints_raw) {
  char buf[KSYM_SYMBOL_LEN];
  KEXPECT_EQ(sprint_symbol(buf, 0x1abcdefu), 9);
  KEXPECT_STREQ(buf, "0x1abcdef");
  sprint_backtrace(buf, 0x1abcdefu);
  KEXPECT_STREQ(buf, "0x1abcdee");
  char name[KSYM_NAME_LEN];
  KEXPECT_EQ(lookup_symbol_name(0x1abcdefu, name), -ERANGE);
}

}  // namespace
}  // namespace zelvo
