// Bad-block-table descriptors shared by the NAND core and the SoC NAND
// driver: where a table or a factory marker lives and what it looks like.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr int NAND_MAX_CHIPS = 8;

struct bbt_descr {
  u32 options;
  int pages[NAND_MAX_CHIPS];
  int offs;      // pattern offset
  int veroffs;   // version offset
  u8 version[NAND_MAX_CHIPS];
  int len;       // pattern length
  int maxblocks;
  int reserved_block_code;
  const u8* pattern;
};

// Option bits (also the chip's bbt_options).
inline constexpr u32 NAND_BBT_NRBITS_MSK = 0xF;
inline constexpr u32 NAND_BBT_LASTBLOCK = 0x10;
inline constexpr u32 NAND_BBT_ABSPAGE = 0x20;
inline constexpr u32 NAND_BBT_PERCHIP = 0x80;
inline constexpr u32 NAND_BBT_VERSION = 0x100;
inline constexpr u32 NAND_BBT_CREATE = 0x200;
inline constexpr u32 NAND_BBT_CREATE_EMPTY = 0x400;
inline constexpr u32 NAND_BBT_SCANALLPAGES = 0x800;
inline constexpr u32 NAND_BBT_SCANEMPTY = 0x1000;
inline constexpr u32 NAND_BBT_WRITE = 0x2000;
inline constexpr u32 NAND_BBT_SAVECONTENT = 0x4000;
inline constexpr u32 NAND_BBT_SCAN2NDPAGE = 0x8000;
inline constexpr u32 NAND_BBT_SCANLASTPAGE = 0x10000;
inline constexpr u32 NAND_BBT_USE_FLASH = 0x20000;
inline constexpr u32 NAND_BBT_NO_OOB = 0x40000;
inline constexpr u32 NAND_BBT_NO_OOB_BBM = 0x80000;
inline constexpr u32 NAND_BBT_DYNAMICSTRUCT = 0x80000000u;

// In-memory codes, two bits per block.
inline constexpr u8 BBT_BLOCK_GOOD = 0, BBT_BLOCK_WORN = 1, BBT_BLOCK_RESERVED = 2, BBT_BLOCK_FACTORY_BAD = 3;

inline u8 bbt_get(const u8* bbt, u32 block) { return bbt[block >> 2] >> ((block & 3) * 2) & 3; }
inline void bbt_or(u8* bbt, u32 block, u8 code) { bbt[block >> 2] |= static_cast<u8>(code << ((block & 3) * 2)); }

// The 1 = bad, 0 = good answer for a code; reserved blocks are good only
// to the table code.
inline int bbt_code_is_bad(u8 code, int allowbbt) {
  if (code == BBT_BLOCK_GOOD) return 0;
  if (code == BBT_BLOCK_RESERVED) return allowbbt ? 0 : 1;
  return 1;
}

// Whether buf holds td's pattern: in the page data (no-OOB tables) or at
// the pattern offset of the spare bytes that follow paglen data bytes;
// with NAND_BBT_SCANEMPTY every other byte of the len-byte span must be 0xFF.
int check_pattern(const u8* buf, int len, int paglen, const bbt_descr* td);

// Decodes the on-flash table bytes of num blocks (bits bits per block) into
// the two-bit in-memory table (bbt_len bytes) from block first on, and
// tells report (when given) of each block that is not good with its new
// in-memory code. reserved_code 0 means reserved blocks are not stored.
// Bytes past table_len and blocks past the in-memory table are left alone;
// other widths than 1, 2, 4 and 8 decode nothing. Returns the blocks decoded.
using bbt_report_fn = void (*)(void* ctx, u32 block, u8 code);
u32 bbt_decode(const u8* table, u32 table_len, u32 bits, u32 num, u32 first, int reserved_code, u8* bbt, u32 bbt_len,
               bbt_report_fn report, void* ctx);

}  // namespace zelvo
