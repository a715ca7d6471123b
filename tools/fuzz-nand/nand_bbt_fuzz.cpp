// libFuzzer harness for the NAND bad-block-table format: the table bytes
// decoded into the in-memory table, and the marker check of a table page,
// with every width, offset and length the input chooses. Kernel-world code
// (the parser's own flags); the in-memory table is exactly as long as the
// block count asks, so that any write past it is caught.
#include <zelvo/mtd/nand_bbt.h>

namespace {

using namespace zelvo;

u32 reported;

void count(void*, u32, u8) { ++reported; }

// Input: bits, reserved code, block count (2 bytes), first block, pattern
// options (4 bytes), pattern offset, pattern length, page length (2 bytes),
// then the bytes of the table page.
int run(const u8* data, size_t size) {
  if (size < 13) return 0;
  u32 bits = data[0];
  int reserved = data[1];
  u32 num = static_cast<u32>(data[2]) | static_cast<u32>(data[3]) << 8;
  u32 first = data[4];
  u32 options = static_cast<u32>(data[5]) | static_cast<u32>(data[6]) << 8 | static_cast<u32>(data[7]) << 16 |
                static_cast<u32>(data[8]) << 24;
  int offs = data[9] % 64;
  int len = data[10] % 8;
  u32 paglen = static_cast<u32>(data[11]) | static_cast<u32>(data[12]) << 8;
  const u8* table = data + 13;
  u32 table_len = static_cast<u32>(size - 13);

  u32 bbt_len = (first + num + 3) / 4;
  u8* bbt = new u8[bbt_len ? bbt_len : 1]();
  u32 decoded = bbt_decode(table, table_len, bits, num, first, reserved, bbt, bbt_len, count, nullptr);
  if (decoded > num) __builtin_trap();
  delete[] bbt;

  const u8 pattern[8] = {'B', 'b', 't', '0', 0xff, 0xff, 0xff, 0xff};
  bbt_descr td = {};
  td.options = options;
  td.offs = offs;
  td.len = len;
  td.pattern = pattern;
  if (paglen <= table_len) check_pattern(table, static_cast<int>(table_len), static_cast<int>(paglen), &td);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return run(data, size); }
