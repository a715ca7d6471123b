// The parameter parser and the standard parameter types.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/moduleparam.h>
#include <zelvo/list.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "printk/log_capture.h"

namespace zelvo {
namespace {

bool p_bool;
bool p_invbool;
int p_bint;
u8 p_byte;
s16 p_short;
u16 p_ushort;
int p_int;
unsigned p_uint;
const char* p_charp;
char p_str_buf[8];
const kparam_string p_str = {sizeof(p_str_buf), p_str_buf};
int p_arr[4];
u32 p_arr_num;
const kparam_array p_arr_desc = {4, sizeof(int), &p_arr_num, &param_ops_int, p_arr};
int p_mtd;

const kernel_param params[] = {
    {"printk.time", &param_ops_bool, 0644, -1, {&p_bool}},
    {"m.inv", &param_ops_invbool, 0644, -1, {&p_invbool}},
    {"m.bint", &param_ops_bint, 0644, -1, {&p_bint}},
    {"m.byte", &param_ops_byte, 0644, -1, {&p_byte}},
    {"m.short", &param_ops_short, 0644, -1, {&p_short}},
    {"m.ushort", &param_ops_ushort, 0644, -1, {&p_ushort}},
    {"m.some_int", &param_ops_int, 0644, -1, {&p_int}},
    {"m.uint", &param_ops_uint, 0644, -1, {&p_uint}},
    {"m.charp", &param_ops_charp, 0644, -1, {&p_charp}},
    {"m.str", &param_ops_string, 0644, -1, {const_cast<kparam_string*>(&p_str)}},
    {"m.arr", &param_array_ops, 0644, -1, {const_cast<kparam_array*>(&p_arr_desc)}},
    {"ubi.mtd", &param_ops_int, 0, 3, {&p_mtd}},
};

char line[2048];
int unknown_calls;

int count_unknown(char*, char*, const char*) {
  unknown_calls++;
  return 0;
}

int parse(const char* text, s16 min = -1, s16 max = -1, int (*unknown)(char*, char*, const char*) = nullptr) {
  strlcpy(line, text, sizeof(line));
  return parse_args("test", line, params, array_size(params), min, max, unknown);
}

KTEST(params, booleans_accept_values_and_a_missing_value) {
  const struct {
    const char* line;
    int ret;
    bool value;
  } cases[] = {
      {"printk.time=1", 0, true}, {"printk.time=Y", 0, true}, {"printk.time", 0, true},
      {"printk.time=n", 0, false}, {"printk.time=yes", 0, true}, {"printk.time=2", -EINVAL, false},
  };
  for (auto& c : cases) {
    p_bool = !c.value;
    KEXPECT_EQ(parse(c.line), c.ret);
    if (!c.ret) KEXPECT_EQ(p_bool, c.value);
  }
  p_invbool = false;
  KEXPECT_EQ(parse("m.inv=0"), 0);
  KEXPECT(p_invbool);
  KEXPECT_EQ(parse("m.inv"), -EINVAL);  // only bool and bint take a bare name
  KEXPECT_EQ(parse("m.bint"), 0);
  KEXPECT_EQ(p_bint, 1);
}

KTEST(params, numbers_must_fit_and_keep_the_old_value_otherwise) {
  const struct {
    const char* line;
    int ret;
  } cases[] = {
      {"m.byte=256", -EINVAL},  {"m.byte=0x7f", 0},          {"m.byte=0177", 0},       {"m.short=40000", -EINVAL},
      {"m.short=-32768", 0},    {"m.ushort=65536", -EINVAL}, {"m.some_int=12x", -EINVAL}, {"m.some_int=-5", 0},
      {"m.uint=4294967296", -ERANGE}, {"m.byte", -EINVAL}, {"m.some_int=", -EINVAL},
  };
  for (auto& c : cases) KEXPECT_EQ(parse(c.line), c.ret);
  KEXPECT_EQ(p_byte, 0x7f);
  KEXPECT_EQ(p_short, -32768);
  KEXPECT_EQ(p_int, -5);

  p_ushort = 7;
  u64 seq = log_capture::mark();
  KEXPECT_EQ(parse("m.ushort=70000"), -EINVAL);
  KEXPECT_EQ(p_ushort, 7);
  KEXPECT(log_capture::contains(log_capture::since(seq), "test: `70000' invalid for parameter `m.ushort'"));
}

KTEST(params, strings_arrays_and_their_limits) {
  KEXPECT_EQ(parse("m.str=1234567"), 0);
  KEXPECT_STREQ(p_str_buf, "1234567");
  u64 seq = log_capture::mark();
  KEXPECT_EQ(parse("m.str=12345678"), -ENOSPC);
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "m.str: string doesn't fit in 7 chars."));
  KEXPECT(log_capture::contains(log, "test: `12345678' too large for parameter `m.str'"));
  KEXPECT_STREQ(p_str_buf, "1234567");

  KEXPECT_EQ(parse("m.arr=1,2,3"), 0);
  KEXPECT_EQ(p_arr_num, 3u);
  char buf[64];
  KEXPECT_EQ(param_array_get(buf, &params[10]), 5);
  KEXPECT_STREQ(buf, "1,2,3");
  seq = log_capture::mark();
  KEXPECT_EQ(parse("m.arr=1,2,3,4,5"), -EINVAL);
  KEXPECT(log_capture::contains(log_capture::since(seq), "m.arr: can only take 4 arguments"));
  KEXPECT_EQ(p_arr_num, 4u);
  KEXPECT_EQ(parse("m.arr=7,,8"), -EINVAL);
  KEXPECT_EQ(p_arr_num, 1u);
  KEXPECT_EQ(p_arr[0], 7);
}

// An array whose text is longer than the file's page is cut at the page's
// end (the sanitizer build would report a write past it).
KTEST(params, long_array_text_stays_within_the_page) {
  static int values[500];
  static u32 num = 500;
  for (int& v : values) v = -2000000000;
  static const kparam_array desc = {500, sizeof(int), &num, &param_ops_int, values};
  kernel_param kp = {"m.big", &param_array_ops, 0444, -1, {const_cast<kparam_array*>(&desc)}};
  auto* page = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
  KASSERT(page);
  KEXPECT_EQ(param_array_get(page, &kp), 4095);
  KEXPECT_EQ(strlen(page), 4095u);
  KEXPECT_EQ(strncmp(page, "-2000000000,-2000000000,", 24), 0);
  kfree(page);
}

// During the boot's main pass there is no heap yet: the value stays in the
// command line's working copy.
KTEST(early_params, charp_points_into_the_command_line_during_boot) {
  KEXPECT_EQ(parse("m.charp=\"a b\""), 0);
  KEXPECT_STREQ(p_charp, "a b");
  KEXPECT(p_charp >= line && p_charp < line + sizeof(line));
}

KTEST(params, charp_set_later_is_a_private_copy_replaced_by_the_next) {
  KEXPECT_EQ(parse("m.charp=first"), 0);
  const char* first = p_charp;
  KEXPECT(!(first >= line && first < line + sizeof(line)));
  strlcpy(line, "", sizeof(line));
  KEXPECT_STREQ(first, "first");

  KEXPECT_EQ(parse("m.charp=second"), 0);
  KEXPECT_STREQ(p_charp, "second");
  // The replaced copy went back to the heap: a request of its size gets its
  // block (the list link, then the text) again, since the per-CPU object
  // arrays hand out the last freed first.
  const char* block = first - sizeof(list_head);
  void* again = kmalloc(ksize(block), GFP_KERNEL);
  KEXPECT(again == block);
  kfree(again);

  block = p_charp - sizeof(list_head);
  param_free_charp(&p_charp);
  again = kmalloc(ksize(block), GFP_KERNEL);
  KEXPECT(again == block);
  kfree(again);
  p_charp = nullptr;

  u64 seq = log_capture::mark();
  char big[1100];
  memset(big, 'a', sizeof(big) - 1);
  big[sizeof(big) - 1] = 0;
  KEXPECT_EQ(param_set_charp(big, &params[8]), -ENOSPC);
  KEXPECT(log_capture::contains(log_capture::since(seq), "m.charp: string parameter too long"));
  KEXPECT(p_charp == nullptr);
}

KTEST(params, levels_unknown_words_and_the_first_error_stops_the_pass) {
  unknown_calls = 0;
  p_mtd = -1;
  KEXPECT_EQ(parse("ubi.mtd=0 other x=1", -1, -1, count_unknown), 0);
  KEXPECT_EQ(p_mtd, -1);  // kept for its own level's pass
  KEXPECT_EQ(unknown_calls, 2);
  KEXPECT_EQ(parse("ubi.mtd=0", 3, 3), 0);
  KEXPECT_EQ(p_mtd, 0);

  p_int = -5;
  u64 seq = log_capture::mark();
  KEXPECT_EQ(parse("nosuch=1 m.some_int=9"), -ENOENT);
  KEXPECT(log_capture::contains(log_capture::since(seq), "test: Unknown parameter `nosuch'"));
  KEXPECT_EQ(p_int, -5);  // the pass stopped before the second word
}

KTEST(params, names_compare_dashes_and_underscores_alike) {
  KEXPECT(parameq("a-b_c", "a_b-c"));
  KEXPECT(!parameq("ab", "abc"));
  KEXPECT(parameqn("rootwait", "root=", 4));
}

}  // namespace
}  // namespace zelvo
