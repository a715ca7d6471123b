// Software Hamming ECC. Over a step of N bytes, the row parities rp(2k) and
// rp(2k+1) cover the bytes whose address bit k is 0 and 1; the column
// parities cp0..cp5 cover bit groups of every byte. Each parity is stored
// inverted, so erased data (all ones) gives FF FF FF.
//
// The data is taken as 32-bit words: the XOR of all words gives, lane by
// lane, the parities of the bytes by their two low address bits and the
// column parities; the XOR of the indexes of the words of odd parity gives
// the parities by the higher address bits.
#include <zelvo/mtd/nand_ecc.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

struct ecc_tables {
  u8 invparity[256];   // 1 when the byte has an even number of one bits
  u8 bitsperbyte[256];
  u8 addressbits[256];  // bits 1, 3, 5 and 7 packed into bits 0..3
};

constexpr ecc_tables make_tables() {
  ecc_tables t{};
  for (int i = 0; i < 256; ++i) {
    int ones = 0;
    for (int b = 0; b < 8; ++b) ones += (i >> b) & 1;
    t.bitsperbyte[i] = static_cast<u8>(ones);
    t.invparity[i] = static_cast<u8>((ones & 1) ? 0 : 1);
    t.addressbits[i] =
        static_cast<u8>(((i >> 1) & 1) | (((i >> 3) & 1) << 1) | (((i >> 5) & 1) << 2) | (((i >> 7) & 1) << 3));
  }
  return t;
}

constexpr ecc_tables tables = make_tables();

u8 fold_to_byte(u32 w) {
  w ^= w >> 16;
  w ^= w >> 8;
  return static_cast<u8>(w);
}

u32 load_le32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// 1 when the bits of v selected by mask hold an odd number of ones.
u32 parity_of(u32 v, u32 mask) { return tables.invparity[fold_to_byte(v & mask)] ^ 1u; }

}  // namespace

int __nand_calculate_ecc(const u8* data, u32 step_size, u8* ecc_code) {
  const u32 words = step_size / 4;
  u32 all = 0;       // XOR of every word: lane j holds the XOR of the bytes at j mod 4
  u32 odd_words = 0;  // XOR of the indexes of the words of odd parity
  for (u32 i = 0; i < words; ++i) {
    u32 w = load_le32(data + 4 * i);
    all ^= w;
    if (!tables.invparity[fold_to_byte(w)]) odd_words ^= i;
  }
  const u32 total = parity_of(all, 0xffffffffu);
  // Row parities: rp[2k + 1] covers address bit k set, rp[2k] the rest.
  u32 rp[18] = {};
  rp[1] = parity_of(all, 0xff00ff00u);  // lanes 1 and 3
  rp[0] = rp[1] ^ total;
  rp[3] = parity_of(all, 0xffff0000u);  // lanes 2 and 3
  rp[2] = rp[3] ^ total;
  const u32 address_bits = step_size == 512 ? 9 : 8;
  for (u32 k = 2; k < address_bits; ++k) {
    rp[2 * k + 1] = (odd_words >> (k - 2)) & 1;
    rp[2 * k] = rp[2 * k + 1] ^ total;
  }
  const u8 col = fold_to_byte(all);
  const u32 cp[6] = {parity_of(col, 0x55), parity_of(col, 0xaa), parity_of(col, 0x33),
                     parity_of(col, 0xcc), parity_of(col, 0x0f), parity_of(col, 0xf0)};

  u32 b0 = 0, b1 = 0, b2 = 0;
  for (int i = 7; i >= 0; --i) {
    b0 = (b0 << 1) | rp[8 + i];
    b1 = (b1 << 1) | rp[i];
  }
  for (int i = 5; i >= 0; --i) b2 = (b2 << 1) | cp[i];
  b2 <<= 2;
  if (step_size == 512) b2 |= (rp[17] << 1) | rp[16];
  // Stored inverted; for 256-byte steps the two low bits of byte 2 stay 1.
  ecc_code[0] = static_cast<u8>(~b0);
  ecc_code[1] = static_cast<u8>(~b1);
  ecc_code[2] = static_cast<u8>(~b2 | (step_size == 512 ? 0 : 3));
  return 0;
}

int __nand_correct_data(u8* data, const u8* read_ecc, const u8* calc_ecc, u32 step_size) {
  const u8 d0 = read_ecc[1] ^ calc_ecc[1];
  const u8 d1 = read_ecc[0] ^ calc_ecc[0];
  const u8 d2 = read_ecc[2] ^ calc_ecc[2];
  if (!(d0 | d1 | d2)) return 0;

  // One flipped data bit flips exactly one parity of every pair.
  const bool pairs_ok = ((d0 ^ (d0 >> 1)) & 0x55) == 0x55 && ((d1 ^ (d1 >> 1)) & 0x55) == 0x55;
  const bool cols_ok = step_size == 512 ? ((d2 ^ (d2 >> 1)) & 0x55) == 0x55 : ((d2 ^ (d2 >> 1)) & 0x54) == 0x54;
  if (pairs_ok && cols_ok) {
    u32 byte_addr = tables.addressbits[d1] * 16u + tables.addressbits[d0];
    if (step_size == 512) byte_addr += tables.addressbits[d2 & 3] * 256u;
    u32 bit_addr = tables.addressbits[d2 >> 2];
    data[byte_addr] ^= static_cast<u8>(1u << bit_addr);
    return 1;
  }
  // A single flipped bit in the ECC bytes themselves.
  if (tables.bitsperbyte[d0] + tables.bitsperbyte[d1] + tables.bitsperbyte[d2] == 1) return 1;
  printk(KERN_ERR "%s: uncorrectable ECC error", "__nand_correct_data");
  return -1;
}

}  // namespace zelvo
