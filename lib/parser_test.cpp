// Option text: integers and lists, memory sizes, argument vectors and the
// option pattern tables.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/parser.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

KTEST(cmdline, get_option_results) {
  char text[] = "12,";
  char* cursor = text;
  int v = -1;
  KEXPECT_EQ(get_option(&cursor, &v), 2);
  KEXPECT_EQ(v, 12);
  KEXPECT_EQ(cursor, &text[3]);
  KEXPECT_EQ(get_option(&cursor, &v), 0);  // at the end

  char range[] = "0x10-3";
  cursor = range;
  KEXPECT_EQ(get_option(&cursor, &v), 3);
  KEXPECT_EQ(v, 16);
  KEXPECT_EQ(cursor, &range[4]);

  char last[] = "-010 x";
  cursor = last;
  KEXPECT_EQ(get_option(&cursor, &v), 1);
  KEXPECT_EQ(v, -8);
  KEXPECT_EQ(cursor, &last[4]);

  char junk[] = "x";
  cursor = junk;
  KEXPECT_EQ(get_option(&cursor, &v), 0);
  KEXPECT_EQ(cursor, &junk[0]);
  char dash[] = "-x";
  cursor = dash;
  KEXPECT_EQ(get_option(&cursor, &v), 0);
  cursor = nullptr;
  KEXPECT_EQ(get_option(&cursor, &v), 0);
}

KTEST(cmdline, get_options_lists_and_ranges) {
  struct {
    const char* text;
    int count;
    int values[6];
  } cases[] = {
      {"1,3-5,9", 5, {1, 3, 4, 5, 9}},
      {"7", 1, {7}},
      {"5-3", 0, {}},
      {"4-4", 1, {4}},
      {"1,2,", 2, {1, 2}},
      {"1,,2", 1, {1}},
      {"", 0, {}},
  };
  for (auto& t : cases) {
    int ints[10];
    get_options(t.text, 10, ints);
    if (!KEXPECT_EQ(ints[0], t.count)) ktest::fail(__FILE__, __LINE__, t.text);
    for (int i = 0; i < t.count; ++i) KEXPECT_EQ(ints[i + 1], t.values[i]);
  }
}

KTEST(cmdline, get_options_never_writes_past_the_array) {
  int ints[5] = {-1, -1, -1, -1, -1};
  get_options("1-100", 4, ints);
  KEXPECT_EQ(ints[0], 3);
  KEXPECT_EQ(ints[1], 1);
  KEXPECT_EQ(ints[3], 3);
  KEXPECT_EQ(ints[4], -1);
  get_options("1,2,3,4,5", 3, ints);
  KEXPECT_EQ(ints[0], 2);
  KEXPECT_EQ(ints[3], 3);
  get_options("1", 1, ints);
  KEXPECT_EQ(ints[0], 0);
  KEXPECT_EQ(ints[1], 1);
}

KTEST(cmdline, memparse_suffixes) {
  struct {
    const char* text;
    unsigned long long value;
    size_t end;
  } cases[] = {
      {"64M", 64ull << 20, 3}, {"0x10k", 16384, 5}, {"2T", 2, 1},     {"1G", 1ull << 30, 2},
      {"3g!", 3ull << 30, 2},  {"17", 17, 2},       {"K", 0, 1},      {"232m", 232ull << 20, 4},
  };
  for (auto& t : cases) {
    char* end = nullptr;
    KEXPECT_EQ(memparse(t.text, &end), t.value);
    KEXPECT_EQ(end, t.text + t.end);
  }
  KEXPECT_EQ(memparse("8k", nullptr), 8192ull);
}

KTEST(argv_split, splits_at_white_space) {
  int argc = -1;
  char** argv = argv_split(GFP_KERNEL, "  ls\t-l ", &argc);
  KASSERT(argv != nullptr);
  KEXPECT_EQ(argc, 2);
  KEXPECT_STREQ(argv[0], "ls");
  KEXPECT_STREQ(argv[1], "-l");
  KEXPECT_EQ(argv[2], nullptr);
  argv_free(argv);

  argv = argv_split(GFP_KERNEL, "", &argc);
  KASSERT(argv != nullptr);
  KEXPECT_EQ(argc, 0);
  KEXPECT_EQ(argv[0], nullptr);
  argv_free(argv);

  argv = argv_split(GFP_KERNEL, "a\xa0" "b \"c d\"", nullptr);
  KASSERT(argv != nullptr);
  KEXPECT_STREQ(argv[0], "a");
  KEXPECT_STREQ(argv[1], "b");
  KEXPECT_STREQ(argv[2], "\"c");  // no quoting
  KEXPECT_STREQ(argv[3], "d\"");
  argv_free(argv);
}

enum { opt_mode, opt_uid, opt_name, opt_pct, opt_three, opt_err };

const struct match_token tokens[] = {
    {opt_mode, "mode=%o"},   {opt_uid, "uid=%u"},          {opt_name, "name=%4s"},
    {opt_pct, "pct=%d%%"},   {opt_three, "%d,%d,%d,%d"},   {opt_three, "t=%x:%x:%s"},
    {opt_err, nullptr},
};

int match(const char* text, substring* args) {
  static char buf[64];
  strlcpy(buf, text, sizeof(buf));
  return match_token(buf, tokens, args);
}

KTEST(parser, match_token_picks_the_first_whole_match) {
  substring args[MAX_OPT_ARGS];
  struct {
    const char* text;
    int token;
  } cases[] = {
      {"uid=0", opt_uid},      {"mode=0755", opt_mode}, {"uid=", opt_err},     {"uid=5x", opt_err},
      {"gid=1", opt_err},      {"mode=8", opt_err},     {"name=", opt_err},    {"name=abcdef", opt_err},
      {"name=abc", opt_name},  {"pct=5%", opt_pct},     {"pct=5", opt_err},    {"1,2,3,4", opt_err},
      {"t=ff:0x1:x", opt_three}, {"uid=0x10", opt_uid}, {"uid=-1", opt_err},   {"t=:1:x", opt_err},
  };
  for (auto& t : cases)
    if (!KEXPECT_EQ(match(t.text, args), t.token)) ktest::fail(__FILE__, __LINE__, t.text);
}

KTEST(parser, arguments_and_extractors) {
  substring args[MAX_OPT_ARGS];
  KASSERT_EQ(match("mode=0755", args), opt_mode);
  int v = 0;
  KEXPECT_EQ(match_octal(&args[0], &v), 0);
  KEXPECT_EQ(v, 493);
  KEXPECT_EQ(match_int(&args[0], &v), 0);  // base from the prefix: octal again
  KEXPECT_EQ(v, 493);

  KASSERT_EQ(match("t=ff:0x1:rest", args), opt_three);
  KEXPECT_EQ(match_hex(&args[0], &v), 0);
  KEXPECT_EQ(v, 255);
  KEXPECT_EQ(match_hex(&args[1], &v), 0);
  KEXPECT_EQ(v, 1);
  char* s = match_strdup(&args[2]);
  KASSERT(s != nullptr);
  KEXPECT_STREQ(s, "rest");
  kfree(s);
  v = 7;
  KEXPECT_EQ(match_int(&args[2], &v), -EINVAL);
  KEXPECT_EQ(v, 7);

  KASSERT_EQ(match("name=ab", args), opt_name);
  KEXPECT_EQ(args[0].to - args[0].from, 2);
}

KTEST(parser, match_strlcpy_cuts_like_strlcpy) {
  char text[] = "0123456789";
  substring sub{text, text + 10};
  char buf[4];
  KEXPECT_EQ(match_strlcpy(buf, &sub, sizeof(buf)), 10u);
  KEXPECT_STREQ(buf, "012");
  buf[0] = 'x';
  KEXPECT_EQ(match_strlcpy(buf, &sub, 0), 10u);
  KEXPECT_EQ(buf[0], 'x');
}

}  // namespace
}  // namespace zelvo
