#include "board_config.h"

#include <fstream>
#include <sstream>

namespace sim {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool parse_number(const std::string& v, uint64_t& out) {
  if (v.empty()) return false;
  size_t used = 0;
  try {
    out = std::stoull(v, &used, 0);
  } catch (...) {
    return false;
  }
  return used == v.size();
}

bool parse_seal(const std::string& v, uint32_t& out) {
  if (v == "none") {
    out = 0;
    return true;
  }
  if (v.size() == 4) {
    out = 0;
    for (char c : v) out = out << 8 | static_cast<uint8_t>(c);
    return true;
  }
  uint64_t n;
  if (!parse_number(v, n) || n > 0xffffffffu) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

bool parse_word(const std::string& v, uint32_t max, uint32_t& out) {
  uint64_t n;
  if (!parse_number(v, n) || n > max) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

bool set_board_key(BoardConfig& c, const std::string& key, const std::string& value) {
  uint64_t n;
  if (key == "dram0_mb") {
    if (!parse_number(value, n) || n < 16 || n > 512) return false;
    c.dram0_mb = static_cast<uint32_t>(n);
    return true;
  }
  if (key == "cpu_hz") {
    if (!parse_number(value, n) || n == 0) return false;
    c.cpu_hz = n;
    return true;
  }
  if (key == "seal") return parse_seal(value, c.seal);
  if (key == "cpu_isa") {
    if (value != "mips32r1" && value != "mips32r2") return false;
    c.cpu_isa = value == "mips32r2" ? Isa::kMips32r2 : Isa::kMips32r1;
    return true;
  }
  if (key == "parallel") {
    if (value != "yes" && value != "no") return false;
    c.parallel = value == "yes";
    return true;
  }
  if (key == "pci_sdram_mb") {
    if (!parse_number(value, n) || n < 1 || n > 2048 || (n & (n - 1))) return false;
    c.pci_sdram_mb = static_cast<uint32_t>(n);
    return true;
  }
  if (key == "sata_generation") return parse_word(value, 2, c.sata_generation);
  if (key == "chip_id") return parse_word(value, 0xffff, c.chip_id);
  if (key == "chip_rev") return parse_word(value, 0xff, c.chip_rev);
  if (key == "product_options") return parse_word(value, 0xffffffff, c.product_options);
  if (key == "straps") {
    uint32_t straps;
    if (!parse_word(value, 0xffffffff, straps)) return false;
    c.straps = straps;
    return true;
  }
  return false;
}

}  // namespace

bool BoardConfig::parse(const std::string& text, BoardConfig& out, std::string& error) {
  BoardConfig c;
  std::istringstream in(text);
  std::string line, section;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      if (section == "pci") c.pci.emplace_back();
      if (section == "sata") c.sata.emplace_back();
      if (section == "usb") c.usb.emplace_back();
      if (section != "board" && section != "env" && section != "nand" && section != "nor" &&
          section != "pci" && section != "sata" && section != "usb" && section != "emac0" && section != "emac1") {
        error = "line " + std::to_string(lineno) + ": unknown section " + section;
        return false;
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || section.empty()) {
      error = "line " + std::to_string(lineno) + ": expected key = value in a section";
      return false;
    }
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (section == "env") {
      c.env.emplace_back(key, value);
    } else if (section == "nand") {
      if (!c.nand.set(key, value)) {
        error = "line " + std::to_string(lineno) + ": bad nand setting " + key;
        return false;
      }
    } else if (section == "nor") {
      if (!c.nor.set(key, value)) {
        error = "line " + std::to_string(lineno) + ": bad nor setting " + key;
        return false;
      }
    } else if (section == "pci") {
      if (!c.pci.back().set(key, value)) {
        error = "line " + std::to_string(lineno) + ": bad pci setting " + key;
        return false;
      }
    } else if (section == "sata") {
      if (!c.sata.back().set(key, value)) {
        error = "line " + std::to_string(lineno) + ": bad sata setting " + key;
        return false;
      }
    } else if (section == "usb") {
      if (!c.usb.back().set(key, value)) {
        error = "line " + std::to_string(lineno) + ": bad usb setting " + key;
        return false;
      }
    } else if (section == "emac0" || section == "emac1") {
      if (!c.emac[section[4] - '0'].set(key, value)) {
        error = "line " + std::to_string(lineno) + ": bad emac setting " + key;
        return false;
      }
    } else if (!set_board_key(c, key, value)) {
      error = "line " + std::to_string(lineno) + ": bad board setting " + key;
      return false;
    }
  }
  if (!c.nand.valid()) {
    error = "the nand geometry does not hold together";
    return false;
  }
  // The external bus is 8 or 16 bits wide.
  if (c.nor.cs != 0 && (!c.nor.valid() || c.nor.bank_width() > 2)) {
    error = "the nor geometry does not hold together";
    return false;
  }
  for (size_t i = 0; i < c.pci.size(); ++i) {
    if (!c.pci[i].valid()) {
      error = "pci function " + std::to_string(i) + " does not hold together";
      return false;
    }
    for (size_t j = 0; j < i; ++j)
      if (c.pci[j].slot == c.pci[i].slot && c.pci[j].function == c.pci[i].function) {
        error = "two pci functions at one address";
        return false;
      }
  }
  for (size_t i = 0; i < c.sata.size(); ++i) {
    if (!c.sata[i].valid()) {
      error = "sata drive " + std::to_string(i) + " does not hold together";
      return false;
    }
    for (size_t j = 0; j < i; ++j)
      if (c.sata[j].port == c.sata[i].port) {
        error = "two sata drives on one port";
        return false;
      }
  }
  if (!usb_plugs_valid(c.usb, error)) return false;
  out = std::move(c);
  return true;
}

bool BoardConfig::load(const std::string& path, BoardConfig& out, std::string& error) {
  std::ifstream f(path);
  if (!f) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return parse(ss.str(), out, error);
}

BoardConfig BoardConfig::standard() {
  BoardConfig c;
  c.env = {{"DRAM0_SIZE", "512"}, {"ETH0_HWADDR", "00:10:18:5A:3C:01"}, {"TLX_BOARDNAME", "SVTBRD7405"},
           {"FLASH_SIZE", "256"}, {"FLASH_TYPE", "NAND"}};
  return c;
}

}  // namespace sim
