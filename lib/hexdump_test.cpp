// Hex digits, hex strings, hex-dump lines and size texts.
#include <zelvo/hexdump.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>

namespace zelvo {
namespace {

KTEST(hexdump, hex_digits) {
  struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\xc1', -1}};
  for (auto& t : cases) KEXPECT_EQ(hex_to_bin(t.c), t.value);
  KEXPECT_EQ(hex_asc_hi(0xa5), 'a');
  KEXPECT_EQ(hex_asc_lo(0xa5), '5');
}

KTEST(hexdump, hex2bin_stops_at_a_bad_pair) {
  u8 out[3] = {0, 0, 0x77};
  KEXPECT_EQ(hex2bin(out, "a1ZZ", 2), -1);
  KEXPECT_EQ(out[0], 0xa1);
  KEXPECT_EQ(out[1], 0);
  KEXPECT_EQ(hex2bin(out, "00fF7e", 3), 0);
  KEXPECT_EQ(out[1], 0xff);
  KEXPECT_EQ(out[2], 0x7e);
  // A string shorter than the count ends at its terminator.
  char shorter[] = {'1', '2', '3', '\0'};
  KEXPECT_EQ(hex2bin(out, shorter, 4), -1);
}

KTEST(hexdump, single_byte_lines) {
  u8 data[32];
  for (int i = 0; i < 16; ++i) data[i] = static_cast<u8>(0x41 + i);
  char line[131];
  hex_dump_to_buffer(data, 16, 16, 1, line, sizeof(line), true);
  KEXPECT_STREQ(line, "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP");
  // A short row keeps its ASCII column where full rows have it.
  hex_dump_to_buffer(data, 2, 16, 1, line, sizeof(line), true);
  KEXPECT_STREQ(line, "41 42                                            AB");
  hex_dump_to_buffer(data, 0, 16, 1, line, sizeof(line), true);
  KEXPECT_STREQ(line, "");
  // Rows are at most one row size long; other row sizes become 16.
  hex_dump_to_buffer(data, 20, 7, 1, line, sizeof(line), false);
  KEXPECT_EQ(strlen(line), 47u);
  const u8 odd[] = {0x7f, 0x80, 0xa0, 0x20, 0x7e};
  hex_dump_to_buffer(odd, sizeof(odd), 16, 1, line, sizeof(line), true);
  KEXPECT_STREQ(strchr(line, '.'), "... ~");
}

KTEST(hexdump, grouped_lines) {
  const u8 data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  char line[131];
  hex_dump_to_buffer(data, 8, 16, 4, line, sizeof(line), false);
  KEXPECT_STREQ(line, "04030201 08070605");
  hex_dump_to_buffer(data, 5, 16, 4, line, sizeof(line), false);
  KEXPECT_STREQ(line, "01 02 03 04 05");
  hex_dump_to_buffer(data, 4, 16, 2, line, sizeof(line), true);
  KEXPECT_STREQ(line, "0201 0403  ....");
  hex_dump_to_buffer(data, 16, 16, 8, line, sizeof(line), false);
  KEXPECT_STREQ(line, "0807060504030201 100f0e0d0c0b0a09");
  hex_dump_to_buffer(data, 4, 16, 3, line, sizeof(line), false);
  KEXPECT_STREQ(line, "01 02 03 04");
  hex_dump_to_buffer(data, 4, 16, 0, line, sizeof(line), false);
  KEXPECT_STREQ(line, "01 02 03 04");
}

KTEST(hexdump, small_line_buffers_are_cut_cleanly) {
  const u8 data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  char line[10];
  hex_dump_to_buffer(data, 16, 16, 1, line, sizeof(line), false);
  KEXPECT_STREQ(line, "01 02 03");
  hex_dump_to_buffer(data, 16, 16, 4, line, sizeof(line), false);
  KEXPECT_STREQ(line, "04030201 ");
  hex_dump_to_buffer(data, 16, 16, 1, line, sizeof(line), true);
  KEXPECT_EQ(strlen(line), 9u);
  char one[1] = {'x'};
  hex_dump_to_buffer(data, 16, 16, 1, one, sizeof(one), true);
  KEXPECT_EQ(one[0], 0);
  hex_dump_to_buffer(data, 16, 16, 1, one, 0, true);  // no room at all: nothing written
  KEXPECT_EQ(one[0], 0);
}

KTEST(hexdump, print_hex_dump_prints_one_line_per_row) {
  u8 data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<u8>(i);
  u64 mark = ktest::log_mark();
  print_hex_dump(KERN_INFO, "pfx ", DUMP_PREFIX_OFFSET, 16, 1, data, sizeof(data), false);
  print_hex_dump(KERN_INFO, "raw:", DUMP_PREFIX_NONE, 32, 4, data, 8, true);
  const char* text = ktest::log_since(mark);
  KEXPECT(strstr(text, "pfx 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n") != nullptr);
  KEXPECT(strstr(text, "pfx 00000010: 10 11 12 13\n") != nullptr);
  KEXPECT(strstr(text, "raw:03020100 07060504  ........\n") != nullptr);
}

KTEST(string_helpers, sizes_with_three_digits) {
  struct {
    u64 size;
    string_size_units units;
    const char* text;
  } cases[] = {
      {0, STRING_UNITS_10, "0 B"},          {512, STRING_UNITS_10, "512 B"},
      {512, STRING_UNITS_2, "512 B"},       {1536, STRING_UNITS_2, "1.50 KiB"},
      {999999, STRING_UNITS_10, "999 kB"},  {1000, STRING_UNITS_10, "1.00 kB"},
      {1023, STRING_UNITS_2, "1023 B"},     {1024, STRING_UNITS_2, "1.00 KiB"},
      {~0ull, STRING_UNITS_10, "18.4 EB"},  {~0ull, STRING_UNITS_2, "15.9 EiB"},
      {1048575, STRING_UNITS_2, "1023 KiB"}, {123456789, STRING_UNITS_10, "123 MB"},
      {12345678, STRING_UNITS_10, "12.3 MB"},
  };
  for (auto& t : cases) {
    char buf[16];
    KEXPECT_EQ(string_get_size(t.size, t.units, buf, sizeof(buf)), 0);
    KEXPECT_STREQ(buf, t.text);
  }
  char tiny[4];
  string_get_size(1536, STRING_UNITS_2, tiny, sizeof(tiny));
  KEXPECT_STREQ(tiny, "1.5");
}

}  // namespace
}  // namespace zelvo
