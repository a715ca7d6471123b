#include "nor_flash.h"

namespace sim {

namespace {

constexpr uint32_t kExtendedTable = 0x31;  // query address of the vendor table

int floor_log2(uint32_t v) {
  int n = 0;
  while (v > 1) v >>= 1, ++n;
  return n;
}

void put16(std::vector<uint8_t>& q, uint32_t at, uint32_t v) {
  q[at] = static_cast<uint8_t>(v);
  q[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

NorFlash::NorFlash(const NorConfig& config, Clock* clock)
    : config_(config), clock_(clock), data_(config.window_size(), 0xFF), chips_(config.interleave), query_(0x100, 0) {
  uint32_t blocks = config_.chip_size() / config_.block_size();
  for (Chip& c : chips_) {
    c.locked.assign(blocks, config_.locked && config_.cmdset != NorConfig::kAmd);
    c.modes.assign(config_.partitions, Mode::kArray);
  }
  std::vector<uint8_t>& q = query_;
  q[0x10] = 'Q', q[0x11] = 'R', q[0x12] = 'Y';
  put16(q, 0x13, config_.cmdset);
  put16(q, 0x15, kExtendedTable);
  q[0x1B] = 0x27, q[0x1C] = 0x36;
  q[0x1F] = 4;                                 // 16 us per word
  q[0x20] = config_.buffer_bytes ? 7 : 0;      // 128 us per buffer
  // 64 ms per block erase in a timed bank; elsewhere not stated, as erases
  // finish at once and drivers need not wait for them.
  q[0x21] = config_.timed ? 6 : 0;
  q[0x23] = 4, q[0x24] = config_.buffer_bytes ? 4 : 0, q[0x25] = 4;
  q[0x27] = static_cast<uint8_t>(floor_log2(config_.chip_size()));
  put16(q, 0x28, config_.width == 1 ? 0 : 2);  // x8, or x8/x16
  put16(q, 0x2A, config_.buffer_bytes ? floor_log2(config_.buffer_bytes) : 0);
  q[0x2C] = 1;
  put16(q, 0x2D, blocks - 1);
  put16(q, 0x2F, config_.block_size() / 256);
  const uint32_t p = kExtendedTable;
  q[p] = 'P', q[p + 1] = 'R', q[p + 2] = 'I';
  if (config_.cmdset == NorConfig::kAmd) {
    static const uint8_t amd[] = {'1', '3', 0x00, 0x02, 0x04, 0x01, 0x04, 0x00, 0x00, 0x00, 0xB5, 0xC5, 0x02};
    for (uint32_t i = 0; i < sizeof amd; ++i) q[p + 3 + i] = amd[i];
  } else {
    // Version 1.1: erase suspend and instant block locking, programs allowed
    // while an erase is suspended, one protection register, no burst reads.
    static const uint8_t intel[] = {'1', '1', 0x22, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                                    0x33, 0x00, 0x01, 0x80, 0x00, 0x03, 0x03, 0x00, 0x00};
    for (uint32_t i = 0; i < sizeof intel; ++i) q[p + 3 + i] = intel[i];
    if (config_.partitions > 1) add_partition_regions();
  }
}

// Version 1.3 of the Intel/Sharp table: simultaneous operations (feature
// bit 9), and after the burst-read bytes one partition region of
// `partitions` identical partitions, each of one block type. Version 1.4
// has two more bytes after the region count and ends in the programming-
// region record.
void NorFlash::add_partition_regions() {
  std::vector<uint8_t>& q = query_;
  const uint32_t p = kExtendedTable;
  const bool v14 = config_.program_region != 0;
  q[p + 4] = v14 ? '4' : '3';
  q[p + 6] |= 0x02;
  const uint32_t blocks = config_.partition_size() / config_.block_size();
  std::vector<uint8_t> extra = {1};  // partition regions
  if (v14) extra.insert(extra.end(), {0x00, 0x00});
  const uint8_t region[] = {
      static_cast<uint8_t>(config_.partitions), static_cast<uint8_t>(config_.partitions >> 8),
      0x11, 0x00, 0x00,  // operations allowed, while programming, while erasing
      1,                 // block types
      static_cast<uint8_t>(blocks - 1), static_cast<uint8_t>((blocks - 1) >> 8),
      static_cast<uint8_t>(config_.block_size() >> 8), static_cast<uint8_t>(config_.block_size() >> 16),
      0x64, 0x00,  // minimum erase cycles (x1000)
      0x01, 0x03,  // bits per cell, block capabilities
  };
  extra.insert(extra.end(), region, region + sizeof region);
  if (v14) {
    // Region shift, reserved, control-valid, reserved, control-invalid, reserved.
    uint8_t shift = 0;
    while ((1u << shift) < config_.program_region) ++shift;
    extra.insert(extra.end(), {shift, 0x00, 0x08, 0x00, 0x10, 0x00});
  }
  for (uint32_t i = 0; i < extra.size(); ++i) q[p + 21 + i] = extra[i];
}

void NorFlash::reset() {
  for (Chip& c : chips_) {
    c.modes.assign(config_.partitions, Mode::kArray);
    c.pending = Pending::kNone;
    c.status = 0;
    c.erase = Operation{};
    c.program = Operation{};
  }
}

void NorFlash::settle(uint32_t chip) {
  Chip& c = chips_[chip];
  uint64_t now = now_ns();
  if (c.program.active && now >= c.program.done_ns) finish(chip, c.program);
  if (c.erase.active && !c.erase.suspended && now >= c.erase.done_ns) finish(chip, c.erase);
}

void NorFlash::start(uint32_t chip, Operation& op, int erase_block, uint64_t us,
                     std::vector<std::pair<uint32_t, uint32_t>> words) {
  op = Operation{};
  op.active = true;
  op.erase_block = erase_block;
  op.words = std::move(words);
  if (config_.stuck) op.done_ns = UINT64_MAX;
  else if (!clock_ || !config_.timed) finish(chip, op);
  else op.done_ns = now_ns() + us * 1000;
}

void NorFlash::finish(uint32_t chip, Operation& op) {
  if (op.erase_block == -2) {
    for (uint32_t b = 0; b < chips_[chip].locked.size(); ++b) erase_block(chip, b);
  } else if (op.erase_block >= 0) {
    erase_block(chip, static_cast<uint32_t>(op.erase_block));
  } else {
    for (auto& [w, v] : op.words) program(chip, w, v);
  }
  op = Operation{};
}

// An erase stops where it is and keeps the time it still needs; a program
// running inside a suspended erase is not suspended here.
bool NorFlash::suspend_erase(Chip& c) {
  if (!c.erase.active || c.erase.suspended || c.program.active) return false;
  uint64_t now = now_ns();
  c.erase.left_ns = c.erase.done_ns > now ? c.erase.done_ns - now : 0;
  if (c.erase.done_ns == UINT64_MAX) c.erase.left_ns = UINT64_MAX;
  c.erase.suspended = true;
  ++suspends_;
  return true;
}

bool NorFlash::resume_erase(Chip& c) {
  if (!c.erase.suspended || c.program.active) return false;
  c.erase.suspended = false;
  c.erase.done_ns = c.erase.left_ns == UINT64_MAX ? UINT64_MAX : now_ns() + c.erase.left_ns;
  return true;
}

// What a busy chip drives onto the bus. Intel/Sharp chips show their status
// register whatever the read mode. AMD/Fujitsu chips toggle DQ6 on every
// read, with DQ7 low during an erase and the inverse of the datum's bit 7
// during a program.
uint32_t NorFlash::busy_output(Chip& c, uint32_t word) {
  if (config_.cmdset != NorConfig::kAmd) return c.status & 0x7F;
  c.toggle = !c.toggle;
  uint32_t dq7 = 0;
  if (c.program.active)
    for (auto& [w, v] : c.program.words)
      if (w == word) dq7 = ~v & 0x80;
  return dq7 | (c.toggle ? 0x40 : 0);
}

uint8_t NorFlash::query_byte(uint32_t index) const { return index < query_.size() ? query_[index] : 0; }

uint32_t NorFlash::word_value(uint32_t chip, uint32_t word) const {
  uint32_t at = word * config_.bank_width() + chip * config_.width;
  uint32_t v = 0;
  for (uint32_t j = 0; j < config_.width; ++j) v |= uint32_t{data_[at + j]} << (8 * j);
  return v;
}

uint32_t NorFlash::busy_partition(const Chip& c) const {
  if (c.program.active && !c.program.words.empty()) return partition_of(c.program.words.front().first);
  if (c.erase.active && c.erase.erase_block >= 0)
    return static_cast<uint32_t>(c.erase.erase_block) * config_.block_size() / config_.partition_size();
  return 0;
}

uint32_t NorFlash::chip_output(uint32_t chip, uint32_t word) {
  settle(chip);
  Chip& c = chips_[chip];
  const Mode mode = c.modes[partition_of(word)];
  if (busy(c)) {
    if (partition_of(word) == busy_partition(c)) return busy_output(c, word);
    // Another partition is busy: this one's status says so (not ready,
    // bit 0 set), and its other modes read as usual.
    if (mode == Mode::kStatus) return (c.status & 0x7E) | 0x01;
  }
  switch (mode) {
    case Mode::kArray:
      // Inside a suspended AMD erase block DQ2 toggles instead of data.
      if (config_.cmdset == NorConfig::kAmd && c.erase.suspended &&
          block_of(word) == static_cast<uint32_t>(c.erase.erase_block)) {
        c.toggle = !c.toggle;
        return c.toggle ? 0x04 : 0;
      }
      return word_value(chip, word);
    case Mode::kQuery: return query_byte(word);
    case Mode::kStatus: return 0x80 | (c.status & 0x7F);
    case Mode::kIdentifier: {
      uint32_t in_block = word & (config_.block_size() / config_.width - 1);
      if (in_block == 0) return config_.manufacturer;
      if (in_block == 1) return config_.device;
      if (in_block == 2) return c.locked[block_of(word)] ? 1 : 0;
      return 0;
    }
  }
  return 0;
}

// Each chip a bus read reaches drives its word once, however many of the
// word's bytes the read takes: a busy AMD/Fujitsu chip's toggle bits flip
// once per read, not once per byte.
uint32_t NorFlash::read(uint32_t offset, int width) {
  if (offset + width > data_.size()) return ~0u;
  uint32_t v = 0;
  uint32_t driven_word = ~0u, driven_chip = ~0u, output = 0;
  for (int b = 0; b < width; ++b) {
    uint32_t at = offset + b;
    uint32_t word = at / config_.bank_width();
    uint32_t lane = at % config_.bank_width();
    uint32_t chip = lane / config_.width;
    if (word != driven_word || chip != driven_chip) {
      output = chip_output(chip, word);
      driven_word = word;
      driven_chip = chip;
    }
    uint32_t byte = (output >> (8 * (lane % config_.width))) & 0xFF;
    v |= byte << (8 * b);
  }
  return v;
}

void NorFlash::write(uint32_t offset, int width, uint32_t value) {
  if (static_cast<uint32_t>(width) != config_.bank_width() || offset % width || offset + width > data_.size()) {
    ++odd_writes_;
    return;
  }
  uint32_t word = offset / config_.bank_width();
  uint32_t mask = config_.width == 4 ? ~0u : (1u << (8 * config_.width)) - 1;
  for (uint32_t chip = 0; chip < config_.interleave; ++chip)
    chip_write(chip, word, (value >> (8 * config_.width * chip)) & mask);
}

bool NorFlash::program(uint32_t chip, uint32_t word, uint32_t value) {
  if (chips_[chip].locked[block_of(word)]) return false;
  uint32_t at = word * config_.bank_width() + chip * config_.width;
  for (uint32_t j = 0; j < config_.width; ++j) data_[at + j] &= static_cast<uint8_t>(value >> (8 * j));
  ++operations_;
  return true;
}

bool NorFlash::erase_block(uint32_t chip, uint32_t block) {
  if (chips_[chip].locked[block]) return false;
  uint32_t words = config_.block_size() / config_.width;
  for (uint32_t w = block * words; w < (block + 1) * words; ++w) {
    uint32_t at = w * config_.bank_width() + chip * config_.width;
    for (uint32_t j = 0; j < config_.width; ++j) data_[at + j] = 0xFF;
  }
  ++operations_;
  return true;
}

void NorFlash::chip_write(uint32_t chip, uint32_t word, uint32_t value) {
  settle(chip);
  Chip& c = chips_[chip];
  if (config_.cmdset == NorConfig::kAmd) amd_command(c, chip, word, value);
  else intel_command(c, chip, word, value);
}

void NorFlash::intel_command(Chip& c, uint32_t chip, uint32_t word, uint32_t value) {
  const uint8_t cmd = static_cast<uint8_t>(value);
  Mode& mode = c.modes[partition_of(word)];
  if (busy(c)) {
    if (partition_of(word) != busy_partition(c)) {
      // Another partition's algorithm runs: this one only changes its read mode.
      if (cmd == 0xFF || cmd == 0xF0) mode = Mode::kArray;
      else if (cmd == 0x70) mode = Mode::kStatus;
      else if (cmd == 0x90) mode = Mode::kIdentifier;
      else if (cmd == 0x98 && !config_.jedec_only) mode = Mode::kQuery;
      return;
    }
    // A running algorithm takes only a status read or an erase suspend.
    if (cmd == 0xB0 && suspend_erase(c)) c.status |= 0x40;
    mode = Mode::kStatus;
    return;
  }
  Pending pending = c.pending;
  c.pending = Pending::kNone;
  switch (pending) {
    case Pending::kProgram:
      if (c.locked[block_of(word)]) c.status |= 0x12;
      else start(chip, c.program, -1, word_us(), {{word, value}});
      mode = Mode::kStatus;
      return;
    case Pending::kEraseSetup:
      if (cmd != 0xD0 || c.erase.active) c.status |= 0x30;
      else if (c.locked[block_of(word)]) c.status |= 0x22;
      else start(chip, c.erase, static_cast<int>(block_of(word)), erase_us());
      mode = Mode::kStatus;
      return;
    case Pending::kLockSetup:
      if (cmd == 0x01 || cmd == 0x2F) c.locked[block_of(word)] = true;
      else if (cmd == 0xD0 && config_.cmdset == NorConfig::kSt) c.locked.assign(c.locked.size(), false);
      else if (cmd == 0xD0) c.locked[block_of(word)] = false;
      else c.status |= 0x30;
      mode = Mode::kStatus;
      return;
    case Pending::kBufferCount:
      c.buffer_left = value + 1;
      c.buffer.clear();
      if (c.buffer_left * config_.width > config_.buffer_bytes) {
        c.status |= 0x30;
        return;
      }
      c.pending = Pending::kBufferData;
      return;
    case Pending::kBufferData:
      c.buffer.emplace_back(word, value);
      c.pending = --c.buffer_left ? Pending::kBufferData : Pending::kBufferConfirm;
      return;
    case Pending::kBufferConfirm:
      if (cmd != 0xD0) c.status |= 0x30;
      else if (c.locked[c.buffer_block]) c.status |= 0x12;
      else start(chip, c.program, -1, buffer_us(), c.buffer);
      mode = Mode::kStatus;
      return;
    default: break;
  }
  switch (cmd) {
    case 0xFF: case 0xF0: mode = Mode::kArray; break;
    case 0x90: mode = Mode::kIdentifier; break;
    case 0x98: if (!config_.jedec_only) mode = Mode::kQuery; break;
    case 0x70: mode = Mode::kStatus; break;
    case 0x50: c.status &= 0x40; break;
    case 0x40: case 0x10: case 0x41: c.pending = Pending::kProgram; break;
    case 0x20: c.pending = Pending::kEraseSetup; mode = Mode::kStatus; break;
    case 0x60: c.pending = Pending::kLockSetup; mode = Mode::kStatus; break;
    case 0xE8: case 0xE9:
      if (config_.buffer_bytes) {
        c.pending = Pending::kBufferCount;
        c.buffer_block = block_of(word);
      }
      mode = Mode::kStatus;
      break;
    case 0xD0:
      if (resume_erase(c)) c.status &= ~0x40;
      mode = Mode::kStatus;
      break;
    case 0xB0: mode = Mode::kStatus; break;  // nothing running to suspend
    default: break;  // not a command of this set: ignored
  }
}

void NorFlash::amd_command(Chip& c, uint32_t chip, uint32_t word, uint32_t value) {
  const uint8_t cmd = static_cast<uint8_t>(value);
  const uint32_t unlock = word & 0x7FF;
  Mode& mode = c.modes[0];
  if (busy(c)) {
    // A running algorithm takes only an erase suspend.
    if (cmd == 0xB0) suspend_erase(c);
    c.pending = Pending::kNone;
    return;
  }
  if (cmd == 0x30 && c.pending == Pending::kNone && resume_erase(c)) return;
  Pending pending = c.pending;
  c.pending = Pending::kNone;
  switch (pending) {
    case Pending::kProgram:
      if (!c.locked[block_of(word)]) start(chip, c.program, -1, word_us(), {{word, value}});
      return;
    case Pending::kAmdUnlock1:
      if (cmd == 0x55 && unlock == 0x2AA) c.pending = Pending::kAmdUnlock2;
      return;
    case Pending::kAmdUnlock2:
      if (cmd == 0x25) {
        c.pending = Pending::kBufferCount;
        c.buffer_block = block_of(word);
        return;
      }
      if (unlock != 0x555) return;
      if (cmd == 0x90) mode = Mode::kIdentifier;
      else if (cmd == 0xA0) c.pending = Pending::kProgram;
      else if (cmd == 0x80) c.pending = Pending::kAmdErase;
      else if (cmd == 0xF0) mode = Mode::kArray;
      return;
    case Pending::kAmdErase:
      if (cmd == 0xAA && unlock == 0x555) c.pending = Pending::kAmdErase1;
      return;
    case Pending::kAmdErase1:
      if (cmd == 0x55 && unlock == 0x2AA) c.pending = Pending::kAmdErase2;
      return;
    case Pending::kAmdErase2:
      if (c.erase.active) return;  // no second erase inside a suspended one
      if (cmd == 0x30 || cmd == 0x50) start(chip, c.erase, static_cast<int>(block_of(word)), erase_us());
      else if (cmd == 0x10 && unlock == 0x555) start(chip, c.erase, -2, erase_us() * c.locked.size());
      return;
    case Pending::kBufferCount:
      c.buffer_left = value + 1;
      c.buffer.clear();
      if (c.buffer_left * config_.width <= config_.buffer_bytes) c.pending = Pending::kBufferData;
      return;
    case Pending::kBufferData:
      c.buffer.emplace_back(word, value);
      c.pending = --c.buffer_left ? Pending::kBufferData : Pending::kBufferConfirm;
      return;
    case Pending::kBufferConfirm:
      if (cmd == 0x29) start(chip, c.program, -1, buffer_us(), c.buffer);
      return;
    default: break;
  }
  if (cmd == 0xF0 || cmd == 0xFF) mode = Mode::kArray;
  else if (cmd == 0xAA && unlock == 0x555) c.pending = Pending::kAmdUnlock1;
  else if (cmd == 0x98 && !config_.jedec_only) mode = Mode::kQuery;
}

}  // namespace sim
