// Software Hamming ECC: the code word against a bit-by-bit reference, the
// erased and zero patterns, single-bit repair in data and in ECC bytes,
// and double flips detected.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mtd/nand_ecc.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// The code word computed parity by parity, inverted when stored.
void reference_ecc(const u8* data, u32 n, u8* out) {
  u32 rp[18] = {}, cp[6] = {};
  const u8 col_masks[6] = {0x55, 0xaa, 0x33, 0xcc, 0x0f, 0xf0};
  u32 address_bits = n == 512 ? 9 : 8;
  for (u32 a = 0; a < n; ++a) {
    u32 ones = static_cast<u32>(__builtin_popcount(data[a]));
    for (u32 k = 0; k < address_bits; ++k) rp[2 * k + ((a >> k) & 1)] ^= ones & 1;
    for (int c = 0; c < 6; ++c) cp[c] ^= static_cast<u32>(__builtin_popcount(data[a] & col_masks[c])) & 1;
  }
  u32 b0 = 0, b1 = 0, b2 = 0;
  for (int i = 7; i >= 0; --i) {
    b0 = (b0 << 1) | (rp[8 + i] ^ 1);
    b1 = (b1 << 1) | (rp[i] ^ 1);
  }
  for (int i = 5; i >= 0; --i) b2 = (b2 << 1) | (cp[i] ^ 1);
  b2 = (b2 << 2) | (n == 512 ? (((rp[17] ^ 1) << 1) | (rp[16] ^ 1)) : 3);
  out[0] = static_cast<u8>(b0);
  out[1] = static_cast<u8>(b1);
  out[2] = static_cast<u8>(b2);
}

void pseudo_random(u8* buf, u32 n, u32 seed) {
  for (u32 i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    buf[i] = static_cast<u8>(seed >> 16);
  }
}

KTEST(nand_ecc, code_word_matches_the_reference) {
  u8 data[512], ecc[3], ref[3];
  const u32 steps[] = {256, 512};
  const u8 fills[] = {0xff, 0x00};
  for (u32 step : steps) {
    for (u8 fill : fills) {
      memset(data, fill, sizeof data);
      __nand_calculate_ecc(data, step, ecc);
      KEXPECT(ecc[0] == 0xff && ecc[1] == 0xff && ecc[2] == 0xff);
    }
    for (u32 seed = 1; seed < 40; ++seed) {
      pseudo_random(data, step, seed);
      if (seed == 2) data[step - 1] ^= 0x80;  // a byte at the highest address
      KEXPECT_EQ(__nand_calculate_ecc(data, step, ecc), 0);
      reference_ecc(data, step, ref);
      KEXPECT(!memcmp(ecc, ref, 3));
    }
  }
}

KTEST(nand_ecc, single_flips_are_repaired_and_double_flips_detected) {
  u8 data[512], good[512], stored[3], calc[3];
  struct {
    u32 step, byte, bit;
  } flips[] = {{256, 200, 3}, {256, 0, 0}, {256, 255, 7}, {512, 300, 5}, {512, 511, 0}, {512, 256, 2}};
  for (const auto& f : flips) {
    pseudo_random(good, f.step, f.byte + 7);
    __nand_calculate_ecc(good, f.step, stored);
    memcpy(data, good, f.step);
    data[f.byte] ^= static_cast<u8>(1u << f.bit);
    __nand_calculate_ecc(data, f.step, calc);
    KEXPECT_EQ(__nand_correct_data(data, stored, calc, f.step), 1);
    KEXPECT(!memcmp(data, good, f.step));
  }

  pseudo_random(good, 256, 99);
  __nand_calculate_ecc(good, 256, stored);
  memcpy(data, good, 256);
  KEXPECT_EQ(__nand_correct_data(data, stored, stored, 256), 0);
  // One flipped bit in the stored ECC itself: reported as corrected, data untouched.
  memcpy(calc, stored, 3);
  calc[2] ^= 0x10;
  KEXPECT_EQ(__nand_correct_data(data, stored, calc, 256), 1);
  KEXPECT(!memcmp(data, good, 256));

  data[10] ^= 0x01;
  data[77] ^= 0x40;
  __nand_calculate_ecc(data, 256, calc);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(__nand_correct_data(data, stored, calc, 256), -1);
  printk(KERN_INFO "\n");  // the message has no line end of its own
  KEXPECT(strstr(ktest::log_since(mark), "__nand_correct_data: uncorrectable ECC error"));
  KEXPECT_EQ(data[10], static_cast<u8>(good[10] ^ 0x01));  // left as read
}

}  // namespace
}  // namespace zelvo
