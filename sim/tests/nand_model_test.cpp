#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>

#include "board_config.h"
#include "devices/nand_controller.h"
#include "devices/nand_ecc_engine.h"

namespace sim {
namespace {

TEST(NandEcc, BchCorrectsUpToItsStrengthAndRefusesMore) {
  std::mt19937 rng(7);
  for (int t : {1, 4, 8, 12}) {
    BchCode code(t);
    EXPECT_EQ(code.ecc_bytes(), nand_ecc_bytes(t));
    std::vector<uint8_t> msg(521), ecc(code.ecc_bytes());
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    code.encode(msg.data(), 521, ecc.data());
    for (int flips : {0, 1, t, t + 1}) {
      std::vector<uint8_t> m = msg, e = ecc;
      for (int i = 0; i < flips; ++i) {
        uint32_t bit = static_cast<uint32_t>(i) * 997 % (521 * 8 + 13 * static_cast<uint32_t>(t));
        if (bit < 521 * 8) m[bit / 8] ^= static_cast<uint8_t>(0x80 >> bit % 8);
        else e[(bit - 521 * 8) / 8] ^= static_cast<uint8_t>(0x80 >> (bit - 521 * 8) % 8);
      }
      EccVerdict v = code.correct(m.data(), 521, e.data());
      if (flips <= t) {
        EXPECT_EQ(v.flips, flips) << "t=" << t;
        EXPECT_EQ(m, msg) << "t=" << t << " flips=" << flips;
      } else if (t > 1) {  // a distance-3 code miscorrects two flips as often as not
        EXPECT_EQ(v.kind, EccVerdict::kUncorrectable) << "t=" << t;
      }
    }
  }
}

TEST(NandEcc, HammingCorrectsOneBitAndDetectsTwo) {
  uint8_t data[512], ecc[3];
  for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i * 7);
  nand_hamming_calculate(data, ecc);
  uint8_t copy[512];
  std::memcpy(copy, data, 512);
  copy[301] ^= 0x10;
  EXPECT_EQ(nand_hamming_correct(copy, ecc).kind, EccVerdict::kCorrected);
  EXPECT_EQ(std::memcmp(copy, data, 512), 0);
  copy[3] ^= 1;
  copy[400] ^= 2;
  EXPECT_EQ(nand_hamming_correct(copy, ecc).kind, EccVerdict::kUncorrectable);
  uint8_t ones[512];
  std::memset(ones, 0xff, 512);
  nand_hamming_calculate(ones, ecc);
  EXPECT_EQ(ecc[0] | ecc[1] | ecc[2], 0);  // every parity covers an even number of ones
}

// The controller driven through its registers, as the driver drives it.
class NandModel : public ::testing::Test {
 protected:
  void make(const std::string& words) {
    NandConfig c;
    ASSERT_TRUE(c.set_all(words));
    nand = std::make_unique<NandController>(c, host);
  }
  uint32_t rd(uint32_t off) { return nand->read(off, 4); }
  void wr(uint32_t off, uint32_t v) { nand->write(off, 4, v); }
  void command(uint8_t code, uint64_t offset) {
    wr(NandController::kExtAddress, static_cast<uint32_t>(offset >> 32));
    wr(NandController::kAddress, static_cast<uint32_t>(offset));
    wr(NandController::kCommand, static_cast<uint32_t>(code) << 24);
  }
  void program(uint64_t offset, const uint8_t* data, const uint8_t spare[16]) {
    for (int i = 0; i < 128; ++i) {
      uint32_t w;
      std::memcpy(&w, data + 4 * i, 4);
      wr(NandController::kCache + 4 * static_cast<uint32_t>(i), w);
    }
    for (int w = 0; w < 4; ++w)
      wr(NandController::kSpareWrite + 4 * static_cast<uint32_t>(w),
         static_cast<uint32_t>(spare[4 * w]) << 24 | spare[4 * w + 1] << 16 | spare[4 * w + 2] << 8 | spare[4 * w + 3]);
    command(0x04, offset);
  }
  // Reads a sector; returns the host interface's verdict bits.
  uint32_t read_sector(uint64_t offset, uint8_t* data, uint8_t* spare = nullptr) {
    host.write(0x08, 4, 0x0C000000);
    command(0x01, offset);
    for (int i = 0; i < 128; ++i) {
      uint32_t w = rd(NandController::kCache + 4 * static_cast<uint32_t>(i));
      std::memcpy(data + 4 * i, &w, 4);
    }
    if (spare)
      for (int k = 0; k < 16; ++k) spare[k] = static_cast<uint8_t>(rd(NandController::kSpareRead + 4 * (k / 4)) >> (24 - 8 * (k % 4)));
    return host.read(0, 4);
  }

  NandHostInterface host;
  std::unique_ptr<NandController> nand;
};

TEST_F(NandModel, FirmwareLeavesGeometryAndStrapInTheRegisters) {
  make("");
  EXPECT_EQ(rd(NandController::kChipConfig) >> 20 & 3, 1u);     // 2 KB pages
  EXPECT_EQ(rd(NandController::kChipConfig) >> 28 & 7, 1u);     // 128 KB blocks
  EXPECT_EQ(rd(NandController::kChipConfig) >> 24 & 15, 8u);    // 4 MB << 8 = 1 GB
  EXPECT_EQ(rd(NandController::kAcc) >> 16 & 15, 4u);       // BCH-4
  EXPECT_EQ(rd(NandController::kAcc) & 0x3f, 16u);
  command(0x07, 0);
  EXPECT_EQ(rd(NandController::kFlashId), 0xECD35195u);
  EXPECT_EQ(rd(NandController::kFlashIdExt), 0x58000000u);
}

TEST_F(NandModel, SectorsRoundTripAndFlipsAreCorrectedAtTheThreshold) {
  make("flip=64:10:1,64:20:2,64:30:3,64:2049:0:@2");
  wr(NandController::kCorrThreshold, 3);
  uint8_t data[512], back[512], spare[16] = {0xff, 'A', 'B', 'C'}, spare_back[16];
  for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i);
  program(64 * 2048, data, spare);
  EXPECT_EQ(rd(NandController::kStatus) & 0xC0000001u, 0xC0000000u);
  // Three sticky flips reach the threshold; the read-disturb flip in the
  // spare's free bytes comes on the second read and makes four.
  EXPECT_EQ(read_sector(64 * 2048, back, spare_back), NandHostInterface::kCorrected);
  EXPECT_EQ(std::memcmp(back, data, 512), 0);
  EXPECT_EQ(std::memcmp(spare_back, spare, 4), 0);
  host.write(0x08, 4, 0xffffffff);
  EXPECT_EQ(read_sector(64 * 2048, back, spare_back), NandHostInterface::kCorrected);
  EXPECT_EQ(spare_back[1], 'A');
}

TEST_F(NandModel, TooManyFlipsAndErasedPagesAreUncorrectable) {
  make("flip=0:1:1,0:2:1,0:3:1,0:4:1,0:5:1");
  uint8_t data[512], back[512], spare[16];
  std::memset(data, 0x5a, 512);
  std::memset(spare, 0xff, 16);
  program(0, data, spare);
  EXPECT_EQ(read_sector(0, back), NandHostInterface::kUncorrectable);
  host.write(0x08, 4, 0xffffffff);
  // An erased sector does not carry the code of its 0xFF bytes.
  uint8_t erased_spare[16];
  EXPECT_EQ(read_sector(4096, back, erased_spare), NandHostInterface::kUncorrectable);
  EXPECT_EQ(back[0], 0xff);
  EXPECT_EQ(erased_spare[15], 0xff);
}

TEST_F(NandModel, ChipSelectXorRemovesTheBusBase) {
  make("id=EC,F1,00,95,40 size_mb=128");
  uint8_t data[512], back[512], spare[16];
  std::memset(data, 0x33, 512);
  std::memset(spare, 0xff, 16);
  program(0x18000000u + 2048, data, spare);  // bus base 0x20000000 - 128 MB
  wr(NandController::kCsXor, 0);
  read_sector(2048, back);
  EXPECT_EQ(back[0], 0x33);
}

TEST_F(NandModel, FailuresEraseAndThePowerCut) {
  char path[] = "/tmp/nand-model-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  make(std::string("image=") + path + " program_fail=1 erase_fail=2 power_cut=3 bad_blocks=5");
  int cuts = 0;
  nand->array().on_power_cut([&] { ++cuts; });
  uint8_t data[512], back[512], spare[16];
  std::memset(data, 0, 512);
  std::memset(spare, 0xff, 16);
  program(128 * 1024, data, spare);
  EXPECT_EQ(rd(NandController::kStatus) & 1, 1u);  // block 1 fails programs
  command(0x08, 2 * 128 * 1024);
  EXPECT_EQ(rd(NandController::kStatus) & 1, 1u);
  program(3 * 128 * 1024, data, spare);  // the third operation: half done
  EXPECT_EQ(cuts, 1);
  host.write(0x08, 4, 0xffffffff);
  read_sector(3 * 128 * 1024, back);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[511], 0xff);
  program(4 * 128 * 1024, data, spare);  // dropped while the power is off
  read_sector(4 * 128 * 1024, back);
  EXPECT_EQ(back[0], 0xff);
  // Factory-bad marker in pages 0 and 1 of block 5.
  command(0x02, 5 * 128 * 1024 + 2048);
  EXPECT_EQ(rd(NandController::kSpareRead) >> 24, 0u);
  nand->array().power_on();
  command(0x08, 3 * 128 * 1024);
  read_sector(3 * 128 * 1024, back);
  EXPECT_EQ(back[0], 0xff);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_LT(st.st_blocks * 512, 64 * 1024);  // erased blocks take no space
  unlink(path);
}

TEST_F(NandModel, StalledReadsNeverBecomeReady) {
  make("stall_reads=1");
  command(0x01, 0);
  EXPECT_EQ(rd(NandController::kStatus) & NandController::kControllerReady, 0u);
  command(0x01, 0);
  EXPECT_NE(rd(NandController::kStatus) & NandController::kDataValid, 0u);
}

TEST(NandBoardFiles, NandSectionsDescribeTheChip) {
  BoardConfig c;
  std::string error;
  ASSERT_TRUE(BoardConfig::load(SIM_BOARDS_DIR "/nand-128mb.board", c, error)) << error;
  EXPECT_EQ(c.nand.id, (std::vector<uint8_t>{0xEC, 0xF1, 0x00, 0x95, 0x40}));
  EXPECT_EQ(c.nand.size_mb, 128u);
  EXPECT_EQ(c.nand.bad_blocks, (std::vector<uint32_t>{10, 500}));
  ASSERT_TRUE(BoardConfig::load(SIM_BOARDS_DIR "/nand-hamming.board", c, error)) << error;
  EXPECT_EQ(c.nand.ecc_level, NandConfig::kHamming);
  for (const char* bad : {"ecc = bch13", "id = EC", "flip = 1:2:9", "page_size = 1000", "colour = red"})
    EXPECT_FALSE(BoardConfig::parse(std::string("[nand]\n") + bad + "\n", c, error)) << bad;
}

}  // namespace
}  // namespace sim
