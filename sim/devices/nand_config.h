// The NAND flash of a board: the chip (its ID bytes and geometry), how the
// firmware left the controller's chip select 0 (the ECC strap), the image
// file that keeps the array, and the faults to inject. Given in a board
// file's [nand] section:
//
//   [nand]
//   id = EC D3 51 95 58        ID bytes in hex, maker first (up to 8; blanks or commas)
//   size_mb = 1024             chip size
//   page_size = 2048           bytes of data per page (512, 2048, 4096)
//   block_size = 131072        bytes of data per erase block
//   spare_per_step = 16        spare bytes per 512-byte step
//   ecc = bch4                 strap: hamming, none, or bchN (N = 1..12)
//   image = path               the array's image file (default: a temporary one)
//   bad_blocks = 3, 70         factory-bad blocks (marker 0x00 in pages 0 and 1)
//   program_fail = 12          blocks whose programs fail
//   erase_fail = 12            blocks whose erases fail
//   flip = 640:100:3           page:byte:bit flipped in the stored page (byte
//                              counts data then spare), sticky; ":@N" after
//                              the bit: flips only once the page was read N times
//   stall_reads = 1            sector reads that never finish (-1: all)
//   power_cut = 5              the 5th program or erase is left half done and
//                              the power fails
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct NandFlip {
  uint32_t page;
  uint32_t byte;  // in the page's data, then its spare bytes
  uint32_t bit;
  uint32_t after_reads;  // 0: flipped from the start
};

struct NandConfig {
  static constexpr int kHamming = 15;

  std::vector<uint8_t> id = {0xEC, 0xD3, 0x51, 0x95, 0x58};
  uint64_t size_mb = 1024;
  uint32_t page_size = 2048;
  uint32_t block_size = 128 * 1024;
  uint32_t spare_per_step = 16;
  int ecc_level = 4;  // 0 none, 1..12 BCH, 15 Hamming
  std::string image;
  std::vector<uint32_t> bad_blocks;
  std::vector<uint32_t> program_fail;
  std::vector<uint32_t> erase_fail;
  std::vector<NandFlip> flips;
  int64_t stall_reads = 0;
  uint64_t power_cut = 0;  // 0: never

  uint64_t size() const { return size_mb << 20; }
  uint32_t steps() const { return page_size / 512; }
  uint32_t spare_per_page() const { return steps() * spare_per_step; }
  uint32_t pages_per_block() const { return block_size / page_size; }
  uint64_t pages() const { return size() / page_size; }
  uint32_t blocks() const { return static_cast<uint32_t>(size() / block_size); }

  // Sets one key of the [nand] section; false when the key is unknown or its
  // value malformed.
  bool set(const std::string& key, const std::string& value);
  // Applies "key=value" words separated by blanks; false at the first bad one.
  bool set_all(const std::string& words);
  // Whether the geometry holds together.
  bool valid() const;
};

}  // namespace sim
