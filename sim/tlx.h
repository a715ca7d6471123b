// The TLX boot firmware, as the kernel sees it after the hand-off: a call
// entry that takes the firmware handle and the address of a 120-byte control
// block in RAM, carries out the command and writes the status and results
// back into the block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class Tlx {
 public:
  // Where the firmware's call entry lives: its boot ROM, uncached.
  static constexpr uint32_t kEntry = 0xBFC00800;
  static constexpr uint32_t kHandle = 0x00000001;
  static constexpr int64_t kConsoleHandle = 0x10;
  static constexpr uint32_t kBlockSize = 120;

  // Status codes; 0 is success.
  static constexpr int64_t kBadCommand = -1;
  static constexpr int64_t kBadHandle = -2;
  static constexpr int64_t kBadAddress = -3;
  static constexpr int64_t kBadParameter = -4;
  static constexpr int64_t kNotFound = -6;
  static constexpr int64_t kTruncated = -7;

  // What the firmware needs of the board.
  struct Host {
    // Host pointer of [kaddr, kaddr + len) in RAM, through KSEG0 or KSEG1;
    // null when any of it is not RAM.
    std::function<uint8_t*(uint32_t kaddr, uint64_t len)> memory;
    // Ends the run with a status; does not return to the caller.
    std::function<void(int status)> exit;
    // Microseconds since reset.
    std::function<uint64_t()> ticks;
  };

  Tlx(std::vector<std::pair<std::string, std::string>> env, uint64_t dram_bytes, Host host);

  // The call entry. Returns the status it stored.
  int64_t call(uint32_t handle, uint32_t block_kaddr);

  // Everything written to the firmware console; echoed to a stream if set.
  const std::string& console() const { return console_; }
  void echo_console_to(FILE* f) { echo_ = f; }

  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  // Command codes in the order they were called.
  const std::vector<uint64_t>& commands() const { return commands_; }
  // The last block as the firmware left it.
  const uint8_t* last_block() const { return last_block_; }
  // Makes the next call end with this status instead (tests).
  void force_next_status(int64_t status) { forced_status_ = status; }

 private:
  struct Block;
  int64_t dispatch(Block& b);
  int64_t getenv(Block& b);
  int64_t setenv(Block& b);
  int64_t enumenv(Block& b);
  int64_t writeblk(Block& b);
  int64_t readblk(Block& b);
  int64_t enummem(Block& b);
  bool read_string(uint64_t addr, uint64_t len, std::string& out);
  uint8_t* buffer(uint64_t addr, uint64_t len);
  int64_t put_string(uint64_t addr, uint64_t size, const std::string& s);

  std::vector<std::pair<std::string, std::string>> env_;
  uint64_t dram_bytes_;
  Host host_;
  std::string console_;
  FILE* echo_ = nullptr;
  std::vector<uint64_t> commands_;
  uint8_t last_block_[kBlockSize] = {};
  std::optional<int64_t> forced_status_;
};

}  // namespace sim
