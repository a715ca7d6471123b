#include "nor_config.h"

#include <cstdlib>
#include <sstream>

namespace sim {

namespace {

bool number(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

bool NorConfig::set(const std::string& key, const std::string& value) {
  uint32_t v = 0;
  if (key == "cmdset") {
    if (value == "intel") cmdset = kIntel;
    else if (value == "amd") cmdset = kAmd;
    else if (value == "st") cmdset = kSt;
    else return false;
    return true;
  }
  if (!number(value, v)) return false;
  if (key == "cs") cs = static_cast<int>(v);
  else if (key == "base") base = v;
  else if (key == "width") width = v;
  else if (key == "interleave") interleave = v;
  else if (key == "chip_kb") chip_kb = v;
  else if (key == "block_kb") block_kb = v;
  else if (key == "buffer_bytes") buffer_bytes = v;
  else if (key == "jedec_only") jedec_only = v != 0;
  else if (key == "manufacturer") manufacturer = v;
  else if (key == "device") device = v;
  else if (key == "locked") locked = v != 0;
  else if (key == "stuck") stuck = v != 0;
  else if (key == "timed") timed = v != 0;
  else if (key == "partitions") partitions = v;
  else if (key == "program_region") program_region = v;
  else return false;
  return true;
}

bool NorConfig::set_all(const std::string& words) {
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || !set(word.substr(0, eq), word.substr(eq + 1))) return false;
  }
  return true;
}

bool NorConfig::valid() const {
  return cs >= 0 && cs < 6 && (width == 1 || width == 2) && (interleave == 1 || interleave == 2) &&
         power_of_two(chip_kb) && power_of_two(block_kb) && block_kb <= chip_kb && chip_kb <= 64 * 1024 &&
         (buffer_bytes == 0 || (power_of_two(buffer_bytes) && buffer_bytes >= width)) &&
         (base & (window_size() - 1)) == 0 && power_of_two(partitions) &&
         (partitions == 1 || (cmdset == kIntel && partitions <= chip_kb)) &&
         (program_region == 0 || (partitions > 1 && power_of_two(program_region) && program_region < (1u << 16)));
}

}  // namespace sim
