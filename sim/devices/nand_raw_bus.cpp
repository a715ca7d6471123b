#include "nand_raw_bus.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace sim {

namespace {

bool number(const std::string& v, uint64_t& out, int base = 0) {
  if (v.empty()) return false;
  size_t used = 0;
  try {
    out = std::stoull(v, &used, base);
  } catch (...) {
    return false;
  }
  return used == v.size();
}

bool list(const std::string& v, std::vector<uint32_t>& out, int base = 0) {
  out.clear();
  std::istringstream in(v);
  std::string part;
  while (std::getline(in, part, ',')) {
    uint64_t n;
    if (!number(part, n, base)) return false;
    out.push_back(static_cast<uint32_t>(n));
  }
  return true;
}

uint16_t onfi_crc(const uint8_t* p, size_t n) {
  uint16_t crc = 0x4F4E;
  while (n--) {
    crc ^= static_cast<uint16_t>(*p++ << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
  }
  return crc;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool NandRawBus::configure(const std::string& words) {
  *this = NandRawBus(base_);
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    uint64_t n = 0;
    std::vector<uint32_t> l;
    if (k == "id") {
      if (!list(v, l, 16) || l.empty() || l.size() > 8) return false;
      id_.assign(l.begin(), l.end());
      continue;
    }
    if (k == "bad_blocks") {
      if (!list(v, bad_blocks_)) return false;
      continue;
    }
    if (k == "program_fail") {
      if (!list(v, program_fail_)) return false;
      continue;
    }
    if (!number(v, n)) return false;
    uint32_t u = static_cast<uint32_t>(n);
    if (k == "page") page_ = u;
    else if (k == "oob") oob_ = u;
    else if (k == "pages_per_block") pages_per_block_ = u;
    else if (k == "blocks") blocks_ = u;
    else if (k == "chips") chips_ = u;
    else if (k == "bus16") bus16_ = u;
    else if (k == "onfi") onfi_ = u;
    else if (k == "onfi_bad") onfi_bad_ = u;
    else if (k == "protected") protected_ = u;
    else if (k == "busy_polls") busy_polls_ = u;
    else if (k == "marker_pos") marker_pos_ = u;
    else return false;
  }
  storage_.assign(static_cast<size_t>(chips_) * blocks_ * pages_per_block_ * raw_page_size(), 0xff);
  for (uint32_t b : bad_blocks_)
    for (uint32_t p = 0; p < 2 && b < blocks_ * chips_; ++p)
      storage_[(static_cast<size_t>(b) * pages_per_block_ + p) * raw_page_size() + page_ + marker_pos_] = 0;
  return true;
}

uint32_t NandRawBus::read(uint32_t offset, int width) {
  if (offset == 8) {
    if (busy_left_) {
      --busy_left_;
      return 0;
    }
    return 1;
  }
  if (offset == 4) return control_;
  if (offset != 0) return 0;
  uint32_t v = data_out();
  // A x16 chip gives its ID, parameter, feature and status bytes one a cycle.
  bool bytewise = cmd_ == 0x90 || cmd_ == 0xEC || cmd_ == 0xEE || cmd_ == 0x70 || cmd_ == 0x71;
  if (width == 2 && !bytewise) v |= static_cast<uint32_t>(data_out()) << 8;
  return v;
}

void NandRawBus::write(uint32_t offset, int width, uint32_t value) {
  if (offset == 4) {
    control_ = value;
    return;
  }
  if (offset != 0 || !(control_ & 1)) return;
  if (control_ & 2) return command(static_cast<uint8_t>(value));
  if (control_ & 4) return address(static_cast<uint8_t>(value));
  data_in(static_cast<uint8_t>(value));
  if (width == 2) data_in(static_cast<uint8_t>(value >> 8));
}

size_t NandRawBus::chip_base() const {
  return static_cast<size_t>(control_ >> 8 & 7) * blocks_ * pages_per_block_ * raw_page_size();
}

uint32_t NandRawBus::column() const {
  uint32_t col = page_ > 512 ? (addr_.size() > 1 ? addr_[0] | addr_[1] << 8 : 0) : (addr_.empty() ? 0 : addr_[0]);
  return bus16_ ? col * 2 : col;
}

uint32_t NandRawBus::row(size_t first) const {
  uint32_t r = 0;
  for (size_t i = first; i < addr_.size() && i < first + 3; ++i) r |= static_cast<uint32_t>(addr_[i]) << (8 * (i - first));
  return r;
}

uint8_t NandRawBus::status() {
  uint8_t s = busy_left_ ? 0 : 0x40;
  if (busy_left_) --busy_left_;
  if (!protected_) s |= 0x80;
  if (failed_) s |= 0x01;
  return s;
}

void NandRawBus::build_onfi() {
  uint8_t p[256] = {};
  std::memcpy(p, "ONFI", 4);
  p[4] = 1 << 2;  // revision 2.0
  p[6] = bus16_ ? 1 : 0;
  std::memcpy(p + 32, "ZELVO       ", 12);
  std::memcpy(p + 44, "ZSIM-NAND           ", 20);
  put32(p + 80, page_);
  p[84] = static_cast<uint8_t>(oob_);
  p[85] = static_cast<uint8_t>(oob_ >> 8);
  put32(p + 92, pages_per_block_);
  put32(p + 96, blocks_);
  p[100] = 1;
  uint16_t crc = onfi_crc(p, 254);
  p[254] = static_cast<uint8_t>(crc);
  p[255] = static_cast<uint8_t>(crc >> 8);
  out_.clear();
  for (uint32_t copy = 0; copy < 3; ++copy) {
    out_.insert(out_.end(), p, p + 256);
    if (copy < onfi_bad_) out_[out_.size() - 1] ^= 0xff;
  }
  out_pos_ = 0;
}

void NandRawBus::command(uint8_t cmd) {
  uint32_t chip = control_ >> 8 & 7;
  switch (cmd) {
    case 0xFF:
      cmd_ = cmd;
      failed_ = false;
      addr_.clear();
      out_.clear();
      return;
    case 0x30:
      start_read();
      return;
    case 0xE0: {  // change read column
      uint32_t col = column();
      out_pos_ = col;
      return;
    }
    case 0x10:
    case 0x15:
      program();
      return;
    case 0xD0:
      erase();
      return;
    case 0x70:
    case 0x71:
      cmd_ = cmd;
      return;
    case 0x85:
      cmd_ = cmd;
      addr_.clear();
      return;
    default:
      break;
  }
  if (chip >= chips_ && cmd == 0x90) {
    cmd_ = cmd;
    addr_.clear();
    out_.assign(8, 0);
    return;
  }
  cmd_ = cmd;
  if (cmd == 0x00 || cmd == 0x01 || cmd == 0x50) read_area_ = cmd;
  if (cmd == 0x80 && page_ == 512) {
    // the pointer left by the preceding read command chooses the area
  } else if (cmd == 0x80) {
    read_area_ = 0x00;
  }
  addr_.clear();
  read_pending_ = false;
}

void NandRawBus::address(uint8_t a) {
  if (cmd_ == 0x85 || cmd_ == 0x05) {
    addr_.push_back(a);
    if (cmd_ == 0x85 && addr_.size() == 2) program_col_ = column();
    return;
  }
  addr_.push_back(a);
  if (cmd_ == 0x90) {
    if ((control_ >> 8 & 7) >= chips_) {
      out_.assign(8, 0);  // nothing answers on that chip select
    } else if (a == 0x20) {
      out_ = onfi_ ? std::vector<uint8_t>{'O', 'N', 'F', 'I', 0, 0, 0, 0} : std::vector<uint8_t>(8, 0);
    } else {
      out_ = id_;
      out_.resize(8, 0);
    }
    out_pos_ = 0;
  } else if (cmd_ == 0xEC) {
    build_onfi();
  } else if (cmd_ == 0xEE || cmd_ == 0xEF) {
    feature_addr_ = a;
    feature_in_ = 0;
    out_.assign(features_[a], features_[a] + 4);
    out_pos_ = 0;
  } else if (page_ == 512 && (cmd_ == 0x00 || cmd_ == 0x01 || cmd_ == 0x50)) {
    read_pending_ = true;  // small pages output without a confirm
  }
}

void NandRawBus::start_read() {
  uint32_t r = row(page_ > 512 ? 2 : 1);
  size_t at = chip_base() + static_cast<size_t>(r) * raw_page_size();
  out_.assign(raw_page_size(), 0xff);
  if (at + raw_page_size() <= storage_.size()) std::copy_n(storage_.begin() + static_cast<long>(at), raw_page_size(), out_.begin());
  uint32_t col = column();
  if (page_ == 512) col += read_area_ == 0x01 ? 256 : read_area_ == 0x50 ? page_ : 0;
  out_pos_ = col;
  busy_left_ = busy_polls_;
  read_pending_ = false;
}

uint8_t NandRawBus::data_out() {
  if (cmd_ == 0x70 || cmd_ == 0x71) return status();
  if (read_pending_) start_read();
  if (out_pos_ < out_.size()) return out_[out_pos_++];
  return 0xff;
}

void NandRawBus::data_in(uint8_t b) {
  if (cmd_ == 0xEF) {
    if (feature_in_ < 4) features_[feature_addr_][feature_in_++] = b;
    return;
  }
  if (cmd_ != 0x80 && cmd_ != 0x85) return;
  if (program_buf_.empty()) {
    program_buf_.assign(raw_page_size(), 0xff);
    uint32_t col = column();
    if (page_ == 512) col += read_area_ == 0x01 ? 256 : read_area_ == 0x50 ? page_ : 0;
    program_col_ = cmd_ == 0x85 ? program_col_ : col;
    program_row_ = row(page_ > 512 ? 2 : 1);
  }
  if (program_col_ < program_buf_.size()) program_buf_[program_col_++] = b;
}

void NandRawBus::program() {
  failed_ = false;
  if (program_buf_.empty()) {
    program_buf_.assign(raw_page_size(), 0xff);
    program_row_ = row(page_ > 512 ? 2 : 1);
  }
  size_t at = chip_base() + static_cast<size_t>(program_row_) * raw_page_size();
  uint32_t block = program_row_ / pages_per_block_;
  if (protected_ || std::find(program_fail_.begin(), program_fail_.end(), block) != program_fail_.end() ||
      at + raw_page_size() > storage_.size()) {
    failed_ = !protected_;
  } else {
    for (uint32_t i = 0; i < raw_page_size(); ++i) storage_[at + i] &= program_buf_[i];
  }
  program_buf_.clear();
  busy_left_ = busy_polls_;
  cmd_ = 0x70;
}

void NandRawBus::erase() {
  failed_ = false;
  uint32_t r = row(0);
  uint32_t block = r / pages_per_block_;
  size_t at = chip_base() + static_cast<size_t>(block) * pages_per_block_ * raw_page_size();
  size_t len = static_cast<size_t>(pages_per_block_) * raw_page_size();
  if (!protected_ && at + len <= storage_.size()) std::fill_n(storage_.begin() + static_cast<long>(at), len, 0xff);
  addr_.clear();
  busy_left_ = busy_polls_;
  cmd_ = 0x70;
}

}  // namespace sim
