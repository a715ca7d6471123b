#include "devices/chip_registers.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// How the kernel reads the identification word.
uint32_t decoded_id(uint32_t word) { return (word >> 28) ? word >> 16 : (word >> 8) & 0xffff; }

// How the kernel sizes DRAM from the strap word.
uint32_t decoded_dram_mb(uint32_t straps) {
  static constexpr uint32_t kCount[] = {4, 2, 1, 0, 2, 1, 0, 0};
  static constexpr uint32_t kSize[] = {32, 64, 128, 256};
  return kCount[straps >> 13 & 7] * kSize[straps >> 21 & 3];
}

TEST(SocChip, IdentificationWordDecodesToTheConfiguredIdAndRevision) {
  struct Case {
    uint32_t id, rev, word;
  } cases[] = {
      {0x7405, 0x10, 0x74050010},  // top nibble set: id in bits 31-16
      {0x7406, 0x00, 0x74060000},
      {0x0405, 0x21, 0x00040521},  // top nibble clear: id in bits 23-8
      {0x0075, 0xff, 0x000075ff},
  };
  for (const Case& c : cases) {
    ChipRegisters chip({c.id, c.rev, 0, 0}, nullptr);
    uint32_t word = chip.read(ChipRegisters::kChipId, 4);
    EXPECT_EQ(word, c.word) << std::hex << c.id;
    EXPECT_EQ(decoded_id(word), c.id);
    EXPECT_EQ(word & 0xff, c.rev);
  }
}

TEST(SocChip, StrapsDescribeTheDramSizeOrNone) {
  for (uint32_t mb : {32u, 64u, 128u, 256u, 512u, 1024u}) EXPECT_EQ(decoded_dram_mb(ChipRegisters::straps_for(mb)), mb) << mb;
  for (uint32_t mb : {16u, 48u, 96u, 2048u}) EXPECT_EQ(decoded_dram_mb(ChipRegisters::straps_for(mb)), 0u) << mb;
}

TEST(SocChip, IdentificationWordsAreReadOnly) {
  ChipRegisters chip({0x7405, 0x10, 0x400000, 0x4003}, nullptr);
  for (uint32_t reg : {ChipRegisters::kChipId, ChipRegisters::kStraps, ChipRegisters::kProductOptions})
    chip.write(reg, 4, 0xdeadbeef);
  EXPECT_EQ(chip.read(ChipRegisters::kChipId, 4), 0x74050010u);
  EXPECT_EQ(chip.read(ChipRegisters::kStraps, 4), 0x400000u);
  EXPECT_EQ(chip.read(ChipRegisters::kProductOptions, 4), 0x4003u);
  EXPECT_EQ(chip.undecoded().total(), 3u);
}

TEST(SocChip, RestartNeedsTheEnableBitThenTheResetBit) {
  int restarts = 0;
  ChipRegisters chip({0x7405, 0x10, 0, 0}, [&] { ++restarts; });

  chip.write(ChipRegisters::kSoftReset, 4, 0x80000000);  // not armed yet
  chip.write(ChipRegisters::kResetEnable, 4, 0x4);       // another bit than 3
  chip.write(ChipRegisters::kSoftReset, 4, 0x80000000);
  EXPECT_EQ(restarts, 0);

  chip.write(ChipRegisters::kResetEnable, 4, chip.read(ChipRegisters::kResetEnable, 4) | 0x8);
  EXPECT_EQ(chip.read(ChipRegisters::kResetEnable, 4), 0xcu);
  chip.write(ChipRegisters::kSoftReset, 4, 0x7fffffff);  // armed, but bit 31 clear
  EXPECT_EQ(restarts, 0);
  chip.write(ChipRegisters::kSoftReset, 4, 0x80000000);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(chip.restarted());
}

TEST(SocChip, BadAccessesAreRecordedAndChangeNothing) {
  int restarts = 0;
  ChipRegisters chip({0x7405, 0x10, 0, 0}, [&] { ++restarts; });
  chip.write(ChipRegisters::kResetEnable, 1, 0x8);   // byte write
  chip.write(ChipRegisters::kSoftReset + 2, 2, 0x8000);  // half-word into the reset word
  EXPECT_EQ(chip.read(ChipRegisters::kChipId, 2), 0u);
  EXPECT_EQ(chip.read(ChipRegisters::kChipId + 1, 4), 0u);  // misaligned
  EXPECT_EQ(chip.read(0x30, 4), 0u);                         // no register there
  EXPECT_EQ(chip.read(ChipRegisters::kResetEnable, 4), 0u);
  EXPECT_EQ(restarts, 0);
  ASSERT_EQ(chip.undecoded().total(), 5u);
  EXPECT_EQ(chip.undecoded().entries()[0], (RegisterAccess{0x10404008, 1, true, 0x8}));
  EXPECT_EQ(chip.undecoded().entries()[4], (RegisterAccess{0x10404030, 4, false, 0}));
}

}  // namespace
}  // namespace sim
