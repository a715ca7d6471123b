#include "usb_stick.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr int kBulkIn = 1, kBulkOut = 2, kInterruptIn = 3;
constexpr uint32_t kSector = 512;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint32_t be32(const uint8_t* p) { return uint32_t(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]); }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> 8 * i);
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The most data a command may return, from its command block.
size_t allocation_length(const uint8_t* cdb) {
  switch (cdb[0]) {
    case 0x03:  // REQUEST SENSE
    case 0x1A:  // MODE SENSE(6)
      return cdb[4];
    case 0x12:  // INQUIRY
    case 0x5A:  // MODE SENSE(10)
      return size_t(cdb[cdb[0] == 0x12 ? 3 : 7] << 8 | cdb[cdb[0] == 0x12 ? 4 : 8]);
    case 0x25:  // READ CAPACITY(10)
      return 8;
    case 0x28:  // READ(10)
      return size_t(cdb[7] << 8 | cdb[8]) * kSector;
    default:
      return SIZE_MAX;
  }
}

// Commands whose data comes from the host: WRITE(10), WRITE SAME(10) and
// (16), and UNMAP with its parameter list.
bool takes_data_out(uint8_t op) { return op == 0x2A || op == 0x41 || op == 0x42 || op == 0x93; }

uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

bool parse_number(const std::string& s, uint64_t& out) {
  char* end = nullptr;
  out = strtoull(s.c_str(), &end, 0);
  return !s.empty() && end && *end == 0;
}

}  // namespace

bool UsbStickOptions::set(const std::string& key, const std::string& value) {
  uint64_t n = 0;
  if (key == "image") image = value;
  else if (key == "speed" && (value == "high" || value == "full")) speed = value == "high" ? UsbSpeed::kHigh : UsbSpeed::kFull;
  else if (key == "size" && parse_number(value, n) && n % kSector == 0) size = n;
  else if (key == "vendor" && parse_number(value, n) && n <= 0xffff) vendor = uint16_t(n);
  else if (key == "product" && parse_number(value, n) && n <= 0xffff) product = uint16_t(n);
  else if (key == "release" && parse_number(value, n) && n <= 0xffff) release = uint16_t(n);
  else if (key == "luns" && parse_number(value, n) && n >= 1 && n <= 16) luns = int(n);
  else if (key == "subclass" && parse_number(value, n) && n >= 1 && n <= 6) subclass = int(n);
  else if (key == "scsi_version" && parse_number(value, n) && n <= 7) scsi_version = int(n);
  else if (key == "usb_version" && parse_number(value, n) && n <= 0xffff) usb_version = uint16_t(n);
  else if (key == "write_protect" && (value == "0" || value == "1")) write_protect = value == "1";
  else if (key == "configs" && parse_number(value, n) && n >= 1 && n <= 255) configs = int(n);
  else if (key == "transport" && value == "bulk") transport = Transport::kBulkOnly;
  else if (key == "transport" && value == "cb") transport = Transport::kControlBulk;
  else if (key == "transport" && value == "cbi") transport = Transport::kControlBulkInterrupt;
  else return false;
  return true;
}

UsbStick::UsbStick(const UsbStickOptions& config) : UsbDevice(config.speed), config_(config) {
  if (!config.image.empty()) {
    fd_ = open(config.image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0) sectors_ = uint64_t(lseek(fd_, 0, SEEK_END)) / kSector;
  } else if (config.size) {
    FILE* f = tmpfile();
    if (f) {
      fd_ = dup(fileno(f));
      fclose(f);
    }
    if (fd_ >= 0 && ftruncate(fd_, off_t(config.size)) == 0) sectors_ = config.size / kSector;
  }
}

UsbStick::~UsbStick() {
  if (fd_ >= 0) close(fd_);
}

bool UsbStick::read_image(uint64_t offset, void* buf, size_t len) const {
  return fd_ >= 0 && pread(fd_, buf, len, off_t(offset)) == ssize_t(len);
}

bool UsbStick::write_image(uint64_t offset, const void* buf, size_t len) {
  return fd_ >= 0 && pwrite(fd_, buf, len, off_t(offset)) == ssize_t(len);
}

void UsbStick::bus_reset() {
  UsbDevice::bus_reset();
  reset_transport();
}

void UsbStick::reset_transport() {
  phase_ = Phase::kCommand;
  data_.clear();
  sent_ = 0;
  zero_length_sent_ = false;
  interrupt_pending_ = false;
}

std::vector<uint8_t> UsbStick::device_descriptor() const {
  bool high = speed() == UsbSpeed::kHigh;
  uint16_t bcd = config_.usb_version ? config_.usb_version : high ? 0x0200 : 0x0100;
  return {18, 1, uint8_t(bcd), uint8_t(bcd >> 8), 0, 0, 0, 64,
          uint8_t(config_.vendor), uint8_t(config_.vendor >> 8),
          uint8_t(config_.product), uint8_t(config_.product >> 8),
          uint8_t(config_.release), uint8_t(config_.release >> 8), 1, 2, 3, uint8_t(config_.configs)};
}

std::vector<uint8_t> UsbStick::bos_descriptor() const {
  if (config_.usb_version < 0x0201) return {};
  std::vector<uint8_t> d{5, 15, 0, 0, 2,
                         7, 16, 2, 0x02, 0, 0, 0};  // USB 2.0 extension: LPM
  d.insert(d.end(), {20, 16, 4, 0});  // container id
  for (int i = 0; i < 16; ++i) d.push_back(uint8_t(0xA0 + i));
  d[2] = uint8_t(d.size());
  return d;
}

std::vector<uint8_t> UsbStick::config_descriptor() const {
  uint8_t mp0 = uint8_t(max_packet()), mp1 = uint8_t(max_packet() >> 8);
  using T = UsbStickOptions::Transport;
  bool interrupt = config_.transport == T::kControlBulkInterrupt;
  uint8_t protocol = config_.transport == T::kBulkOnly ? 0x50 : interrupt ? 0x00 : 0x01;
  std::vector<uint8_t> d{9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                         9, 4, 0, 0, uint8_t(interrupt ? 3 : 2), 8, uint8_t(config_.subclass), protocol, 4,
                         7, 5, 0x80 | kBulkIn, 2, mp0, mp1, 0,
                         7, 5, kBulkOut, 2, mp0, mp1, 0};
  if (interrupt) {
    d.insert(d.end(), {7, 5, 0x80 | kInterruptIn, 3, 2, 0, uint8_t(speed() == UsbSpeed::kHigh ? 4 : 1)});
    d[2] = uint8_t(d.size());
  }
  return d;
}

std::vector<uint8_t> UsbStick::string_descriptor(int index) const {
  switch (index) {
    case 1: return ascii_string("Zelvo");
    case 2: return ascii_string("Sim Stick");
    case 3: return ascii_string(config_.serial.c_str());
    case 4: return ascii_string("Mass Storage");
    default: return UsbDevice::string_descriptor(index);
  }
}

UsbHandshake UsbStick::class_request(const uint8_t r[8], const std::vector<uint8_t>& data,
                                     std::vector<uint8_t>& reply) {
  if (r[0] == 0xA1 && r[1] == 0xFE) {  // GET MAX LUN
    reply = {uint8_t(config_.luns - 1)};
    return UsbHandshake::kAck;
  }
  if (control_bulk() && r[0] == 0x21 && r[1] == 0x00) return cb_command(data);  // command block
  if (r[0] == 0x21 && r[1] == 0xFF) {  // Bulk-Only mass storage reset
    ++class_resets_;
    reset_transport();
    return UsbHandshake::kAck;
  }
  return UsbHandshake::kStall;
}

void UsbStick::sense(uint8_t key, uint8_t asc) {
  sense_key_ = key;
  sense_asc_ = asc;
}

uint8_t UsbStick::scsi(const uint8_t* cdb, std::vector<uint8_t>& in) {
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x1B:  // START STOP UNIT
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
      return 0;
    case 0x03:  // REQUEST SENSE
      in.assign(18, 0);
      in[0] = 0x70;
      in[2] = sense_key_;
      in[7] = 10;
      in[12] = sense_asc_;
      sense(0, 0);
      return 0;
    case 0x12: {  // INQUIRY: the standard page only
      if (cdb[1] & 1) {
        sense(5, 0x24);
        return 1;
      }
      in.assign(36, ' ');
      in[0] = 0;
      in[1] = 0x80;
      in[2] = uint8_t(config_.scsi_version);
      in[3] = 2;
      in[4] = 31;
      in[5] = in[6] = in[7] = 0;
      memcpy(&in[8], "Zelvo   Sim Stick       1.00", 28);
      return 0;
    }
    case 0x25:  // READ CAPACITY(10)
      in.assign(8, 0);
      put_be32(&in[0], uint32_t(sectors_ - 1));
      put_be32(&in[4], kSector);
      return 0;
    case 0x1A:    // MODE SENSE(6)
    case 0x5A: {  // MODE SENSE(10): the header, and the caching page (write cache on)
      bool ten = cdb[0] == 0x5A;
      uint8_t page = cdb[2] & 0x3f;
      if (page == 0x08) ++caching_page_reads_;
      in.assign(ten ? 8 : 4, 0);
      if (page == 0x08 || page == 0x3f) {
        uint8_t caching[20] = {0x08, 0x12, 0x04};
        in.insert(in.end(), caching, caching + sizeof caching);
      }
      // The device-specific byte: bit 7 is the write-protect switch.
      uint8_t specific = config_.write_protect ? 0x80 : 0;
      if (ten) {
        in[1] = uint8_t(in.size() - 2);
        in[3] = specific;
      } else {
        in[0] = uint8_t(in.size() - 1);
        in[2] = specific;
      }
      return 0;
    }
    case 0x35:  // SYNCHRONIZE CACHE(10)
      ++syncs_;
      if (fd_ >= 0) fdatasync(fd_);
      return 0;
    case 0x28: {  // READ(10)
      uint64_t lba = be32(cdb + 2), count = uint32_t(cdb[7] << 8 | cdb[8]);
      if (lba + count > sectors_) {
        sense(5, 0x21);
        return 1;
      }
      if (fault_ == Fault::kLastSector && count && lba + count == sectors_) {
        sense(3, 0x11);
        return 1;
      }
      in.resize(count * kSector);
      if (count && pread(fd_, in.data(), in.size(), off_t(lba * kSector)) != ssize_t(in.size())) {
        in.clear();
        sense(3, 0x11);
        return 1;
      }
      return 0;
    }
    case 0x2A:  // WRITE(10): the data comes first
    case 0x42:  // UNMAP without a parameter list releases nothing
      return 0;
    case 0x41:    // WRITE SAME(10) and (16) without their sector
    case 0x93:
      sense(5, 0x24);
      return 1;
    case 0x9E:  // SERVICE ACTION IN: READ CAPACITY(16) is not known here
      ++long_capacity_reads_;
      sense(5, 0x20);
      return 1;
    default:
      sense(5, 0x20);
      return 1;
  }
}

// Sectors [lba, lba + count) filled with one sector of data, or zeroed.
bool UsbStick::fill_sectors(uint64_t lba, uint64_t count, const uint8_t* sector) {
  std::vector<uint8_t> run(64 * kSector, 0);
  if (sector)
    for (size_t off = 0; off < run.size(); off += kSector) memcpy(&run[off], sector, kSector);
  while (count) {
    uint64_t n = std::min<uint64_t>(count, 64);
    if (pwrite(fd_, run.data(), n * kSector, off_t(lba * kSector)) != ssize_t(n * kSector)) return false;
    lba += n;
    count -= n;
  }
  return true;
}

// WRITE SAME: the one sector sent over the range, or zeros when the UNMAP
// bit releases the blocks (released blocks read back as zeros).
uint8_t UsbStick::finish_write_same() {
  bool sixteen = cdb_[0] == 0x93;
  uint64_t lba = sixteen ? be64(cdb_ + 2) : be32(cdb_ + 2);
  uint64_t count = sixteen ? be32(cdb_ + 10) : uint32_t(cdb_[7] << 8 | cdb_[8]);
  bool unmap = cdb_[1] & 0x08;
  if (lba + count > sectors_ || lba + count < lba) {
    sense(5, 0x21);
    return 1;
  }
  if (!unmap && data_.size() < kSector) {
    sense(5, 0x24);
    return 1;
  }
  if (!fill_sectors(lba, count, unmap ? nullptr : data_.data())) {
    sense(3, 0x0C);
    return 1;
  }
  return 0;
}

// UNMAP: every block descriptor of the parameter list zeroed; a list that
// does not hold its own lengths, or a range past the end, changes nothing.
uint8_t UsbStick::finish_unmap() {
  if (data_.size() < 8) {
    sense(5, 0x26);
    return 1;
  }
  size_t descriptors = size_t(data_[2] << 8 | data_[3]);
  if (descriptors % 16 || 8 + descriptors > data_.size()) {
    sense(5, 0x26);
    return 1;
  }
  for (size_t off = 8; off < 8 + descriptors; off += 16) {
    uint64_t lba = be64(&data_[off]), count = be32(&data_[off + 8]);
    if (lba + count > sectors_ || lba + count < lba) {
      sense(5, 0x21);
      return 1;
    }
  }
  for (size_t off = 8; off < 8 + descriptors; off += 16)
    if (!fill_sectors(be64(&data_[off]), be32(&data_[off + 8]), nullptr)) {
      sense(3, 0x0C);
      return 1;
    }
  return 0;
}

uint8_t UsbStick::finish_write() {
  if (cdb_[0] == 0x41 || cdb_[0] == 0x93) return finish_write_same();
  if (cdb_[0] == 0x42) return finish_unmap();
  uint64_t lba = be32(cdb_ + 2), count = uint32_t(cdb_[7] << 8 | cdb_[8]);
  if (lba + count > sectors_ || data_.size() < count * kSector) {
    sense(5, 0x21);
    return 1;
  }
  if (fault_ == Fault::kLastSector && count && lba + count == sectors_) {
    sense(3, 0x11);
    return 1;
  }
  if (count && pwrite(fd_, data_.data(), count * kSector, off_t(lba * kSector)) != ssize_t(count * kSector)) {
    sense(3, 0x0C);
    return 1;
  }
  return 0;
}

void UsbStick::command(const uint8_t* cbw) {
  tag_ = le32(cbw + 4);
  expected_ = le32(cbw + 8);
  bool dir_in = cbw[12] & 0x80;
  int lun = cbw[13] & 0x0f;
  memset(cdb_, 0, sizeof cdb_);
  memcpy(cdb_, cbw + 15, std::min<size_t>(cbw[14] & 0x1f, 16));
  data_.clear();
  sent_ = 0;
  zero_length_sent_ = false;
  if (lun >= config_.luns) {
    sense(5, 0x25);
    status_ = 1;
  } else if (takes_data_out(cdb_[0]) && !dir_in && expected_) {
    status_ = 0;
    phase_ = Phase::kDataOut;
  } else {
    status_ = scsi(cdb_, data_);
    if (data_.size() > expected_) data_.resize(expected_);
  }
  if (phase_ != Phase::kDataOut) phase_ = expected_ && dir_in ? Phase::kDataIn : expected_ ? Phase::kDataOut : Phase::kStatus;
  if (fault_ == Fault::kStallData && expected_) {
    halt(dir_in ? 0x80 | kBulkIn : kBulkOut);
    data_.clear();
    status_ = 1;
    phase_ = Phase::kStatus;
  }
}

UsbHandshake UsbStick::cb_command(const std::vector<uint8_t>& block) {
  if (block.size() >= 2 && block[0] == 0x1D && block[1] == 0x04) {
    // SEND DIAGNOSTIC self test: the transport's reset.
    ++class_resets_;
    reset_transport();
    return UsbHandshake::kAck;
  }
  memset(cdb_, 0, sizeof cdb_);
  memcpy(cdb_, block.data(), std::min<size_t>(block.size(), sizeof cdb_));
  data_.clear();
  sent_ = 0;
  interrupt_pending_ = false;
  int lun = cdb_[1] >> 5;
  if (fault_ == Fault::kSilent) return UsbHandshake::kNone;
  bool twelve_only = config_.subclass >= 2 && config_.subclass <= 5;
  if (twelve_only && block.size() != 12) {
    sense(5, 0x20);  // invalid command operation code
    cb_finish(1);
    return config_.transport == UsbStickOptions::Transport::kControlBulk ? UsbHandshake::kStall : UsbHandshake::kAck;
  }
  if (lun >= config_.luns) {
    if (cdb_[0] == 0x12) {
      // No such unit: peripheral qualifier 3.
      data_.assign(36, 0);
      data_[0] = 0x7F;
      status_ = 0;
      phase_ = Phase::kDataIn;
      return UsbHandshake::kAck;
    }
    sense(5, 0x25);
    cb_finish(1);
    return config_.transport == UsbStickOptions::Transport::kControlBulk ? UsbHandshake::kStall : UsbHandshake::kAck;
  }
  if (cdb_[0] == 0x2A) {
    expected_ = uint32_t(cdb_[7] << 8 | cdb_[8]) * kSector;
    if (expected_) {
      phase_ = Phase::kDataOut;
      return UsbHandshake::kAck;
    }
  }
  status_ = scsi(cdb_, data_);
  // No wrapper tells the length here: the command's allocation length
  // bounds the reply, as the host's transfer is no longer.
  if (data_.size() > allocation_length(cdb_)) data_.resize(allocation_length(cdb_));
  if (fault_ == Fault::kStallData && !data_.empty()) {
    // The data stage stalls; sense tells why.
    halt(0x80 | kBulkIn);
    sense(3, 0x11);
    cb_finish(1);
    return UsbHandshake::kAck;
  }
  if (!data_.empty()) {
    phase_ = Phase::kDataIn;
    return UsbHandshake::kAck;
  }
  cb_finish(status_);
  // Without a status stage, a failure shows as a stalled command.
  if (status_ && config_.transport == UsbStickOptions::Transport::kControlBulk) return UsbHandshake::kStall;
  return UsbHandshake::kAck;
}

void UsbStick::cb_finish(uint8_t status) {
  status_ = status;
  phase_ = Phase::kCommand;
  interrupt_pending_ = config_.transport == UsbStickOptions::Transport::kControlBulkInterrupt;
}

UsbHandshake UsbStick::cb_out(const uint8_t* data, size_t len) {
  if (phase_ != Phase::kDataOut) {
    halt(kBulkOut);
    return UsbHandshake::kStall;
  }
  data_.insert(data_.end(), data, data + std::min<size_t>(len, expected_ - data_.size()));
  if (data_.size() >= expected_ || len < max_packet()) cb_finish(finish_write());
  return UsbHandshake::kAck;
}

UsbHandshake UsbStick::cb_in(int ep, size_t max, std::vector<uint8_t>& data) {
  if (ep == kInterruptIn && config_.transport == UsbStickOptions::Transport::kControlBulkInterrupt) {
    if (!interrupt_pending_) return UsbHandshake::kNak;
    interrupt_pending_ = false;
    data = {0x00, uint8_t(status_ ? 1 : 0)};
    return UsbHandshake::kAck;
  }
  if (ep != kBulkIn || phase_ != Phase::kDataIn) {
    halt(0x80 | (ep & 0xF));
    return UsbHandshake::kStall;
  }
  size_t n = std::min(max, data_.size() - sent_);
  data.assign(data_.begin() + long(sent_), data_.begin() + long(sent_ + n));
  sent_ += n;
  // The host may ask for less than the reply: a short packet ends it too.
  if (sent_ >= data_.size() || n < max) cb_finish(status_);
  return UsbHandshake::kAck;
}

UsbHandshake UsbStick::endpoint_out(int ep, const uint8_t* data, size_t len) {
  if (control_bulk()) {
    if (fault_ == Fault::kBusy) return UsbHandshake::kNak;
    return ep == kBulkOut ? cb_out(data, len) : UsbHandshake::kStall;
  }
  if (ep != kBulkOut) return UsbHandshake::kStall;
  if (fault_ == Fault::kSilent) return UsbHandshake::kNone;
  if (fault_ == Fault::kBusy) return UsbHandshake::kNak;
  switch (phase_) {
    case Phase::kCommand:
      if (len != 31 || le32(data) != kCbwSignature) {
        // An invalid CBW: both endpoints stay halted until a reset recovery.
        halt(0x80 | kBulkIn);
        halt(kBulkOut);
        phase_ = Phase::kNeedsReset;
        return UsbHandshake::kStall;
      }
      command(data);
      return UsbHandshake::kAck;
    case Phase::kDataOut:
      if (takes_data_out(cdb_[0]))
        data_.insert(data_.end(), data, data + std::min<size_t>(len, expected_ - data_.size()));
      sent_ += len;
      if (sent_ >= expected_ || len < max_packet()) {
        if (takes_data_out(cdb_[0])) status_ = finish_write();
        phase_ = Phase::kStatus;
      }
      return UsbHandshake::kAck;
    default:
      halt(kBulkOut);
      return UsbHandshake::kStall;
  }
}

UsbHandshake UsbStick::endpoint_in(int ep, size_t max, std::vector<uint8_t>& data) {
  if (control_bulk()) {
    if (fault_ == Fault::kBusy) return UsbHandshake::kNak;
    return cb_in(ep, max, data);
  }
  if (ep != kBulkIn) return UsbHandshake::kStall;
  if (fault_ == Fault::kSilent) return UsbHandshake::kNone;
  if (fault_ == Fault::kBusy) return UsbHandshake::kNak;
  if (phase_ == Phase::kDataIn) {
    size_t n = std::min(max, data_.size() - sent_);
    data.assign(data_.begin() + long(sent_), data_.begin() + long(sent_ + n));
    sent_ += n;
    if (sent_ >= data_.size()) phase_ = Phase::kStatus;
    return UsbHandshake::kAck;
  }
  if (phase_ != Phase::kStatus) {
    halt(0x80 | kBulkIn);
    return UsbHandshake::kStall;
  }
  if (fault_ == Fault::kZeroLengthCsw && !zero_length_sent_) {
    zero_length_sent_ = true;
    return UsbHandshake::kAck;
  }
  uint32_t moved = uint32_t(takes_data_out(cdb_[0]) ? std::min<size_t>(data_.size(), expected_) : sent_);
  uint32_t residue = expected_ - std::min(expected_, moved);
  data.assign(13, 0);
  put_le32(&data[0], fault_ == Fault::kBadSignature ? 0x12345678 : kCswSignature);
  put_le32(&data[4], fault_ == Fault::kBadTag ? ~tag_ : tag_);
  put_le32(&data[8], fault_ == Fault::kLyingResidue ? expected_ + 4096 : residue);
  data[12] = fault_ == Fault::kPhaseError ? 2 : status_;
  phase_ = Phase::kCommand;
  return UsbHandshake::kAck;
}

}  // namespace sim
