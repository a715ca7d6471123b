// The drive's volatile write cache against a plain model of it: whatever
// mix of cached and forced-unit-access writes, of overlapping runs, the
// drive reads back the newest data, holds as many sectors as were cached
// and not overwritten since, and its medium changes only on FUA and flush.
#include "devices/sata_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kSectors = 64;
constexpr uint32_t kSector = SataDrive::kSector;

struct Model {
  std::vector<uint8_t> newest = std::vector<uint8_t>(kSectors, 0), medium = std::vector<uint8_t>(kSectors, 0);
  std::vector<bool> cached = std::vector<bool>(kSectors, false);
  size_t nr_cached() const {
    size_t n = 0;
    for (bool c : cached) n += c;
    return n;
  }
};

void expect_same(SataDrive& d, const Model& m, int step) {
  std::vector<uint8_t> all(kSectors * kSector);
  d.read_sectors(0, kSectors, all.data());
  for (uint32_t s = 0; s < kSectors; ++s) {
    EXPECT_EQ(all[s * kSector], m.newest[s]) << "step " << step << " sector " << s;
    EXPECT_EQ(all[s * kSector + kSector - 1], m.newest[s]) << "step " << step << " sector " << s;
    uint8_t medium[kSector];
    d.read_medium(s, medium);
    EXPECT_EQ(medium[0], m.medium[s]) << "step " << step << " sector " << s;
  }
  EXPECT_EQ(d.cached(), m.nr_cached()) << "step " << step;
}

TEST(SataDrive, WriteCacheKeepsTheNewestDataOfOverlappingRuns) {
  SataDriveConfig config;
  config.sectors = kSectors;
  SataDrive d;
  std::string error;
  ASSERT_TRUE(d.open(config, error)) << error;
  Model m;
  std::mt19937 rng(7);
  for (int step = 0; step < 400; ++step) {
    uint32_t op = rng() % 10;
    if (op == 0) {
      d.flush();
      m.medium = m.newest;
      m.cached.assign(kSectors, false);
    } else if (op == 1) {
      d.drop_cache();
      m.newest = m.medium;
      m.cached.assign(kSectors, false);
    } else {
      uint32_t lba = rng() % kSectors, count = 1 + rng() % 12;
      bool fua = op == 2;
      uint8_t fill = static_cast<uint8_t>(1 + step % 250);
      std::vector<uint8_t> data(size_t(count) * kSector, fill);
      d.write_sectors(lba, count, data.data(), fua);
      for (uint32_t s = lba; s < lba + count && s < kSectors; ++s) {
        m.newest[s] = fill;
        m.cached[s] = !fua;
        if (fua) m.medium[s] = fill;
      }
    }
    expect_same(d, m, step);
    if (HasFailure()) return;
  }
  // Single sectors go the same way as runs.
  uint8_t one[kSector];
  std::fill(one, one + kSector, 0xEE);
  d.write_sector(5, one, false);
  uint8_t back[kSector];
  d.read_sector(5, back);
  EXPECT_EQ(back[100], 0xEE);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// The board's sector layout keys: what combinations a drive takes, and the
// IDENTIFY words that describe them (106, 117-118, 209).
TEST(SataDrive, SectorLayoutKeysReachIdentify) {
  struct Case {
    const char* logical;
    const char* physical;
    const char* align;
    bool valid;
    uint16_t w106, w117, w209;
  };
  const Case cases[] = {
      {"512", "512", "0", true, 0, 0, 0},
      {"512", "4096", "1", true, 0x6003, 0, 0x4001},
      {"4096", "4096", "0", true, 0x5000, 2048, 0},
      {"4096", "512", "0", false, 0, 0, 0},   // physical smaller than logical
      {"512", "512", "1", false, 0, 0, 0},    // no room for an offset
  };
  for (const Case& c : cases) {
    SataDriveConfig config;
    config.sectors = 16;
    ASSERT_TRUE(config.set("logical_sector", c.logical));
    ASSERT_TRUE(config.set("physical_sector", c.physical));
    ASSERT_TRUE(config.set("align_offset", c.align));
    EXPECT_EQ(config.valid(), c.valid) << c.logical << "/" << c.physical << "+" << c.align;
    if (!c.valid) continue;
    SataDrive d;
    std::string error;
    ASSERT_TRUE(d.open(config, error)) << error;
    uint8_t id[SataDrive::kSector];
    d.identify(id);
    auto word = [&](int w) { return static_cast<uint16_t>(id[2 * w] | id[2 * w + 1] << 8); };
    EXPECT_EQ(word(106), c.w106) << c.logical << "/" << c.physical;
    EXPECT_EQ(word(117), c.w117);
    EXPECT_EQ(word(118), 0);
    EXPECT_EQ(word(209), c.w209);
  }
  SataDriveConfig config;
  EXPECT_FALSE(config.set("logical_sector", "1024"));
  EXPECT_FALSE(config.set("physical_sector", "2048"));
  EXPECT_FALSE(config.set("align_offset", "8"));
}

// A queueing drive says so in IDENTIFY: its depth less one in word 75 and
// the NCQ bit of word 76; depths above 32 are refused.
TEST(SataDrive, QueueDepthReachesIdentify) {
  struct Case {
    const char* depth;
    bool accepted;
    uint16_t w75, w76_ncq;
  };
  const Case cases[] = {
      {"0", true, 0, 0},
      {"1", true, 0, 0x100},
      {"32", true, 31, 0x100},
      {"33", false, 0, 0},
  };
  for (const Case& c : cases) {
    SataDriveConfig config;
    config.sectors = 16;
    EXPECT_EQ(config.set("ncq_depth", c.depth), c.accepted) << c.depth;
    if (!c.accepted) continue;
    SataDrive d;
    std::string error;
    ASSERT_TRUE(d.open(config, error)) << error;
    uint8_t id[SataDrive::kSector];
    d.identify(id);
    auto word = [&](int w) { return static_cast<uint16_t>(id[2 * w] | id[2 * w + 1] << 8); };
    EXPECT_EQ(word(75), c.w75) << c.depth;
    EXPECT_EQ(word(76) & 0x100, c.w76_ncq) << c.depth;
  }
}

}  // namespace
}  // namespace sim
