// Loads a static ELF32 little-endian MIPS executable into simulated memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct ElfImage {
  uint32_t entry = 0;
  uint32_t low = 0;   // lowest loaded address
  uint32_t high = 0;  // one past the highest loaded address
};

// memory(vaddr, len) gives the host bytes that back [vaddr, vaddr + len), or
// null when the program may not be loaded there. Returns false with a
// message for anything that is not a well-formed executable of this kind.
bool load_elf(const std::vector<uint8_t>& file, const std::function<uint8_t*(uint32_t, uint32_t)>& memory,
              ElfImage& out, std::string& error);

bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& error);

}  // namespace sim
