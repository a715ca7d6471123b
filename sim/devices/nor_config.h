// A NOR flash bank on an external-bus chip select: one or two identical
// chips side by side in each bus word, with the command set they speak and
// whether they answer the common flash query. Given in a board file's [nor]
// section (or as key=value words by kernel tests):
//
//   [nor]
//   cs = 1                     chip select (1..5); 0 or absent: no NOR flash
//   base = 0x1C000000          physical start of the window
//   cmdset = intel             intel (0x0001), amd (0x0002) or st (0x0020)
//   width = 2                  bytes per chip word: 1 (x8) or 2 (x16)
//   interleave = 1             chips side by side in one bus word: 1 or 2
//   chip_kb = 4096             size of one chip
//   block_kb = 64              erase-block size of one chip
//   buffer_bytes = 32          write-buffer size of one chip (0: none)
//   jedec_only = 0             1: the chips ignore the query command
//   manufacturer = 0x89        manufacturer id
//   device = 0x18              device id
//   locked = 0                 1: every block comes up locked (Intel/ST)
//   timed = 0                  1: programs and erases take the query table's
//                              typical times in board time (0: at once)
//   stuck = 0                  1: no program or erase ever finishes
//   partitions = 1             hardware partitions per chip (Intel/Sharp;
//                              a power of two): with 2 or more the chips
//                              state simultaneous operations and their
//                              partition regions (extended query 1.3),
//                              and one partition reads array data while
//                              another programs or erases (a table may
//                              state partitions smaller than a block, for
//                              the drivers to refuse)
//   program_region = 0         with partitions: bytes of one programming
//                              region (a power of two), stated in an
//                              extended query 1.4 (0: version 1.3, none)
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct NorConfig {
  enum CommandSet { kIntel = 1, kAmd = 2, kSt = 0x20 };

  int cs = 0;
  uint32_t base = 0x1C000000;
  CommandSet cmdset = kIntel;
  uint32_t width = 2;
  uint32_t interleave = 1;
  uint32_t chip_kb = 4096;
  uint32_t block_kb = 64;
  uint32_t buffer_bytes = 32;
  bool jedec_only = false;
  uint32_t manufacturer = 0x89;
  uint32_t device = 0x18;
  bool locked = false;
  bool timed = false;
  bool stuck = false;
  uint32_t partitions = 1;
  uint32_t program_region = 0;

  uint32_t bank_width() const { return width * interleave; }
  uint32_t chip_size() const { return chip_kb * 1024; }
  uint32_t window_size() const { return chip_size() * interleave; }
  uint32_t block_size() const { return block_kb * 1024; }
  uint32_t partition_size() const { return chip_size() / partitions; }

  // Sets one key; false when the key is unknown or its value malformed.
  bool set(const std::string& key, const std::string& value);
  // Applies blank-separated "key=value" words; false at the first bad one.
  bool set_all(const std::string& words);
  // Whether the geometry holds together.
  bool valid() const;
};

}  // namespace sim
