#include "pci_function_config.h"

#include <cstdlib>

namespace sim {

namespace {

bool number(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0' || v < -1 || v > 0xFFFFFFFFll) return false;
  out = v;
  return true;
}

bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

bool parse_bar(const std::string& value, PciBarConfig& bar) {
  size_t colon = value.find(':');
  if (colon == std::string::npos) return false;
  std::string kind = value.substr(0, colon);
  int64_t size;
  if (!number(value.substr(colon + 1), size) || size < 0) return false;
  bar.size = static_cast<uint32_t>(size);
  bar.prefetchable = kind == "mem32p" || kind == "mem64p";
  if (kind == "io") bar.kind = PciBarConfig::kIo;
  else if (kind == "mem32" || kind == "mem32p") bar.kind = PciBarConfig::kMem32;
  else if (kind == "mem64" || kind == "mem64p") bar.kind = PciBarConfig::kMem64;
  else return false;
  return true;
}

}  // namespace

bool PciFunctionConfig::set(const std::string& key, const std::string& value) {
  if (key.size() == 4 && key.compare(0, 3, "bar") == 0 && key[3] >= '0' && key[3] <= '5')
    return parse_bar(value, bar[key[3] - '0']);
  if (key == "model") {
    model = value;
    return value == "display" || value == "serial" || value == "ehci" || value == "ohci" || value == "amd_smbus" ||
           value == "amd_nb" || value == "ide";
  }
  if (key == "usb_firmware") {
    usb_firmware = value;
    return value == "release" || value == "hold" || value == "none" || value == "loop";
  }
  int64_t v;
  if (!number(value, v)) return false;
  uint32_t u = static_cast<uint32_t>(v);
  if (key == "slot") slot = static_cast<int>(v);
  else if (key == "function") function = static_cast<int>(v);
  else if (key == "vendor") vendor = u;
  else if (key == "device") device = u;
  else if (key == "class") class_code = u;
  else if (key == "revision") revision = u;
  else if (key == "subsys_vendor") subsys_vendor = u;
  else if (key == "subsys_device") subsys_device = u;
  else if (key == "header") header = u;
  else if (key == "rom") rom = u;
  else if (key == "rom_image") rom_image = v;
  else if (key == "rom_chained") rom_chained = v != 0;
  else if (key == "pin") pin = u;
  else if (key == "pm") pm = v != 0;
  else if (key == "pm_d1d2") pm_d1d2 = v != 0;
  else if (key == "pm_pme") pm_pme = u;
  else if (key == "pm_no_soft_reset") pm_no_soft_reset = v != 0;
  else if (key == "vpd") vpd = u;
  else if (key == "vpd_polls") vpd_polls = static_cast<int>(v);
  else if (key == "pcix") pcix = v != 0;
  else if (key == "pcie") pcie = v != 0;
  else if (key == "msi") msi = v != 0;
  else if (key == "msix") msix = v != 0;
  else if (key == "cap_loop") cap_loop = v != 0;
  else if (key == "af") af = v != 0;
  else if (key == "vendor_regs") vendor_regs = v != 0;
  else if (key == "retry") retry = u;
  else if (key == "ide_simplex") ide_simplex = u;
  else return false;
  return true;
}

bool PciFunctionConfig::valid() const {
  if (slot < 0 || slot > 31 || function < 0 || function > 7 || vendor > 0xFFFF || device > 0xFFFF) return false;
  if (class_code > 0xFFFFFF || revision > 0xFF || subsys_vendor > 0xFFFF || subsys_device > 0xFFFF) return false;
  if ((header & 0x7F) != 0 || pin > 4 || ide_simplex > 2 || pm_pme > 0x1F || vpd > 0x8000 || (vpd & 3)) return false;
  if (rom && (!power_of_two(rom) || rom < 0x800)) return false;
  for (int i = 0; i < 6; ++i) {
    const PciBarConfig& b = bar[i];
    if (b.kind == PciBarConfig::kNone) continue;
    uint32_t least = b.kind == PciBarConfig::kIo ? 4 : 16;
    if (!power_of_two(b.size) || b.size < least) return false;
    if (b.kind == PciBarConfig::kIo && b.size > 256) return false;
    if (b.kind == PciBarConfig::kMem64 && (i == 5 || bar[i + 1].kind != PciBarConfig::kNone)) return false;
  }
  return true;
}

}  // namespace sim
