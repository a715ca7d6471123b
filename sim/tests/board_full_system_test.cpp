// Full-system mode: a small image loaded as the firmware loads one, entered
// with the hand-off registers, and run entirely by the interpreter: the
// firmware's call entry, WAIT with the Count/Compare interrupt, thread 1's
// release through CP0 22 and bus errors for physical space nothing decodes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board.h"
#include "mips_asm.h"

namespace sim {
namespace {

using namespace mips;

constexpr uint32_t kLoad = 0x80000000;  // the image covers the vectors too
constexpr uint32_t kEntry = 0x80001000;
constexpr uint32_t kSeen = 0x80002000;   // words the image stores for the test
constexpr uint32_t kBlock = 0x80003000;  // the firmware call block
constexpr uint32_t kGeneralVector = 0x80000580;

// An image: code placed at addresses, in one loadable segment from kLoad.
struct Image {
  std::vector<uint32_t> words = std::vector<uint32_t>(0x4000 / 4, 0);
  void at(uint32_t address, const std::vector<uint32_t>& code) {
    uint32_t i = (address - kLoad) / 4;
    for (uint32_t w : code) words.at(i++) = w;
  }
  std::vector<uint8_t> elf() const {
    std::vector<uint8_t> f(52 + 32 + words.size() * 4, 0);
    auto put16 = [&](size_t o, uint16_t v) { std::memcpy(&f[o], &v, 2); };
    auto put32 = [&](size_t o, uint32_t v) { std::memcpy(&f[o], &v, 4); };
    std::memcpy(f.data(), "\x7f" "ELF\x01\x01\x01", 7);
    put16(16, 2);
    put16(18, 8);
    put32(20, 1);
    put32(24, kEntry);
    put32(28, 52);
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put32(52, 1);
    put32(56, 84);
    put32(60, kLoad);
    put32(64, kLoad);
    put32(68, uint32_t(words.size() * 4));
    put32(72, uint32_t(words.size() * 4));
    put32(76, 7);
    std::memcpy(&f[84], words.data(), words.size() * 4);
    return f;
  }
};

// The firmware's exit with the status in t1, through the call entry that
// the image got in a2 (kept in s2) with the handle (kept in s0).
std::vector<uint32_t> firmware_exit() {
  return {lui(t0, kBlock >> 16), ori(t0, t0, kBlock & 0xffff), ori(t2, zero, 1), sw(t2, 0, t0), sw(t1, 40, t0),
          or_(a0, s0, zero),     or_(a1, t0, zero),               jalr(ra, s2),      nop};
}

struct Outcome {
  int status;
  uint32_t seen[4];
  uint64_t cycles, instructions;
};

Outcome run_image(const Image& image, bool parallel = false) {
  Board::Options options;
  options.parallel = parallel;
  Board board(BoardConfig::standard(), options);
  uint32_t entry = 0;
  std::string error;
  EXPECT_TRUE(board.load_image(image.elf(), &entry, error)) << error;
  EXPECT_EQ(entry, kEntry);
  Outcome r{};
  r.status = board.run_image(entry);
  std::memcpy(r.seen, board.kseg_memory(kSeen, 16), 16);
  r.cycles = board.clock().cycles();
  r.instructions = board.interpreter(0).instructions();
  return r;
}

// Keeps the handle and the call entry, as the kernel's entry does.
constexpr uint32_t kKeepHandOff[] = {or_(s0, a0, zero), or_(s2, a2, zero), lui(s1, kSeen >> 16),
                                     ori(s1, s1, kSeen & 0xffff)};

TEST(BoardFullSystem, EntersTheImageWithTheHandOffAndServesTheFirmware) {
  Image image;
  image.at(kEntry, {kKeepHandOff[0], kKeepHandOff[1], kKeepHandOff[2], kKeepHandOff[3], sw(a0, 0, s1),
                    sw(a2, 4, s1), sw(a3, 8, s1), sw(sp, 12, s1), ori(t1, zero, 7)});
  image.at(kEntry + 36, firmware_exit());
  Outcome r = run_image(image);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.seen[0], Tlx::kHandle);
  EXPECT_EQ(r.seen[1], Tlx::kEntry);
  EXPECT_EQ(r.seen[2], BoardConfig::standard().seal);
  // The firmware's stack: in cached low RAM, above the image.
  EXPECT_GE(r.seen[3], 0x80100000u);
  EXPECT_LT(r.seen[3], 0x90000000u);
}

// Exceptions go to the general vector with BEV clear; its code exits with
// the exception code of Cause, so the run's status tells which one came.
Image with_exception_exit() {
  Image image;
  image.at(kGeneralVector, {mfc0(t1, kCp0Cause), srl(t1, t1, 2), andi(t1, t1, 0x1f)});
  image.at(kGeneralVector + 12, firmware_exit());
  return image;
}

TEST(BoardFullSystem, WaitIdlesUntilTheCompareInterrupt) {
  Image image = with_exception_exit();
  constexpr uint32_t kTicks = 5000000;  // counts, at half the CPU clock
  image.at(kEntry, {kKeepHandOff[0], kKeepHandOff[1], mfc0(t0, kCp0Count), lui(t1, kTicks >> 16),
                    ori(t1, t1, kTicks & 0xffff), addu(t0, t0, t1), mtc0(t0, kCp0Compare),
                    lui(t0, 0), ori(t0, t0, 0x8001), mtc0(t0, kCp0Status), wait, ori(t1, zero, 99)});
  image.at(kEntry + 48, firmware_exit());
  Outcome r = run_image(image);
  EXPECT_EQ(r.status, 0);  // the interrupt, not the code after WAIT
  EXPECT_GE(r.cycles, uint64_t{2} * kTicks);
  EXPECT_LT(r.instructions, 1000u);  // time moved on without instructions
}

TEST(BoardFullSystem, UnmappedPhysicalSpaceIsABusError) {
  Image image = with_exception_exit();
  image.at(kEntry, {kKeepHandOff[0], kKeepHandOff[1], mtc0(zero, kCp0Status), lui(t0, 0xBE00), lw(t1, 0, t0),
                    ori(t1, zero, 99)});
  image.at(kEntry + 24, firmware_exit());
  EXPECT_EQ(run_image(image).status, int(Exc::kDbe));
}

// Thread 1 starts at the reset vector in its reset state once CP0 22
// select 2 bit 0 is set; it reports its Status and CPU 0 exits.
TEST(BoardFullSystem, ReleasedThreadStartsAtTheResetVector) {
  Image image;
  image.at(kLoad, {lui(s1, kSeen >> 16), ori(s1, s1, kSeen & 0xffff), mfc0(t0, kCp0Status), sw(t0, 4, s1), ori(t0, zero, 1), sw(t0, 0, s1),
                   beq(zero, zero, -1), nop});
  image.at(kEntry, {kKeepHandOff[0], kKeepHandOff[1], kKeepHandOff[2], kKeepHandOff[3], mtc0(zero, kCp0Status),
                    mfc0(t0, kCp0Core, kCoreThreadSel), ori(t0, t0, kCoreReleaseThread1),
                    mtc0(t0, kCp0Core, kCoreThreadSel),
                    // until thread 1 has written its flag
                    lw(t0, 0, s1), beq(t0, zero, -2), nop, ori(t1, zero, 5)});  // 12 words
  image.at(kEntry + 48, firmware_exit());
  for (bool parallel : {false, true}) {
    Outcome r = run_image(image, parallel);
    EXPECT_EQ(r.status, 5) << "parallel " << parallel;
    EXPECT_EQ(r.seen[0], 1u);
    EXPECT_EQ(r.seen[1] & (kStatusBEV | kStatusERL), kStatusBEV | kStatusERL);
  }
}

// Thread 1 parks in a WAIT loop that its masked software interrupt (IP1) ends at
// once, as a CPU stopped with interrupts off does; CPU 0 must still get
// its turns and finish its own loop.
TEST(BoardFullSystem, SpinningOnWaitLeavesTheOtherCpuItsTurns) {
  Image image;
  image.at(kLoad, {lui(s1, kSeen >> 16), ori(s1, s1, kSeen & 0xffff), ori(t0, zero, 0x200), mtc0(t0, kCp0Status),
                   mtc0(t0, kCp0Cause), ori(t0, zero, 1), sw(t0, 0, s1),
                   wait, beq(zero, zero, -2), nop});
  image.at(kEntry, {kKeepHandOff[0], kKeepHandOff[1], kKeepHandOff[2], kKeepHandOff[3], mtc0(zero, kCp0Status),
                    mfc0(t0, kCp0Core, kCoreThreadSel), ori(t0, t0, kCoreReleaseThread1),
                    mtc0(t0, kCp0Core, kCoreThreadSel),
                    lw(t0, 0, s1), beq(t0, zero, -2), nop,
                    // then a loop long enough to need many turns
                    lui(t2, 4), addiu(t2, t2, -1), bne(t2, zero, -2), nop, ori(t1, zero, 5)});  // 16 words
  image.at(kEntry + 64, firmware_exit());
  for (bool parallel : {false, true}) {
    Outcome r = run_image(image, parallel);
    EXPECT_EQ(r.status, 5) << "parallel " << parallel;
    EXPECT_EQ(r.seen[0], 1u);
  }
}

}  // namespace
}  // namespace sim
