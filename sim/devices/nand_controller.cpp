#include "nand_controller.h"

#include <cstring>

namespace sim {

namespace {

uint32_t log2_of(uint64_t v) { return v ? 63 - static_cast<uint32_t>(__builtin_clzll(v)) : 0; }

// Bus base of a chip: the external-bus window ends at 0x20000000.
bool all_ones(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != 0xff) return false;
  return true;
}

uint32_t bus_base(const NandConfig& c) {
  return c.size() <= 0x10000000u ? static_cast<uint32_t>(0x20000000u - c.size()) : 0;
}

}  // namespace

bool NandHostInterface::read_register(uint32_t offset, uint32_t& value) {
  value = offset == 0 ? status_ : words_[offset / 4];
  return true;
}

bool NandHostInterface::write_register(uint32_t offset, uint32_t value) {
  if (offset == 0x08) status_ &= ~value;
  words_[offset / 4] = value;
  return true;
}

NandController::NandController(const NandConfig& config, NandHostInterface& host)
    : RegisterDevice(kBase, 0x400, "nand controller"),
      config_(config),
      host_(host),
      array_(std::make_unique<NandArray>(config)),
      stall_reads_(config.stall_reads) {
  for (int t = 0; t <= 12; ++t) bch_.push_back(t ? std::make_unique<BchCode>(t) : nullptr);
  reset_registers();
}

void NandController::replace_chip(const NandConfig& config) {
  array_.reset();  // the old image file is closed before a new one opens
  config_ = config;
  array_ = std::make_unique<NandArray>(config);
  stall_reads_ = config.stall_reads;
  for (Cached& c : erased_verdict_) c = {};
  std::memset(cache_, 0, sizeof(cache_));
  host_.clear();
  reset_registers();
}

uint32_t NandController::config_word(const NandConfig& c) {
  uint32_t block_code = c.block_size == 128 * 1024 ? 1 : c.block_size == 8 * 1024 ? 2 : c.block_size == 512 * 1024 ? 3
                        : c.block_size == 256 * 1024 ? 4 : 0;
  uint32_t page_code = c.page_size == 2048 ? 1 : c.page_size == 4096 ? 2 : 0;
  uint32_t row_bytes = (log2_of(c.pages()) + 7) / 8;
  return block_code << 28 | log2_of(c.size() >> 22) << 24 | page_code << 20 | (row_bytes + 2) << 16 | 2u << 12 |
         row_bytes << 8;
}

uint32_t NandController::acc_word(const NandConfig& c) {
  uint32_t level = static_cast<uint32_t>(c.ecc_level);
  return 1u << 31 | 1u << 29 | 1u << 28 | 1u << 26 | level << 20 | level << 16 | c.spare_per_step << 8 |
         c.spare_per_step;
}

void NandController::reset_registers() {
  std::memset(regs_, 0, sizeof(regs_));
  regs_[kRevision / 4] = 0x0302;
  regs_[kCsSelect / 4] = 1u << 8 | 1u << 0;
  regs_[kCsXor / 4] = 1u << 0;
  regs_[kAcc / 4] = acc_word(config_);
  regs_[kChipConfig / 4] = config_word(config_);
  regs_[kTiming1 / 4] = 0x6545434A;
  regs_[kTiming2 / 4] = 0x00000FD6;
  regs_[kStatus / 4] = kControllerReady | kFlashReady;
}

bool NandController::read_register(uint32_t offset, uint32_t& value) {
  if (offset >= kCache) {
    const uint8_t* b = cache_ + (offset - kCache);
    value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
            static_cast<uint32_t>(b[3]) << 24;
    return true;
  }
  if (offset > kLastRegister) return false;
  value = regs_[offset / 4];
  return true;
}

bool NandController::write_register(uint32_t offset, uint32_t value) {
  if (offset >= kCache) {
    uint8_t* b = cache_ + (offset - kCache);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
    return true;
  }
  if (offset > kLastRegister || offset == kFlashId || offset == kFlashIdExt || offset == kStatus ||
      (offset >= kSpareRead && offset < kSpareWrite) || offset == kRevision)
    return offset <= kLastRegister;  // read-only words ignore writes
  regs_[offset / 4] = value;
  if (offset == kCommand) run(static_cast<uint8_t>(value >> 24));
  return true;
}

NandController::Target NandController::target() const {
  uint32_t cs = regs_[kExtAddress / 4] >> 16 & 7;
  uint32_t low = regs_[kAddress / 4];
  if (regs_[kCsXor / 4] & (1u << cs)) low ^= bus_base(config_);
  uint64_t offset = static_cast<uint64_t>(regs_[kExtAddress / 4] & 0xffff) << 32 | low;
  Target t{cs == 0 && offset < config_.size(), 0, 0, 0};
  if (!t.present) return t;
  t.page = offset / config_.page_size;
  t.sector = static_cast<uint32_t>(offset % config_.page_size) / 512;
  t.block = static_cast<uint32_t>(offset / config_.block_size);
  return t;
}

void NandController::run(uint8_t command) {
  uint32_t& status = regs_[kStatus / 4];
  status = 0;
  Target t = target();
  if (command == 0x01 && stall_reads_ != 0) {
    if (stall_reads_ > 0) --stall_reads_;
    return;  // never ready: the next command starts afresh
  }
  status = kControllerReady | kFlashReady;
  bool chip_selected = (regs_[kExtAddress / 4] >> 16 & 7) == 0;
  if (command == 0x07 && chip_selected) return read_id(t);  // the ID read ignores the address
  if (!t.present) return;
  switch (command) {
    case 0x01: read_sector(t); break;
    case 0x02: read_spare(t); break;
    case 0x04: program_sector(t, false); break;
    case 0x05: program_sector(t, true); break;
    case 0x07: read_id(t); break;
    case 0x08: erase(t); break;
    default: break;
  }
}

int NandController::ecc_level(uint32_t block) const {
  uint32_t acc = regs_[kAcc / 4];
  return static_cast<int>(block == 0 ? acc >> 20 & 0xf : acc >> 16 & 0xf);
}

uint32_t NandController::spare_per_step(uint32_t block) const {
  uint32_t acc = regs_[kAcc / 4];
  uint32_t s = block == 0 ? acc >> 8 & 0x3f : acc & 0x3f;
  return s >= 16 && s <= config_.spare_per_step ? s : config_.spare_per_step;
}

void NandController::spare_to_registers(const uint8_t* spare) {
  for (int w = 0; w < 4; ++w)
    regs_[kSpareRead / 4 + w] = static_cast<uint32_t>(spare[4 * w]) << 24 | static_cast<uint32_t>(spare[4 * w + 1]) << 16 |
                                static_cast<uint32_t>(spare[4 * w + 2]) << 8 | spare[4 * w + 3];
}

void NandController::spare_from_registers(uint8_t* spare) const {
  for (int w = 0; w < 4; ++w)
    for (int k = 0; k < 4; ++k) spare[4 * w + k] = static_cast<uint8_t>(regs_[kSpareWrite / 4 + w] >> (24 - 8 * k));
}

void NandController::read_sector(const Target& t) {
  std::vector<uint8_t> page(array_->raw_page_size());
  array_->read_page(t.page, page.data());
  uint8_t* data = page.data() + 512 * t.sector;
  uint8_t* spare = page.data() + config_.page_size + config_.spare_per_step * t.sector;
  int level = (regs_[kAcc / 4] & (1u << 31)) ? ecc_level(t.block) : 0;
  uint32_t s = spare_per_step(t.block);
  EccVerdict verdict;
  if (level == NandConfig::kHamming) {
    verdict = nand_hamming_correct(data, spare + 6);
    if (verdict.kind == EccVerdict::kCorrected) host_.latch(NandHostInterface::kCorrected);
  } else if (level >= 1 && level <= 12) {
    const BchCode& code = *bch_[static_cast<size_t>(level)];
    uint32_t free = s - code.ecc_bytes();
    std::vector<uint8_t> message(data, data + 512);
    message.insert(message.end(), spare, spare + free);
    bool erased = all_ones(data, 512) && all_ones(spare, s);
    if (erased && erased_verdict_[static_cast<size_t>(level)].known) {
      verdict = erased_verdict_[static_cast<size_t>(level)].verdict;  // erased sectors are many and alike
    } else {
      verdict = code.correct(message.data(), static_cast<uint32_t>(message.size()), spare + free);
      if (erased) erased_verdict_[static_cast<size_t>(level)] = {true, verdict};
    }
    if (verdict.kind == EccVerdict::kCorrected) {
      std::memcpy(data, message.data(), 512);
      std::memcpy(spare, message.data() + 512, free);
      uint32_t threshold = regs_[kCorrThreshold / 4] ? regs_[kCorrThreshold / 4] : 1;
      if (static_cast<uint32_t>(verdict.flips) >= threshold) host_.latch(NandHostInterface::kCorrected);
    }
  }
  if (verdict.kind == EccVerdict::kUncorrectable) host_.latch(NandHostInterface::kUncorrectable);
  std::memcpy(cache_, data, 512);
  spare_to_registers(spare);
  regs_[kStatus / 4] |= kDataValid | kSpareValid;
}

void NandController::read_spare(const Target& t) {
  std::vector<uint8_t> page(array_->raw_page_size());
  array_->read_page(t.page, page.data());
  spare_to_registers(page.data() + config_.page_size + config_.spare_per_step * t.sector);
  regs_[kStatus / 4] |= kSpareValid;
}

void NandController::program_sector(const Target& t, bool spare_only) {
  std::vector<uint8_t> spare(config_.spare_per_step, 0xFF);
  spare_from_registers(spare.data());
  uint32_t spare_at = config_.page_size + config_.spare_per_step * t.sector;
  bool ok;
  if (spare_only) {
    ok = array_->program(t.page, spare_at, spare.data(), config_.spare_per_step);
  } else {
    int level = ecc_level(t.block);
    uint32_t s = spare_per_step(t.block);
    if (level == NandConfig::kHamming) {
      nand_hamming_calculate(cache_, spare.data() + 6);
    } else if (level >= 1 && level <= 12) {
      const BchCode& code = *bch_[static_cast<size_t>(level)];
      uint32_t free = s - code.ecc_bytes();
      std::vector<uint8_t> message(cache_, cache_ + 512);
      message.insert(message.end(), spare.begin(), spare.begin() + free);
      code.encode(message.data(), static_cast<uint32_t>(message.size()), spare.data() + free);
    }
    // Data and spare go in one program of the sector's bytes.
    std::vector<uint8_t> page(array_->raw_page_size(), 0xFF);
    std::memcpy(page.data() + 512 * t.sector, cache_, 512);
    std::memcpy(page.data() + spare_at, spare.data(), config_.spare_per_step);
    // A power cut leaves the first half of the sector's data programmed.
    ok = array_->program(t.page, 0, page.data(), array_->raw_page_size(), 512 * t.sector + 256);
  }
  if (!ok) regs_[kStatus / 4] |= kFailed;
}

void NandController::read_id(const Target&) {
  uint8_t id[8] = {};
  for (size_t i = 0; i < config_.id.size() && i < 8; ++i) id[i] = config_.id[i];
  regs_[kFlashId / 4] = static_cast<uint32_t>(id[0]) << 24 | static_cast<uint32_t>(id[1]) << 16 |
                        static_cast<uint32_t>(id[2]) << 8 | id[3];
  regs_[kFlashIdExt / 4] = static_cast<uint32_t>(id[4]) << 24;
}

void NandController::erase(const Target& t) {
  if (!array_->erase(t.block)) regs_[kStatus / 4] |= kFailed;
}

}  // namespace sim
