#include "srvtnand_chips.h"

namespace zelvo {

namespace {

constexpr u32 V20 = 0x20000, V21 = 0x20100, V30 = 0x30000, V50 = 0x50000;
constexpr u32 O = 0x20000, HYNIX_O = 0x120000;

}  // namespace

srvtnand_chip_row srvtnand_chips[SRVTNAND_NUM_CHIPS] = {
    {{0xEC, 0xF1}, "Samsung K9F1G08U0A", 0, 0, 0, O, 0, 0x4232222D, 0x00000D94, 8, 0},
    {{0x20, 0x76}, "ST ST_NAND512W3A", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x20, 0x75}, "ST ST_NAND256W3A", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0xAD, 0xF1}, "Hynix HY27UF081G2A", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0xEC, 0xDA}, "Samsung K9F2G08U0A", 0, 0, 0, O, 0, 0, 0, 4, V21},
    {{0xEC, 0xD3}, "Samsung K9F8G08U0M", 0, 0, 0, O, 0x7, 0, 0, 4, V21},
    {{0xAD, 0xDA}, "Hynix HY27UF082G2A", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0xAD, 0xDC}, "Hynix HY27U4G8F2D", 0, 0, 0, O, 0x10007, 0, 0, 4, 0},
    {{0x01, 0x76}, "SPANSION S30ML512P_08", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0x56}, "SPANSION S30ML512P_16", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0x75}, "SPANSION S30ML256P_08", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0x55}, "SPANSION S30ML256P_16", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0x73}, "SPANSION S30ML128P_08", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0x53}, "SPANSION S30ML128P_16", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0xF1}, "SPANSION_S30ML01GP_08", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0xC1}, "SPANSION_S30ML01GP_16", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0xDA}, "SPANSION_S30ML02GP_08", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0xCA}, "SPANSION_S30ML02GP_16", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0xDC}, "SPANSION_S30ML04GP_08", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x01, 0xCC}, "SPANSION_S30ML04GP_16", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x20, 0x73}, "ST NAND128W3A", 0, 0, 0, O, 0, 0, 0, 8, 0},
    {{0x20, 0xF1}, "ST NAND01GW3B2B", 0, 0, 1024, O, 0, 0, 0, 4, V20},
    {{0x20, 0xDA}, "ST NAND02GW3B2C", 0, 0, 2048, O, 0, 0, 0, 4, V20},
    {{0x20, 0xDC}, "ST NAND04GW3B2B", 0, 0, 0, O, 0, 0, 0, 4, V20},
    {{0x20, 0xD3}, "ST NAND08GW3B2A", 0, 0, 0, O, 0, 0, 0, 4, V20},
    {{0xEC, 0xD7, 0x55, 0xB6, 0x78}, "Samsung K9LBG08U0M", 0, 0, 0, O, 0x7, 0, 0, 1, V30},
    {{0xEC, 0xD7, 0xD5, 0x29, 0x38}, "Samsung K9LBG08UD", 0, 0, 8192, O, 0x39, 0, 0, 1, V30},
    {{0xEC, 0xD7, 0xC5, 0x72, 0x54}, "Samsung K9LBG08UD", 0, 0, 4096, O, 0x39, 0, 0, 1, V50},
    {{0xEC, 0xD5, 0x94, 0x29, 0x34}, "Samsung K9GAG08U0D", 0, 0, 4096, O, 0x39, 0, 0, 1, V30},
    {{0xEC, 0xD5, 0x84, 0x72, 0x50}, "Samsung K9GAG08U0E", 0, 0, 2048, O, 0x39, 0, 0, 1, V50},
    {{0xAD, 0xD3}, "HYNIX_HY27UT088G2A", 0, 0, 0, HYNIX_O, 0x7, 0, 0, 1, V30},
    {{0xAD, 0xD5}, "HYNIX_HY27UAG8T2M", 0, 0, 0, HYNIX_O, 0x7, 0, 0, 1, V30},
    {{0x98, 0xD1}, "TOSHIBA TC58NVG0S3ETA00", 1, 0, 1024, O, 0x7, 0, 0, 4, V20},
    {{0x98, 0xDA}, "TOSHIBA TC58NVG1S3ETAI5", 1, 0, 2048, O, 0x7, 0, 0, 4, V20},
    {{0x98, 0xD3}, "TOSHIBA TC58NVG3S0ETA00", 4, 0, 4096, O, 0x7, 0, 0, 4, V30},
    {{0x2C, 0xF1}, "MICRON MT29F1G08ABA", 0, 0, 0, O, 0xA0000, 0, 0, 4, V30},
    {{0x2C, 0xDA}, "MICRON MT29F2G08ABA", 0, 0, 0, O, 0xA0000, 0, 0, 4, V30},
    {{0x2C, 0xDC}, "MICRON MT29F4G08ABA", 0, 0, 0, O, 0x7, 0, 0, 4, V30},
    {{0x2C, 0x38}, "MICRON MT29F8G08ABA", 0, 0, 0, O, 0x40000, 0, 0, 4, V30},
    {{0x00, 0x00}, "UNSUPPORTED NAND CHIP", 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

namespace {

bool extended_equal(const srvtnand_chip_row& r, const u8 id[5]) {
  return r.chipId[2] == id[2] && r.chipId[3] == id[3] && r.chipId[4] == id[4];
}

}  // namespace

int srvtnand_find_chip(u32 dev_id, u8 fifth, bool* matched) {
  const u8 id[5] = {static_cast<u8>(dev_id >> 24), static_cast<u8>(dev_id >> 16), static_cast<u8>(dev_id >> 8),
                    static_cast<u8>(dev_id), fifth};
  const int last = SRVTNAND_NUM_CHIPS - 1;
  for (int i = 0; i < last; ++i) {
    const srvtnand_chip_row& r = srvtnand_chips[i];
    if (r.chipId[0] != id[0] || r.chipId[1] != id[1]) continue;
    if (!r.chipId[2] && !r.chipId[3] && !r.chipId[4]) {
      *matched = true;
      return i;
    }
    // Rows told apart by their extended bytes: a run of equal maker and
    // device bytes is tried pairwise from its first row.
    const srvtnand_chip_row& next = srvtnand_chips[i + 1];
    if (next.chipId[0] != id[0] || next.chipId[1] != id[1]) continue;
    if (extended_equal(r, id)) {
      *matched = i != last;
      return i;
    }
    if (extended_equal(next, id)) {
      *matched = i + 1 != last;
      return i + 1;
    }
  }
  *matched = false;
  return last;
}

}  // namespace zelvo
