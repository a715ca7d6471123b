// The on-flash bad-block-table format shared by the NAND core and the SoC
// NAND driver: the marker pattern check and the decoding of table bytes.
#include <zelvo/mtd/nand_bbt.h>

namespace zelvo {

int check_pattern(const u8* buf, int len, int paglen, const bbt_descr* td) {
  if (td->len < 0 || td->offs < 0 || paglen < 0) return -1;
  if (td->options & NAND_BBT_NO_OOB) {
    if (td->len > len) return -1;
    for (int i = 0; i < td->len; ++i)
      if (buf[i] != td->pattern[i]) return -1;
    return 0;
  }
  int end = paglen + td->offs;
  if (end + td->len > len) return -1;
  if (td->options & NAND_BBT_SCANEMPTY)
    for (int i = 0; i < end; ++i)
      if (buf[i] != 0xff) return -1;
  for (int i = 0; i < td->len; ++i)
    if (buf[end + i] != td->pattern[i]) return -1;
  if (td->options & NAND_BBT_SCANEMPTY)
    for (int i = end + td->len; i < len; ++i)
      if (buf[i] != 0xff) return -1;
  return 0;
}

u32 bbt_decode(const u8* table, u32 table_len, u32 bits, u32 num, u32 first, int reserved_code, u8* bbt, u32 bbt_len,
               bbt_report_fn report, void* ctx) {
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return 0;
  u32 mask = (1u << bits) - 1;
  u32 per_byte = 8 / bits;
  u32 i = 0;
  for (; i < num; ++i) {
    u32 byte = i / per_byte;
    u32 block = first + i;
    if (byte >= table_len || block < first || block / 4 >= bbt_len) break;
    u32 code = table[byte] >> ((i % per_byte) * bits) & mask;
    if (code == mask) continue;
    u8 memory = code == 0 ? BBT_BLOCK_FACTORY_BAD : BBT_BLOCK_WORN;
    if (reserved_code && code == (static_cast<u32>(reserved_code) & mask)) memory = BBT_BLOCK_RESERVED;
    bbt_or(bbt, block, memory);
    if (report) report(ctx, block, memory);
  }
  return i;
}

}  // namespace zelvo
