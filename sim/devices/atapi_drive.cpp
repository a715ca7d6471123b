// A SATA DVD drive: the packet commands a player and the kernel's error
// handling send, answered from a read-only medium of 2048-byte blocks (the
// drive's image), and the IDENTIFY PACKET DEVICE data it reports. A
// failing command leaves its sense for REQUEST SENSE, a reset a unit
// attention; the configuration's unc_lba (a block number here) is a block
// that cannot be read.
#include <algorithm>
#include <cstring>

#include "sata_controller.h"

namespace sim {

namespace {

constexpr uint32_t kBlock = 2048, kSectorsPerBlock = kBlock / SataDrive::kSector;

void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint32_t get_be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Blank padded, as INQUIRY's fixed-width fields are.
void put_text(uint8_t* p, size_t width, const std::string& s) {
  for (size_t i = 0; i < width; ++i) p[i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

}  // namespace

void SataDrive::identify_packet(uint8_t* out) const {
  if (!identify_override.empty()) {
    std::memcpy(out, identify_override.data(), kSector);
    return;
  }
  uint16_t id[256] = {};
  // Packet device, CD/DVD command set, removable, command packet accepted
  // without an interrupt, 12-byte packets.
  id[0] = 0x8580;
  put_identify_string(id, 10, 10, config_.serial);
  put_identify_string(id, 23, 4, config_.firmware);
  put_identify_string(id, 27, 20, config_.model);
  id[49] = 0x0300;  // LBA and DMA
  id[53] = 0x0006;
  id[63] = 0x0007;
  id[64] = 0x0003;
  id[65] = id[66] = id[67] = id[68] = 120;
  id[76] = config_.max_gbps == 3 ? 0x0006 : 0x0002;
  id[80] = 0x00F0;  // ATA/ATAPI-4 to -7
  uint32_t selected = 0;
  if (xfer_mode >= 0x40 && xfer_mode < 0x48) selected = 1u << (xfer_mode - 0x40);
  id[88] = static_cast<uint16_t>((config_.udma & 0x7F) | selected << 8);
  id[222] = 0x101F;
  for (int i = 0; i < 256; ++i) {
    out[2 * i] = static_cast<uint8_t>(id[i]);
    out[2 * i + 1] = static_cast<uint8_t>(id[i] >> 8);
  }
}

bool SataDrive::packet(const uint8_t* cdb, std::vector<uint8_t>& out) {
  packets++;
  last_cdb0 = cdb[0];
  out.clear();
  auto fail = [&](uint8_t key, uint8_t asc, uint8_t ascq) {
    sense_key = key;
    sense_asc = asc;
    sense_ascq = ascq;
    return false;
  };
  // After a reset every command but INQUIRY and REQUEST SENSE first meets
  // the unit attention; REQUEST SENSE reports (and so clears) it.
  if (unit_attention && cdb[0] != 0x12) {
    unit_attention = false;
    fail(0x06, 0x29, 0x00);  // POWER ON, RESET OR BUS DEVICE RESET OCCURRED
    if (cdb[0] != 0x03) return false;
  }
  uint64_t blocks = sectors_ / kSectorsPerBlock;
  uint32_t alloc = 0;
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x1B:  // START STOP UNIT
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
      break;
    case 0x03: {  // REQUEST SENSE: the pending sense, then no sense
      out.assign(18, 0);
      out[0] = 0x70;
      out[2] = sense_key;
      out[7] = 10;
      out[12] = sense_asc;
      out[13] = sense_ascq;
      sense_key = sense_asc = sense_ascq = 0;
      alloc = cdb[4];
      break;
    }
    case 0x12:  // INQUIRY: standard data only
      if (cdb[1] & 0x01) return fail(0x05, 0x24, 0x00);
      out.assign(36, 0);
      out[0] = 0x05;  // CD/DVD
      out[1] = 0x80;  // removable
      out[2] = 0x00;  // no version claimed, as many packet drives report
      out[3] = 0x02;
      out[4] = 31;
      put_text(&out[8], 8, "ZELVO");
      put_text(&out[16], 16, config_.model);
      put_text(&out[32], 4, config_.firmware);
      alloc = get_be(&cdb[3], 2);
      break;
    case 0x25:  // READ CAPACITY(10)
      out.assign(8, 0);
      put_be(&out[0], blocks ? blocks - 1 : 0, 4);
      put_be(&out[4], kBlock, 4);
      alloc = 8;
      break;
    case 0x5A:  // MODE SENSE(10): a bare header
      out.assign(8, 0);
      out[1] = 6;
      out[2] = 0x01;
      alloc = get_be(&cdb[7], 2);
      break;
    case 0x28: case 0xA8: {  // READ(10), READ(12)
      uint32_t lba = get_be(&cdb[2], 4);
      uint32_t count = cdb[0] == 0x28 ? get_be(&cdb[7], 2) : get_be(&cdb[6], 4);
      if (uint64_t(lba) + count > blocks) return fail(0x05, 0x21, 0x00);
      // Whole blocks up to an unreadable one are not delivered: the drive
      // reports the block and nothing of the command's data.
      if (config_.unc_lba >= lba && config_.unc_lba < uint64_t(lba) + count) return fail(0x03, 0x11, 0x00);
      out.resize(size_t(count) * kBlock);
      read_sectors(uint64_t(lba) * kSectorsPerBlock, count * kSectorsPerBlock, out.data());
      alloc = static_cast<uint32_t>(out.size());
      break;
    }
    default: return fail(0x05, 0x20, 0x00);  // INVALID COMMAND OPERATION CODE
  }
  if (out.size() > alloc) out.resize(alloc);
  return true;
}

}  // namespace sim
