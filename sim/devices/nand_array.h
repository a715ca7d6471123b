// A NAND flash array kept in an image file: every page's data followed by
// its spare bytes, stored inverted, so that an erased chip is an empty
// sparse file and erasing a block punches a hole. Programming only clears
// bits (it ANDs), as the cells do. The array also injects the faults a
// board file asks for: factory-bad blocks, failing programs and erases, bit
// flips, and a power cut that leaves one program or erase half done.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "nand_config.h"

namespace sim {

class NandArray {
 public:
  // Called when the power fails; the array then drops programs and erases.
  using PowerCut = std::function<void()>;

  explicit NandArray(const NandConfig& config);
  ~NandArray();
  NandArray(const NandArray&) = delete;
  NandArray& operator=(const NandArray&) = delete;

  const NandConfig& config() const { return config_; }
  uint32_t raw_page_size() const { return config_.page_size + config_.spare_per_page(); }

  // Flips a stored bit (byte counts the page's data, then its spare).
  void flip(uint64_t page, uint32_t byte, uint32_t bit);
  // The page's data and spare bytes (raw_page_size of them), with the flips
  // that are due.
  void read_page(uint64_t page, uint8_t* out);
  // ANDs length bytes into the page at byte offset (data, then spare); false
  // when the program failed. A power cut during it keeps only the first
  // cut_keep bytes (by default half of them).
  bool program(uint64_t page, uint32_t offset, const uint8_t* bytes, uint32_t length, uint32_t cut_keep = ~0u);
  // false when the erase failed.
  bool erase(uint32_t block);

  void on_power_cut(PowerCut fn) { power_cut_ = std::move(fn); }
  bool powered() const { return powered_; }
  // Power back: programs and erases work again (the fault is spent).
  void power_on() { powered_ = true; }
  uint64_t programs_and_erases() const { return operations_; }
  // The nth program or erase from now is cut by a power failure.
  void cut_power_in(uint64_t n) { config_.power_cut = operations_ + n; }

 private:
  bool failing(const std::vector<uint32_t>& blocks, uint64_t block) const;
  // Counts a program or erase; true when this one is cut by the power failure.
  bool cut_now();
  void store(uint64_t page, uint32_t offset, const uint8_t* bytes, uint32_t length);
  void load(uint64_t page, uint32_t offset, uint8_t* out, uint32_t length);
  void mark_factory_bad(uint32_t block);

  NandConfig config_;
  int fd_ = -1;
  std::vector<uint32_t> reads_;  // reads per flip entry's page
  std::vector<bool> flip_applied_;
  bool powered_ = true;
  uint64_t operations_ = 0;
  PowerCut power_cut_;
};

}  // namespace sim
