// Load links across the two CPUs, in both modes: a store by the other CPU
// to the linked word breaks the link, even one that writes back the value
// the load found; a store next to the word leaves it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"
#include "mips_asm.h"

namespace sim {
namespace {

using namespace mips;

constexpr uint32_t kLinker = 0x80200000, kStorer = 0x80200100;
constexpr uint32_t kWord = 0x80300000;    // the linked word, and the word after it
constexpr uint32_t kFlags = 0x80300040;   // +0: linked (CPU 0), +4: stored (CPU 1)
constexpr uint32_t kStack = 0x80400000, kStackSize = 0x10000;
constexpr uint32_t kInitial = 0x12345678;

// CPU 0: links the word, says so, waits for CPU 1's store, then
// store-conditionals the value it loaded. v0 = 1 if the SC stored.
const uint32_t kLinkerCode[] = {
    ll(t0, 0, a0),
    addiu(t1, zero, 1),
    sw(t1, 0, a1),
    lw(t2, 4, a1),  // wait:
    beq(t2, zero, -2),
    nop,
    sc(t0, 0, a0),
    addu(v0, t0, zero),
    jr(ra),
    nop,
};

// CPU 1: waits for the link, loads bytes at or after a0 and stores them back
// by the load and store patched in at kLoadSlot, then says so.
constexpr int kLoadSlot = 3;
const uint32_t kStorerCode[] = {
    lw(t2, 0, a1),  // wait:
    beq(t2, zero, -2),
    addu(t3, a0, zero),
    nop,  // the load
    nop,  // the store
    addiu(t1, zero, 1),
    sw(t1, 4, a1),
    jr(ra),
    nop,
};

uint32_t g_stored;

void store_on_cpu1() { Board::current().call_interpreted(kStorer, kWord, kFlags, 0, 0); }

void link_on_cpu0(uint32_t, uint32_t, uint32_t, uint32_t) {
  Board& b = Board::current();
  if (!b.start_cpu(1, kStack, kStackSize, kStack + kStackSize - 64, store_on_cpu1)) std::abort();
  g_stored = b.call_interpreted(kLinker, kWord, kFlags, 0, 0);
  while (b.out_of_reset(1)) zs_checkpoint();
  b.end_run(0);
}

TEST(BoardLinks, AStoreOfTheOtherCpuOnTheLinkedWordFailsTheStoreConditional) {
  struct Case {
    const char* name;
    uint32_t load, store;  // by CPU 1, of bytes at or after kWord
    bool sc_stores;
  };
  const Case cases[] = {
      {"the same value to the word", lw(t0, 0, t3), sw(t0, 0, t3), false},
      {"its last byte", lbu(t0, 3, t3), sb(t0, 3, t3), false},
      {"the next word", lw(t0, 4, t3), sw(t0, 4, t3), true},
  };
  for (bool parallel : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? ", parallel" : ", deterministic"));
      Board::Options options;
      options.parallel = parallel;
      Board board(BoardConfig::standard(), options);
      uint32_t storer[sizeof kStorerCode / 4];
      std::memcpy(storer, kStorerCode, sizeof storer);
      storer[kLoadSlot] = c.load;
      storer[kLoadSlot + 1] = c.store;
      std::memcpy(board.kernel_ram(kLinker, sizeof kLinkerCode), kLinkerCode, sizeof kLinkerCode);
      std::memcpy(board.kernel_ram(kStorer, sizeof storer), storer, sizeof storer);
      uint32_t words[2] = {kInitial, kInitial}, flags[2] = {};
      std::memcpy(board.kernel_ram(kWord, sizeof words), words, sizeof words);
      std::memcpy(board.kernel_ram(kFlags, sizeof flags), flags, sizeof flags);
      g_stored = 2;
      ASSERT_EQ(board.run(link_on_cpu0), 0);
      EXPECT_EQ(g_stored, c.sc_stores ? 1u : 0u);
      std::memcpy(words, board.kernel_ram(kWord, sizeof words), sizeof words);
      EXPECT_EQ(words[0], kInitial);  // each store wrote back what was there
      EXPECT_EQ(words[1], kInitial);
    }
  }
}

}  // namespace
}  // namespace sim
