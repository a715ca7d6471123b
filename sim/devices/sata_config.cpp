#include "sata_config.h"

#include <cstdlib>

namespace sim {

namespace {

bool number(const std::string& text, uint64_t& out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  out = std::strtoull(text.c_str(), &end, 0);
  return *end == '\0';
}

}  // namespace

bool SataDriveConfig::set(const std::string& key, const std::string& value) {
  if (key == "image") return image = value, true;
  if (key == "model") return model = value, true;
  if (key == "serial") return serial = value, true;
  if (key == "firmware") return firmware = value, true;
  if (key == "ncq_failed_tag" && value == "-1") return ncq_failed_tag = -1, true;
  if (key == "pmp_port" && value == "-1") return pmp_port = -1, true;
  uint64_t v;
  if (!number(value, v)) return false;
  if (key == "port") port = static_cast<int>(v & 0xFF);
  else if (key == "sectors") sectors = v;
  else if (key == "visible") visible = v;
  else if (key == "lba48") lba48 = v != 0;
  else if (key == "logical_sector" && (v == 512 || v == 4096)) logical_sector = static_cast<uint32_t>(v);
  else if (key == "physical_sector" && (v == 512 || v == 4096)) physical_sector = static_cast<uint32_t>(v);
  else if (key == "align_offset" && v < 8) align_offset = static_cast<uint32_t>(v);
  else if (key == "udma") udma = static_cast<uint32_t>(v & 0xFF);
  else if (key == "max_gbps") max_gbps = static_cast<int>(v & 0xFF);
  else if (key == "fails_3g") fails_3g = v != 0;
  else if (key == "flaky_3g") flaky_3g = v != 0;
  else if (key == "unc_lba") unc_lba = v;
  else if (key == "hold") hold = static_cast<int>(v & 0xFFFF);
  else if (key == "reset_busy") reset_busy = static_cast<int>(v & 0xFFFF);
  else if (key == "diag" && v <= 0xFF) diag = static_cast<uint8_t>(v);
  else if (key == "scontrol_stuck") scontrol_stuck = static_cast<int>(v & 0xFFFF);
  else if (key == "bmdma_error") bmdma_error = static_cast<int>(v & 0xFFFF);
  else if (key == "atapi") atapi = v != 0;
  else if (key == "ncq_failed_tag" && v < 32) ncq_failed_tag = static_cast<int>(v);
  else if (key == "ncq_depth" && v <= 32) ncq_depth = static_cast<uint32_t>(v);
  else if (key == "ncq_hold") ncq_hold = v != 0;
  else if (key == "ncq_error_lba") ncq_error_lba = v;
  else if (key == "hipm") hipm = v != 0;
  else if (key == "dipm") dipm = v != 0;
  else if (key == "pmp_port" && v < 15) pmp_port = static_cast<int>(v);
  else if (key == "pmp_ports" && v >= 1 && v <= 15) pmp_ports = static_cast<int>(v);
  else if (key == "pmp_id" && v <= 0xFFFFFFFFu) pmp_id = static_cast<uint32_t>(v);
  else if (key == "pmp_notify") pmp_notify = v != 0;
  else return false;
  return true;
}

bool SataDriveConfig::valid() const {
  if (port < 0 || port > 1 || (max_gbps != 1 && max_gbps != 3)) return false;
  if (pmp_port >= pmp_ports || (pmp_port >= 0 && atapi)) return false;
  if (physical_sector < logical_sector || align_offset >= physical_sector / logical_sector) return false;
  if (sectors && visible > sectors) return false;
  if (model.size() > 40 || serial.size() > 20 || firmware.size() > 8) return false;
  // 28-bit drives end below 2^28 sectors; 48-bit ones below 2^48.
  return sectors < (lba48 ? 1ull << 48 : 1ull << 28);
}

}  // namespace sim
