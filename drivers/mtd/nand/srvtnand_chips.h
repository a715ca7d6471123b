// The SoC NAND driver's table of known chips.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct srvtnand_chip_row {
  u8 chipId[8];
  const char* chipIdStr;
  u32 eccLevel;
  u32 sectorSize;
  u32 nbrBlocks;
  u32 options;
  u32 idOptions;
  u32 timing1, timing2;
  u32 nop;
  u32 ctrlVersion;
};

inline constexpr int SRVTNAND_NUM_CHIPS = 40;
extern srvtnand_chip_row srvtnand_chips[SRVTNAND_NUM_CHIPS];

// The row index a device ID word (and fifth byte) matches, or the last row.
int srvtnand_find_chip(u32 dev_id, u8 fifth, bool* matched);

}  // namespace zelvo
