// The byte-string functions and the character classes.
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

KTEST(ctype, classes_follow_latin1) {
  struct {
    int c;
    u8 classes;
  } cases[] = {
      {0x00, ctype_cntrl}, {'\t', ctype_cntrl | ctype_space}, {'\r', ctype_cntrl | ctype_space},
      {' ', ctype_space | ctype_hard_space}, {'!', ctype_punct}, {'7', ctype_digit},
      {'A', ctype_upper | ctype_xdigit}, {'G', ctype_upper}, {'f', ctype_lower | ctype_xdigit},
      {'z', ctype_lower}, {0x7f, ctype_cntrl}, {0x80, 0}, {0x9f, 0},
      {0xa0, ctype_space | ctype_hard_space}, {0xd7, ctype_punct}, {0xc0, ctype_upper},
      {0xdf, ctype_lower}, {0xf7, ctype_punct}, {0xff, ctype_lower},
  };
  for (auto& t : cases) KEXPECT_EQ(_ctype[t.c], t.classes);
  KEXPECT(isspace(static_cast<char>(0xa0)));
  KEXPECT_EQ(tolower('Q'), 'q');
  KEXPECT_EQ(tolower(0xc9), 0xe9);
  KEXPECT_EQ(toupper(0xe9), 0xc9);
  KEXPECT_EQ(toupper(0xdf), 0xbf);  // every lower-case byte moves by 0x20
  KEXPECT_EQ(tolower('['), '[');
}

KTEST(string, lengths_and_searches) {
  const char* s = "hello, world";
  KEXPECT_EQ(strlen(s), 12u);
  KEXPECT_EQ(strnlen(s, 5), 5u);
  KEXPECT_EQ(strnlen(s, 50), 12u);
  KEXPECT_EQ(strchr(s, 'o'), s + 4);
  KEXPECT_EQ(strchr(s, 0), s + 12);
  KEXPECT_EQ(strchr(s, 'x'), nullptr);
  KEXPECT_EQ(strchr(s, 'o' + 0x100), s + 4);
  KEXPECT_EQ(strrchr(s, 'o'), s + 8);
  KEXPECT_EQ(strrchr(s, 0), s + 12);
  KEXPECT_EQ(strnchr(s, 12, 0), nullptr);
  KEXPECT_EQ(strnchr(s, 4, 'o'), nullptr);
  KEXPECT_EQ(strnchr(s, 5, 'o'), s + 4);
  KEXPECT_EQ(strspn(s, "hel"), 4u);
  KEXPECT_EQ(strcspn(s, " ,"), 5u);
  KEXPECT_EQ(strpbrk(s, "wr"), s + 7);
  KEXPECT_EQ(strpbrk(s, "xyz"), nullptr);
  KEXPECT_EQ(strstr(s, "world"), s + 7);
  KEXPECT_EQ(strstr(s, ""), s);
  KEXPECT_EQ(strstr(s, "worlds"), nullptr);
  KEXPECT_EQ(strnstr(s, "world", 12), s + 7);
  KEXPECT_EQ(strnstr(s, "world", 11), nullptr);
  KEXPECT_EQ(strnstr(s, "", 0), s);
  KEXPECT_EQ(strnstr(s, "he", 1), nullptr);
  KEXPECT_EQ(skip_spaces(" \t\n x"), strchr(" \t\n x", 'x'));
}

KTEST(string, strnstr_reads_only_len_bytes) {
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  KEXPECT_EQ(strnstr(unterminated, "cd", 4), &unterminated[2]);
  KEXPECT_EQ(strnstr(unterminated, "de", 4), nullptr);
}

KTEST(string, memory_compares_and_scans) {
  const u8 a[] = {1, 2, 3, 0xf0};
  const u8 b[] = {1, 2, 3, 0x10};
  KEXPECT(memcmp(a, b, 4) > 0);
  KEXPECT_EQ(memcmp(a, b, 3), 0);
  KEXPECT_EQ(memcmp(a, b, 0), 0);
  KEXPECT_EQ(memchr(a, 3, 4), static_cast<const void*>(a + 2));
  KEXPECT_EQ(memchr(a, 0x1f0, 4), static_cast<const void*>(a + 3));
  KEXPECT_EQ(memchr(a, 9, 4), nullptr);
  u8 c[] = {0x41, 0x42};
  u8* c0 = c;
  KEXPECT_EQ(memscan(c, 0x42, 2), c0 + 1);
  KEXPECT_EQ(memscan(c, 0x141, 2), c0 + 2);
  KEXPECT_EQ(memscan(c, 0x41, 0), c0);
}

// A difference at each offset of a word, behind equal words, from
// misaligned starts: the sign follows the first unequal byte, unsigned.
KTEST(string, memcmp_finds_the_first_unequal_byte) {
  u8 a[24], b[24];
  for (size_t start = 0; start < 4; ++start)
    for (size_t at = start; at < 20; ++at) {
      for (size_t i = 0; i < sizeof a; ++i) a[i] = b[i] = static_cast<u8>(i * 7);
      a[at] = 0x80;
      b[at] = 0x7f;
      b[at + 1] = 0xff;  // a later difference with the other sign
      KEXPECT(memcmp(a + start, b + start, 20 - start) > 0);
      KEXPECT(memcmp(b + start, a + start, 20 - start) < 0);
      KEXPECT_EQ(memcmp(a + start, b + start, at - start), 0);
    }
}

KTEST(string, concatenation_and_copies) {
  char buf[16] = "abc";
  KEXPECT_EQ(strcat(buf, "de"), &buf[0]);
  KEXPECT_STREQ(buf, "abcde");
  strncat(buf, "fghij", 2);
  KEXPECT_STREQ(buf, "abcdefg");
  strncat(buf, "xyz", 0);
  KEXPECT_STREQ(buf, "abcdefg");
  char c[6];
  strncpy(c, "ab", sizeof(c));
  KEXPECT_EQ(memcmp(c, "ab\0\0\0\0", 6), 0);
  KEXPECT_EQ(strcmp("abc", "abd") < 0, true);
  KEXPECT_EQ(strcmp("ab\xff", "ab\x01") > 0, true);
  KEXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
}

KTEST(string, strsep_splits_in_place) {
  char text[] = "a,b;;c";
  char* cursor = text;
  KEXPECT_STREQ(strsep(&cursor, ",;"), "a");
  KEXPECT_STREQ(strsep(&cursor, ",;"), "b");
  KEXPECT_STREQ(strsep(&cursor, ",;"), "");
  KEXPECT_STREQ(strsep(&cursor, ",;"), "c");
  KEXPECT_EQ(cursor, nullptr);
  KEXPECT_EQ(strsep(&cursor, ",;"), nullptr);
}

KTEST(string, strlcpy_always_terminates) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(strlcpy(buf, "hello", 0), 5u);
  KEXPECT_EQ(buf[0], 'x');
  KEXPECT_EQ(strlcpy(buf, "hello", 1), 5u);
  KEXPECT_EQ(buf[0], 0);
  KEXPECT_EQ(buf[1], 'x');
  KEXPECT_EQ(strlcpy(buf, "hello", 4), 5u);
  KEXPECT_STREQ(buf, "hel");
  KEXPECT_EQ(strlcpy(buf, "hello", 8), 5u);
  KEXPECT_STREQ(buf, "hello");
}

KTEST(string, strlcat_returns_the_length_it_tried) {
  char buf[5] = "abc";
  KEXPECT_EQ(strlcat(buf, "def", sizeof(buf)), 6u);
  KEXPECT_STREQ(buf, "abcd");
  char full[5] = "abcd";
  KEXPECT_EQ(strlcat(full, "x", sizeof(full)), 5u);
  KEXPECT_STREQ(full, "abcd");
}

KTEST(string, strim_trims_both_ends) {
  char blanks[] = "   ";
  KEXPECT_EQ(strim(blanks), &blanks[0]);
  KEXPECT_STREQ(blanks, "");
  char text[] = "  ab c \n";
  char* r = strim(text);
  KEXPECT_EQ(r, &text[2]);
  KEXPECT_STREQ(r, "ab c");
  char empty[] = "";
  KEXPECT_EQ(strim(empty), &empty[0]);
}

KTEST(string, sysfs_streq_allows_one_trailing_newline) {
  struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"on", "on", true},       {"on", "on\n", true},     {"on\n", "on", true},
      {"on", "on\n\n", false},  {"on\n", "of\n", false},  {"on", "o", false},
      {"", "\n", true},         {"on\n", "on\n", true},   {"on", "onx", false},
  };
  for (auto& t : cases) KEXPECT_EQ(sysfs_streq(t.a, t.b), t.equal);
}

KTEST(string, strtobool_looks_at_the_first_byte) {
  struct {
    const char* s;
    int ret;
    bool value;
  } cases[] = {
      {"Yes", 0, true}, {"y", 0, true},  {"1abc", 0, true}, {"no", 0, false},
      {"N", 0, false},  {"0x", 0, false}, {"true", -EINVAL, true}, {"", -EINVAL, true},
  };
  for (auto& t : cases) {
    bool v = true;
    KEXPECT_EQ(strtobool(t.s, &v), t.ret);
    KEXPECT_EQ(v, t.value);
  }
}

KTEST(string, case_insensitive_compares) {
  KEXPECT_EQ(strcasecmp("Hello", "hELLO"), 0);
  KEXPECT_EQ(strcasecmp("a", "B"), 'a' - 'b');
  KEXPECT_EQ(strcasecmp("\xc9t\xc9", "\xe9T\xe9"), 0);  // Latin-1 letters fold too
  KEXPECT_EQ(strcasecmp("ab", "abc"), -'c');
  KEXPECT_EQ(strncasecmp("abcX", "ABCy", 3), 0);
  KEXPECT_EQ(strncasecmp("abcX", "ABCy", 4), 'x' - 'y');
  KEXPECT_EQ(strncasecmp("a", "b", 0), 0);
  KEXPECT_EQ(strnicmp("abc", "ABD", 0), 0);
  KEXPECT_EQ(strnicmp("abc", "ABD", 2), 0);
  KEXPECT_EQ(strnicmp("abc", "ABD", 3), 'c' - 'd');
  // At a terminator the raw bytes are compared, unfolded.
  KEXPECT_EQ(strnicmp("ab", "ABC", 5), 0 - 'C');
  KEXPECT_EQ(strnicmp("", "", 5), 0);
}

}  // namespace
}  // namespace zelvo
