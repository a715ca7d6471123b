#include "nand_config.h"

#include <sstream>

namespace sim {

namespace {

bool number(const std::string& text, uint64_t& out, int base = 0) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    out = std::stoull(text, &used, base);
  } catch (...) {
    return false;
  }
  return used == text.size();
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) {
    size_t b = part.find_first_not_of(" \t"), e = part.find_last_not_of(" \t");
    if (b != std::string::npos) parts.push_back(part.substr(b, e - b + 1));
  }
  return parts;
}

bool number_list(const std::string& text, std::vector<uint32_t>& out) {
  out.clear();
  for (const std::string& p : split(text, ',')) {
    uint64_t n;
    if (!number(p, n) || n > 0xffffffffu) return false;
    out.push_back(static_cast<uint32_t>(n));
  }
  return true;
}

bool id_bytes(std::string text, std::vector<uint8_t>& out) {
  out.clear();
  for (char& c : text)
    if (c == ',') c = ' ';
  for (const std::string& p : split(text, ' ')) {
    uint64_t n;
    if (!number(p, n, 16) || n > 0xff || out.size() == 8) return false;
    out.push_back(static_cast<uint8_t>(n));
  }
  return out.size() >= 2;
}

bool ecc_strap(const std::string& text, int& level) {
  if (text == "hamming") level = NandConfig::kHamming;
  else if (text == "none") level = 0;
  else if (text.rfind("bch", 0) == 0) {
    uint64_t n;
    if (!number(text.substr(3), n, 10) || n < 1 || n > 12) return false;
    level = static_cast<int>(n);
  } else {
    return false;
  }
  return true;
}

// page:byte:bit, optionally :@N
bool flip_list(const std::string& text, std::vector<NandFlip>& out) {
  out.clear();
  for (const std::string& f : split(text, ',')) {
    std::vector<std::string> fields = split(f, ':');
    if (fields.size() != 3 && fields.size() != 4) return false;
    uint64_t v[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 3; ++i)
      if (!number(fields[i], v[i]) || v[i] > 0xffffffffu) return false;
    if (fields.size() == 4 && (fields[3].size() < 2 || fields[3][0] != '@' || !number(fields[3].substr(1), v[3])))
      return false;
    if (v[2] > 7) return false;
    out.push_back({static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]),
                   static_cast<uint32_t>(v[3])});
  }
  return true;
}

}  // namespace

bool NandConfig::set(const std::string& key, const std::string& value) {
  uint64_t n;
  if (key == "id") return id_bytes(value, id);
  if (key == "size_mb") return number(value, size_mb) && size_mb >= 4 && size_mb <= 65536;
  if (key == "page_size") return number(value, n) && (page_size = static_cast<uint32_t>(n)) == n;
  if (key == "block_size") return number(value, n) && (block_size = static_cast<uint32_t>(n)) == n;
  if (key == "spare_per_step") return number(value, n) && n >= 16 && n <= 64 && (spare_per_step = static_cast<uint32_t>(n));
  if (key == "ecc") return ecc_strap(value, ecc_level);
  if (key == "image") {
    image = value;
    return true;
  }
  if (key == "bad_blocks") return number_list(value, bad_blocks);
  if (key == "program_fail") return number_list(value, program_fail);
  if (key == "erase_fail") return number_list(value, erase_fail);
  if (key == "flip") return flip_list(value, flips);
  if (key == "stall_reads") {
    if (value == "-1") return (stall_reads = -1), true;
    return number(value, n) && (stall_reads = static_cast<int64_t>(n), true);
  }
  if (key == "power_cut") return number(value, power_cut);
  return false;
}

bool NandConfig::set_all(const std::string& words) {
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || !set(word.substr(0, eq), word.substr(eq + 1))) return false;
  }
  return true;
}

bool NandConfig::valid() const {
  bool page_ok = page_size == 512 || page_size == 2048 || page_size == 4096;
  return page_ok && block_size % page_size == 0 && block_size >= page_size && size() % block_size == 0 &&
         spare_per_step >= 16;
}

}  // namespace sim
