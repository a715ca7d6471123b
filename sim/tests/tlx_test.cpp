#include "tlx.h"

#include <gtest/gtest.h>

#include <cstring>

#include "board.h"

namespace sim {
namespace {

// A control block and its buffers, laid out in RAM as the kernel would.
class TlxModel : public ::testing::Test {
 protected:
  static constexpr uint32_t kBlock = 0x80100000;
  static constexpr uint32_t kName = 0x80100100;
  static constexpr uint32_t kValue = 0x80100200;

  Board board{BoardConfig::standard(), {}};

  uint64_t* block() { return reinterpret_cast<uint64_t*>(board.kseg_memory(kBlock, Tlx::kBlockSize)); }
  static uint64_t sx(uint32_t a) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a))); }

  void put(uint32_t kaddr, const char* s) { std::strcpy(reinterpret_cast<char*>(board.kseg_memory(kaddr, 64)), s); }
  const char* str(uint32_t kaddr) { return reinterpret_cast<const char*>(board.kseg_memory(kaddr, 1)); }

  int64_t call(uint64_t command, uint64_t handle = 0, uint64_t flags = 0) {
    uint64_t* b = block();
    b[0] = command;
    b[1] = 0;
    b[2] = handle;
    b[3] = flags;
    return board.tlx().call(Tlx::kHandle, kBlock);
  }

  int64_t getenv(const char* name, uint64_t size) {
    put(kName, name);
    std::memset(board.kseg_memory(kValue, 64), 0x7f, 64);
    uint64_t* b = block();
    b[5] = 0;
    b[6] = sx(kName);
    b[7] = std::strlen(name);
    b[8] = sx(kValue);
    b[9] = size;
    return call(22);
  }
};

TEST_F(TlxModel, GetenvCopiesTheValueOrReportsItMissing) {
  EXPECT_EQ(getenv("DRAM0_SIZE", 64), 0);
  EXPECT_STREQ(str(kValue), "512");
  EXPECT_EQ(static_cast<int64_t>(block()[1]), 0);

  EXPECT_EQ(getenv("NO_SUCH", 64), Tlx::kNotFound);
  EXPECT_EQ(static_cast<int64_t>(block()[1]), Tlx::kNotFound);
  EXPECT_EQ(static_cast<uint8_t>(str(kValue)[0]), 0x7f);  // untouched

  EXPECT_EQ(getenv("TLX_BOARDNAME", 4), Tlx::kTruncated);
  EXPECT_STREQ(str(kValue), "SVT");
}

TEST_F(TlxModel, RejectsAddressesThatAreNotSignExtendedRam) {
  put(kName, "DRAM0_SIZE");
  uint64_t* b = block();
  b[6] = kName;  // zero-extended: not how the kernel passes addresses
  b[7] = 10;
  b[8] = sx(kValue);
  b[9] = 64;
  EXPECT_EQ(call(22), Tlx::kBadAddress);
  b[6] = sx(0xB0000000);  // register space
  EXPECT_EQ(call(22), Tlx::kBadAddress);
  EXPECT_EQ(board.tlx().call(Tlx::kHandle, 0x10000000), Tlx::kBadAddress);  // block not in RAM
}

TEST_F(TlxModel, ConsoleWritesThroughTheStandardHandle) {
  EXPECT_EQ(call(9, 0, 0), 0);
  uint64_t handle = block()[2];
  EXPECT_EQ(static_cast<int64_t>(handle), Tlx::kConsoleHandle);
  EXPECT_EQ(call(9, 0, 1), Tlx::kBadParameter);  // only the console exists

  put(kValue, "hello\n");
  uint64_t* b = block();
  b[5] = 0;
  b[6] = sx(kValue);
  b[7] = 6;
  EXPECT_EQ(call(14, handle), 0);
  EXPECT_EQ(block()[8], 6u);
  EXPECT_EQ(board.tlx().console(), "hello\n");
  EXPECT_EQ(call(14, 0x99), Tlx::kBadHandle);
}

TEST_F(TlxModel, WrongFirmwareHandleAndUnknownCommandsFail) {
  block()[0] = 22;
  EXPECT_EQ(board.tlx().call(Tlx::kHandle + 1, kBlock), Tlx::kBadHandle);
  EXPECT_EQ(call(99), Tlx::kBadCommand);
  EXPECT_EQ(board.tlx().commands().back(), 99u);
}

TEST_F(TlxModel, SetenvReplacesOrAddsAndEnumenvWalksInOrder) {
  put(kName, "BOOT_FLAGS");
  put(kValue, "console=ttyS0");
  uint64_t* b = block();
  b[6] = sx(kName);
  b[7] = 10;
  b[8] = sx(kValue);
  b[9] = 13;
  EXPECT_EQ(call(23), 0);
  EXPECT_EQ(getenv("BOOT_FLAGS", 64), 0);
  EXPECT_STREQ(str(kValue), "console=ttyS0");

  size_t n = board.tlx().env().size();
  b = block();
  b[5] = n - 1;
  b[6] = sx(kName);
  b[7] = 64;
  b[8] = sx(kValue);
  b[9] = 64;
  EXPECT_EQ(call(21), 0);
  EXPECT_STREQ(str(kName), "BOOT_FLAGS");
  block()[5] = n;
  EXPECT_EQ(call(21), Tlx::kNotFound);
}

TEST_F(TlxModel, ExitOutsideARunOnlyRecordsTheStatus) {
  block()[5] = 3;
  EXPECT_EQ(call(1), 0);
  EXPECT_EQ(board.exit_status(), 3);
}

}  // namespace
}  // namespace sim
