#include "emac.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "board.h"
#include "net_link.h"

namespace sim {

// ---- PHY --------------------------------------------------------------------

void EmacPhy::reset() {
  control_ = kControlReset;
  advertise_ = kAdvertiseReset;
  std::fill(std::begin(other_), std::end(other_), 0);
}

void EmacPhy::set_link(bool up) {
  if (link_ && !up) link_dropped_ = true;
  link_ = up;
}

uint16_t EmacPhy::read(int reg) {
  switch (reg) {
    case 0:
      return control_;
    case 1: {
      // 100BASE-TX and 10BASE-T, half and full; can negotiate; extended
      // registers. Link is latched low: a drop shows in one read.
      uint16_t status = 0x7809;
      if (link_ && !link_dropped_) status |= 0x0004;
      if (negotiated()) status |= 0x0020;
      link_dropped_ = false;
      return status;
    }
    case 2:
      return kId1;
    case 3:
      return kId2;
    case 4:
      return advertise_;
    case 5:
      return negotiated() ? partner_ : 0;
    default:
      return other_[reg & 31];
  }
}

void EmacPhy::write(int reg, uint16_t value) {
  switch (reg) {
    case 0:
      if (value & 0x8000) {
        reset();
        return;
      }
      control_ = value & ~0x0200;  // restart completes at once
      return;
    case 1:
    case 2:
    case 3:
    case 5:
      return;  // read-only
    case 4:
      advertise_ = value;
      return;
    default:
      other_[reg & 31] = value;
  }
}

// ---- MAC --------------------------------------------------------------------

Emac::Emac(Board& board, int unit, IrqLine irq)
    : RegisterDevice(kBase[unit], kSize, unit ? "emac 1" : "emac 0"), board_(board), unit_(unit), irq_(irq) {
  reset();
}

Emac::~Emac() { port_.reset(); }

void Emac::attach_port(std::unique_ptr<EmacPort> port) { port_ = std::move(port); }

void Emac::reset() {
  phy_ = EmacPhy();
  phy_present_ = phy_default_;
  mdio_muted_ = false;
  tx_held_ = false;
  ++mdio_generation_;
  rx_control_ = 0;
  rx_max_ = tx_max_ = 1536;
  mdio_clock_ = mdio_data_ = int_mask_ = int_status_ = config_ = tx_control_ = tx_threshold_ = counter_control_ = 0;
  std::fill(std::begin(match_), std::end(match_), 0);
  std::fill(std::begin(rx_stats_), std::end(rx_stats_), 0);
  std::fill(std::begin(tx_stats_), std::end(tx_stats_), 0);
  std::fill(std::begin(dma_), std::end(dma_), 0);
  rx_ = tx_ = Channel();
  memory_.assign((kSize - kDescriptors) / 4, 0);
  inject_bits_ = 0;
  inject_length_ = -1;
  inject_clear_end_ = false;
  sent_.clear();
  update_irq();
}

uint8_t* Emac::ram(uint32_t phys, uint32_t len) {
  if (phys < 0x10000000) return board_.kseg_memory(0x80000000u | phys, len);
  if (phys >= 0x20000000 && phys < 0x30000000) return board_.kernel_ram(0xC0000000u + (phys - 0x20000000u), len);
  return nullptr;
}

bool Emac::descriptor_in_window(const Channel& c, uint32_t index) const {
  uint32_t at = c.ring + 8 * index;
  return at >= base() + kDescriptors && at + 8 <= base() + kSize;
}

uint32_t& Emac::descriptor_word(const Channel& c, uint32_t index, int word) {
  return memory_[(c.ring + 8 * index - base() - kDescriptors) / 4 + word];
}

void Emac::advance(Channel& c, uint32_t status) { c.index = (status & kWrap) ? 0 : c.index + 1; }

void Emac::update_irq() {
  uint32_t status = 0;
  if (rx_.int_status & rx_.int_mask) status |= 2;
  if (int_status_ & int_mask_) status |= 4;
  dma_[kDmaIntStatus / 4] = status;
  irq_.set(status & dma_[kDmaIntMask / 4]);
}

// Sends the owned descriptors from the channel's index, gathering start to end.
void Emac::transmit() {
  if (tx_held_ || !(tx_.config & 1) || !(dma_[0] & 1) || !(config_ & 1)) return;
  std::vector<uint8_t> frame;
  while (descriptor_in_window(tx_, tx_.index)) {
    uint32_t& status = descriptor_word(tx_, tx_.index, 0);
    if (!(status & kOwned)) break;
    uint32_t buffer = descriptor_word(tx_, tx_.index, 1);
    uint32_t len = status >> 16;
    if (status & kStart) frame.clear();
    if (const uint8_t* p = ram(buffer, len)) frame.insert(frame.end(), p, p + len);
    if (status & kEnd) {
      if (frame.size() > tx_max_ + 4u) frame.resize(tx_max_ + 4u);
      tx_stats_[kTxFrames]++;
      tx_stats_[kTxBytes] += static_cast<uint32_t>(frame.size()) + 4;
      if (wire_up()) {
        sent_.push_back(frame);
        if (sink_) sink_(frame);
      }
      frame.clear();
    }
    status &= ~kOwned;
    tx_.int_status |= 2;
    advance(tx_, status);
  }
  update_irq();
}

void Emac::hold_transmit(bool hold) {
  tx_held_ = hold;
  transmit();
}

void Emac::inject_rx_status(uint32_t bits, int length_override, bool clear_end) {
  inject_bits_ = bits;
  inject_length_ = length_override;
  inject_clear_end_ = clear_end;
}

bool Emac::accepts(const std::vector<uint8_t>& frame) const {
  if (frame.size() < 14) return false;
  const uint8_t* d = frame.data();
  if (rx_control_ & 8) return true;
  if (d[0] & 1) {
    if (std::all_of(d, d + 6, [](uint8_t b) { return b == 0xFF; })) return true;
    if (rx_control_ & 2) return true;
  }
  for (int n = 0; n < 8; ++n) {
    uint32_t lo = match_[2 * n], hi = match_[2 * n + 1];
    if (!(hi & 0x10000)) continue;
    uint8_t a[6] = {static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi), static_cast<uint8_t>(lo >> 24),
                    static_cast<uint8_t>(lo >> 16), static_cast<uint8_t>(lo >> 8), static_cast<uint8_t>(lo)};
    if (std::equal(a, a + 6, d)) return true;
  }
  return false;
}

Emac::RxResult Emac::receive(const std::vector<uint8_t>& frame) {
  if (!wire_up()) return RxResult::kNoLink;
  if (rx_tap_) rx_tap_(frame);
  if (!(config_ & 1) || !(dma_[0] & 1) || !(rx_.config & 1)) return RxResult::kStopped;
  if (!accepts(frame)) {
    rx_stats_[kRxFiltered]++;
    return RxResult::kFiltered;
  }
  if (!descriptor_in_window(rx_, rx_.index)) return RxResult::kStopped;
  uint32_t& status = descriptor_word(rx_, rx_.index, 0);
  uint32_t buffer = descriptor_word(rx_, rx_.index, 1);
  if (!(status & kOwned) || !buffer) {
    rx_stats_[kRxNoDescriptor]++;
    return RxResult::kNoDescriptor;
  }
  // Pad, frame and FCS, cut to the receive maximum.
  std::vector<uint8_t> bytes;
  if (rx_control_ & (1u << 10)) bytes.assign(2, 0);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  uint32_t fcs = static_cast<uint32_t>(crc32(0, frame.data(), static_cast<uInt>(frame.size())));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
  uint32_t errors = inject_bits_;
  if (bytes.size() > rx_max_) {
    bytes.resize(rx_max_);
    errors |= kRxLengthError;
  }
  if (uint8_t* p = ram(buffer, static_cast<uint32_t>(bytes.size()))) std::memcpy(p, bytes.data(), bytes.size());
  uint32_t length = inject_length_ >= 0 ? static_cast<uint32_t>(inject_length_) : static_cast<uint32_t>(bytes.size());
  uint32_t flags = kStart | (inject_clear_end_ ? 0 : kEnd) | (status & kWrap) | (errors & 0x1F);
  status = (length & 0xFFF) << 16 | flags;
  if (errors & kRxCrcError) rx_stats_[kRxCrc]++;
  if (errors & kRxLengthError) rx_stats_[kRxLength]++;
  inject_bits_ = 0;
  inject_length_ = -1;
  inject_clear_end_ = false;
  rx_stats_[kRxFrames]++;
  rx_stats_[kRxBytes] += static_cast<uint32_t>(frame.size()) + 4;
  if (frame[0] & 1) rx_stats_[std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xFF; })
                                  ? kRxBroadcast
                                  : kRxMulticast]++;
  advance(rx_, status);
  rx_.int_status |= 2;
  update_irq();
  return RxResult::kDelivered;
}

// Start 01, operation 10 read or 01 write, PHY in bits 27-23, register in
// 22-18, data in 15-0. The result and the done interrupt come later.
void Emac::mdio_command(uint32_t command) {
  uint64_t generation = ++mdio_generation_;
  board_.clock().at(board_.clock().cycles() + kMdioCycles, [this, command, generation] {
    if (generation != mdio_generation_ || mdio_muted_) return;
    int phy = (command >> 23) & 31, reg = (command >> 18) & 31, op = (command >> 28) & 3;
    bool here = phy_present_ && phy == kPhyAddress[unit_];
    if (op == 2) mdio_data_ = (command & 0xFFFF0000u) | (here ? phy_.read(reg) : 0xFFFF);
    else if (op == 1 && here) phy_.write(reg, static_cast<uint16_t>(command));
    int_status_ |= 1;
    update_irq();
  });
}

bool Emac::read_register(uint32_t offset, uint32_t& value) {
  if (offset >= kDescriptors) {
    value = memory_[(offset - kDescriptors) / 4];
    return true;
  }
  if (offset >= kRxChannel && offset < kTxChannel + 0x14) {
    const Channel& c = offset < kTxChannel ? rx_ : tx_;
    uint32_t words[5] = {c.config, c.int_status, c.int_mask, c.burst, c.ring};
    uint32_t r = (offset & 0x7F) / 4;
    if ((offset & 0x7F) >= 0x14) return false;
    value = words[r];
    return true;
  }
  if (offset >= kDma && offset < kDma + 0x30) {
    update_irq();
    if (offset == kDma + kReadback) {
      value = (dma_[kReadbackSelect / 4] & 0x100) ? ((tx_.index & 0xFF) << 17) | ((rx_.index & 0xFF) << 1) : 0;
    } else {
      value = dma_[(offset - kDma) / 4];
    }
    return true;
  }
  if (offset >= kPerfectMatch && offset < kPerfectMatch + 64) {
    value = match_[(offset - kPerfectMatch) / 4];
    return true;
  }
  if (offset >= kRxStats && offset < kRxStats + 4 * kRxStatWords) {
    value = rx_stats_[(offset - kRxStats) / 4];
    return true;
  }
  if (offset >= kTxStats && offset < kTxStats + 4 * kTxStatWords) {
    value = tx_stats_[(offset - kTxStats) / 4];
    return true;
  }
  switch (offset) {
    case kRxControl: value = rx_control_; return true;
    case kRxMax: value = rx_max_; return true;
    case kTxMax: value = tx_max_; return true;
    case kMdioClock: value = mdio_clock_; return true;
    case kMdioData: value = mdio_data_; return true;
    case kIntMask: value = int_mask_; return true;
    case kIntStatus: value = int_status_; return true;
    case kMacConfig: value = config_; return true;
    case kTxControl: value = tx_control_; return true;
    case kTxThreshold: value = tx_threshold_; return true;
    case kCounterControl: value = counter_control_; return true;
    default: return false;
  }
}

bool Emac::write_register(uint32_t offset, uint32_t value) {
  if (offset >= kDescriptors) {
    memory_[(offset - kDescriptors) / 4] = value;
    return true;
  }
  if (offset >= kRxChannel && offset < kTxChannel + 0x14) {
    bool is_tx = offset >= kTxChannel;
    Channel& c = is_tx ? tx_ : rx_;
    switch (offset & 0x7F) {
      case 0x00: c.config = value; break;
      case 0x04: c.int_status &= ~value; break;
      case 0x08: c.int_mask = value; break;
      case 0x0C: c.burst = value; break;
      case 0x10: c.ring = value; break;  // the index stays
      default: return false;
    }
    update_irq();
    if (is_tx && (offset & 0x7F) == 0 && (value & 1)) transmit();
    return true;
  }
  if (offset >= kDma && offset < kDma + 0x30) {
    if (offset == kDma + kDmaIntStatus || offset == kDma + kReadback) return true;  // read-only
    dma_[(offset - kDma) / 4] = value;
    update_irq();
    if (offset == kDma && (value & 1)) transmit();
    return true;
  }
  if (offset >= kPerfectMatch && offset < kPerfectMatch + 64) {
    match_[(offset - kPerfectMatch) / 4] = value;
    return true;
  }
  if (offset >= kRxStats && offset < kRxStats + 4 * kRxStatWords) {
    rx_stats_[(offset - kRxStats) / 4] = value;
    return true;
  }
  if (offset >= kTxStats && offset < kTxStats + 4 * kTxStatWords) {
    tx_stats_[(offset - kTxStats) / 4] = value;
    return true;
  }
  switch (offset) {
    case kRxControl: rx_control_ = value; return true;
    case kRxMax: rx_max_ = value; return true;
    case kTxMax: tx_max_ = value; return true;
    case kMdioClock: mdio_clock_ = value; return true;
    case kMdioData: mdio_command(value); return true;
    case kIntMask: int_mask_ = value; update_irq(); return true;
    case kIntStatus: int_status_ &= ~value; update_irq(); return true;
    case kMacConfig:
      // Disable and reset act at once and read back clear; reset also
      // stops the MAC.
      if (value & 6) value &= ~1u;
      config_ = value & ~6u;
      if (config_ & 1) transmit();
      return true;
    case kTxControl: tx_control_ = value; return true;
    case kTxThreshold: tx_threshold_ = value; return true;
    case kCounterControl: counter_control_ = value; return true;
    default: return false;
  }
}

}  // namespace sim
