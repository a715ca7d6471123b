#include "pci_function.h"

#include <cstring>
#include <string>

namespace sim {

namespace {

constexpr uint8_t kCapPm = 0x01, kCapVpd = 0x03, kCapMsi = 0x05, kCapPcix = 0x07, kCapPcie = 0x10, kCapMsix = 0x11,
                  kCapAf = 0x13;
constexpr uint32_t kRetryAnswer = 0xFFFF0001;

// The identification and read-only data block of the VPD: an identifier
// string and a read-only block with a part number, then the end tag.
std::vector<uint8_t> vpd_contents(uint32_t size) {
  std::vector<uint8_t> v(size, 0);
  const std::string id = "Zelvo test card";
  std::vector<uint8_t> d = {0x82, static_cast<uint8_t>(id.size()), 0};
  d.insert(d.end(), id.begin(), id.end());
  const std::string pn = "ZT-0001";
  d.insert(d.end(), {0x90, static_cast<uint8_t>(3 + pn.size()), 0, 'P', 'N', static_cast<uint8_t>(pn.size())});
  d.insert(d.end(), pn.begin(), pn.end());
  d.push_back(0x78);
  for (size_t i = 0; i < d.size() && i < v.size(); ++i) v[i] = d[i];
  return v;
}

}  // namespace

PciFunction::PciFunction(const PciFunctionConfig& config) : config_(config), retries_left_(config.retry) {
  build_header();
  build_capabilities();
  build_rom();
  for (int i = 0; i < 6; ++i)
    if (config_.bar[i].kind != PciBarConfig::kNone) space_[i].assign(config_.bar[i].size, 0);
  if (config_.vpd) vpd_data_ = vpd_contents(config_.vpd);
  if (config_.model == "display") model_ = make_pci_display(config_);
  if (config_.model == "serial") model_ = make_pci_serial(*this);
  if (config_.model == "ehci" || config_.model == "ohci") model_ = make_pci_usb(*this, config_);
  if (config_.model == "amd_smbus" || config_.model == "amd_nb") model_ = make_pci_amd_chipset(*this, config_);
  if (config_.model == "ide") model_ = make_pci_ide(*this, config_);
  std::memcpy(reset_, cfg_, sizeof cfg_);
}

void PciFunction::put(uint32_t off, uint32_t value, int bytes, uint32_t writable_mask) {
  for (int i = 0; i < bytes; ++i) {
    cfg_[off + i] = static_cast<uint8_t>(value >> (8 * i));
    wmask_[off + i] = static_cast<uint8_t>(writable_mask >> (8 * i));
  }
}

void PciFunction::build_header() {
  put(0x00, config_.vendor | config_.device << 16, 4, 0);
  // Command: I/O, memory, bus master, parity, SERR#, INTx disable.
  put(0x04, 0, 2, 0x0547);
  put(0x08, config_.revision | config_.class_code << 8, 4, 0);
  put(0x0C, config_.header << 16, 4, 0x0000FFFF);  // cache line and latency timer
  for (int i = 0; i < 6; ++i) {
    const PciBarConfig& b = config_.bar[i];
    uint32_t reg = 0x10 + 4 * i;
    if (b.kind == PciBarConfig::kIo) put(reg, 1, 4, ~(b.size - 1) & ~3u);
    else if (b.kind != PciBarConfig::kNone) {
      uint32_t low = (b.kind == PciBarConfig::kMem64 ? 4u : 0u) | (b.prefetchable ? 8u : 0u);
      put(reg, low, 4, ~(b.size - 1) & ~0xFu);
      if (b.kind == PciBarConfig::kMem64) put(reg + 4, 0, 4, 0xFFFFFFFF);
    }
  }
  put(0x2C, config_.subsys_vendor | config_.subsys_device << 16, 4, 0);
  if (config_.rom) put(0x30, 0, 4, (~(config_.rom - 1) & 0xFFFFF800u) | 1u);
  put(0x3C, config_.pin << 8, 4, 0xFF);  // the line register is the driver's
}

uint8_t PciFunction::add_register_block(uint8_t length) {
  uint8_t at = next_cap_;
  next_cap_ = static_cast<uint8_t>((at + length + 3) & ~3);
  return at;
}

uint32_t PciFunction::peek_config(uint32_t off) const {
  uint32_t v;
  std::memcpy(&v, &cfg_[off & 0xFC], 4);
  return v;
}

uint8_t PciFunction::add_capability(uint8_t id, uint8_t length) {
  uint8_t at = add_register_block(length);
  cfg_[at] = id;
  if (last_cap_) cfg_[last_cap_ + 1] = at;
  else {
    cfg_[0x34] = at;
    first_cap_ = at;
    cfg_[0x06] |= 0x10;  // status: capability list
  }
  last_cap_ = at;
  return at;
}

void PciFunction::build_capabilities() {
  if (config_.pm) {
    pm_ = add_capability(kCapPm, 8);
    uint32_t pmc = 3u | (config_.pm_d1d2 ? 3u << 9 : 0u) | config_.pm_pme << 11;
    put(pm_ + 2, pmc, 2, 0);
    // PMCSR: the power state and PME enable are writable, PME status is
    // cleared by writing 1.
    put(pm_ + 4, config_.pm_no_soft_reset ? 8 : 0, 2, 0x0103);
    w1c_[pm_ + 5] = 0x80;
  }
  if (config_.vpd) {
    vpd_cap_ = add_capability(kCapVpd, 8);
    put(vpd_cap_ + 2, 0, 2, 0xFFFF);
    put(vpd_cap_ + 4, 0, 4, 0xFFFFFFFF);
  }
  if (config_.pcix) {
    uint8_t at = add_capability(kCapPcix, 8);
    put(at + 2, 0, 2, 0x007F);           // command: MMRBC and split transactions
    put(at + 4, 0x00030000 | 1u << 17, 4, 0);  // status: 64-bit, 133 MHz
  }
  if (config_.pcie) {
    pcie_ = add_capability(kCapPcie, 0x3C);
    put(pcie_ + 2, 0x0002, 2, 0);            // version 2, endpoint
    put(pcie_ + 4, 1u << 28 | 1u, 4, 0);     // FLR capable, 256-byte payloads
    put(pcie_ + 8, 0x2810, 2, 0xFFFF);       // device control (bit 15 starts an FLR)
    put(pcie_ + 0x0C, 0x00000011, 4, 0);     // link: 2.5 GT/s, x1
    put(pcie_ + 0x12, 0x0011, 2, 0);
  }
  if (config_.msi) {
    uint8_t at = add_capability(kCapMsi, 0x0E);
    put(at + 2, 0x0080, 2, 0x0071);  // 64-bit capable; enable and multiple-message enable writable
    put(at + 4, 0, 4, 0xFFFFFFFC);
    put(at + 8, 0, 4, 0xFFFFFFFF);
    put(at + 12, 0, 2, 0xFFFF);
  }
  if (config_.msix) {
    uint8_t at = add_capability(kCapMsix, 0x0C);
    put(at + 2, 0x0003, 2, 0xC000);  // four vectors; enable and function mask writable
    put(at + 4, 0x00000000, 4, 0);
    put(at + 8, 0x00000800, 4, 0);
  }
  if (config_.af) {
    af_ = add_capability(kCapAf, 6);
    put(af_ + 2, 0x0306, 2, 0);  // length 6; FLR and pending transactions reported
    put(af_ + 4, 0, 1, 0x01);    // control: writing 1 starts an FLR
    put(af_ + 5, 0, 1, 0);       // status: nothing pending
  }
  if (config_.cap_loop && last_cap_) cfg_[last_cap_ + 1] = first_cap_;
  // Registers of the vendor's own after the capabilities: they keep what
  // is written.
  if (config_.vendor_regs)
    for (int at = next_cap_; at < 256; ++at) wmask_[at] = 0xFF;
}

void PciFunction::build_rom() {
  if (!config_.rom) return;
  rom_.assign(config_.rom, 0xFF);
  uint32_t claimed = config_.rom_image >= 0 ? static_cast<uint32_t>(config_.rom_image) : config_.rom;
  rom_[0] = 0x55;
  rom_[1] = 0xAA;
  rom_[2] = static_cast<uint8_t>(claimed / 512);
  rom_[0x18] = 0x1C;
  rom_[0x19] = 0;
  const uint8_t pcir[] = {'P', 'C', 'I', 'R'};
  std::memcpy(&rom_[0x1C], pcir, 4);
  rom_[0x1C + 4] = static_cast<uint8_t>(config_.vendor);
  rom_[0x1C + 5] = static_cast<uint8_t>(config_.vendor >> 8);
  rom_[0x1C + 6] = static_cast<uint8_t>(config_.device);
  rom_[0x1C + 7] = static_cast<uint8_t>(config_.device >> 8);
  rom_[0x1C + 0x0A] = 0x18;  // structure length
  rom_[0x1C + 0x0B] = 0;
  rom_[0x1C + 0x0C] = 0;     // structure revision
  rom_[0x1C + 0x0D] = static_cast<uint8_t>(config_.class_code);
  rom_[0x1C + 0x0E] = static_cast<uint8_t>(config_.class_code >> 8);
  rom_[0x1C + 0x0F] = static_cast<uint8_t>(config_.class_code >> 16);
  rom_[0x1C + 0x10] = static_cast<uint8_t>(claimed / 512);
  rom_[0x1C + 0x11] = static_cast<uint8_t>(claimed / 512 >> 8);
  rom_[0x1C + 0x14] = 0;     // code type
  rom_[0x1C + 0x15] = config_.rom_chained ? 0 : 0x80;  // the last image, unless another follows
}

uint32_t PciFunction::read_config(uint32_t reg) {
  reg &= 0xFC;
  if (reg == 0 && retries_left_) {
    --retries_left_;
    return kRetryAnswer;
  }
  if (vpd_cap_ && reg == vpd_cap_ && vpd_countdown_ >= 0) {
    if (vpd_countdown_ == 0) {
      cfg_[vpd_cap_ + 3] ^= 0x80;  // the operation completes: F flips
      vpd_countdown_ = -1;
    } else {
      --vpd_countdown_;
    }
  }
  if (model_) model_->config_read(reg);
  return peek_config(reg);
}

void PciFunction::write_config(uint32_t reg, uint32_t value, uint32_t byte_mask) {
  reg &= 0xFC;
  uint32_t old_pmcsr = pm_ ? word(pm_ + 4) : 0;
  for (int i = 0; i < 4; ++i) {
    if (!(byte_mask & (1u << i))) continue;
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    uint32_t at = reg + i;
    cfg_[at] = static_cast<uint8_t>((cfg_[at] & ~wmask_[at]) | (b & wmask_[at]));
    cfg_[at] = static_cast<uint8_t>(cfg_[at] & ~(b & w1c_[at]));
  }
  after_write(reg, old_pmcsr);
  if (model_) model_->config_written(reg);
}

void PciFunction::function_reset() {
  std::memcpy(cfg_, reset_, sizeof cfg_);
  retries_left_ = 0;
  vpd_countdown_ = -1;
  ++resets_;
}

void PciFunction::after_write(uint32_t reg, uint32_t old_pmcsr) {
  if (pm_ && reg == pm_ + 4u) {
    uint32_t now = word(pm_ + 4);
    // D3hot to D0 resets the function unless it says it does not.
    if ((old_pmcsr & 3) == 3 && (now & 3) == 0 && !config_.pm_no_soft_reset) function_reset();
    return;
  }
  if (vpd_cap_ && reg == vpd_cap_) {
    uint16_t addr = word(vpd_cap_ + 2) & 0x7FFF;
    bool write = cfg_[vpd_cap_ + 3] & 0x80;
    if (addr + 4u <= vpd_data_.size()) {
      if (write) std::memcpy(&vpd_data_[addr], &cfg_[vpd_cap_ + 4], 4);
      else std::memcpy(&cfg_[vpd_cap_ + 4], &vpd_data_[addr], 4);
    }
    // The flag flips when the operation completes, after some polls.
    vpd_countdown_ = config_.vpd_polls < 0 ? -2 : config_.vpd_polls;
    return;
  }
  if (pcie_ && reg == pcie_ + 8u && (cfg_[pcie_ + 9] & 0x80)) function_reset();
  if (af_ && reg == af_ + 4u && (cfg_[af_ + 4] & 0x01)) function_reset();
}

uint32_t PciFunction::bar_size(int bar) const { return bar == 6 ? config_.rom : config_.bar[bar].size; }

uint32_t PciFunction::bar_base(int bar) const {
  uint32_t reg = bar == 6 ? 0x30 : 0x10 + 4 * bar;
  uint32_t v;
  std::memcpy(&v, &cfg_[reg], 4);
  return v & ~(bar_size(bar) - 1) & (bar == 6 ? 0xFFFFF800u : ~0xFu);
}

int PciFunction::bar_at(Space space, uint32_t bus_addr) const {
  uint16_t cmd = command();
  if (space == kIoSpace && !(cmd & 1)) return -1;
  if (space == kMemorySpace && !(cmd & 2)) return -1;
  for (int i = 0; i < 6; ++i) {
    const PciBarConfig& b = config_.bar[i];
    if (b.kind == PciBarConfig::kNone || (b.kind == PciBarConfig::kIo) != (space == kIoSpace)) continue;
    // A 64-bit BAR placed above 4 GB decodes nothing here.
    if (b.kind == PciBarConfig::kMem64 && (cfg_[0x14 + 4 * i] | cfg_[0x15 + 4 * i] | cfg_[0x16 + 4 * i] | cfg_[0x17 + 4 * i]))
      continue;
    uint32_t base = b.kind == PciBarConfig::kIo ? (bar_base(i) & ~3u) : bar_base(i);
    if (base && bus_addr - base < b.size) return i;
  }
  if (space == kIoSpace && model_ && model_->decodes_fixed_io(bus_addr)) return PciSpaceModel::kFixedIo;
  if (space == kMemorySpace && config_.rom && (cfg_[0x30] & 1)) {
    uint32_t base = bar_base(6);
    if (base && bus_addr - base < config_.rom) return 6;
  }
  return -1;
}

bool PciFunction::decodes(Space space, uint32_t bus_addr) const { return bar_at(space, bus_addr) >= 0; }

uint8_t PciFunction::read_space(Space space, uint32_t bus_addr) const {
  int bar = bar_at(space, bus_addr);
  if (bar < 0) return 0xFF;
  if (bar == PciSpaceModel::kFixedIo) return model_->read(bar, bus_addr);
  uint32_t base = bar == 6 ? bar_base(6) : bar_base(bar) & (space == kIoSpace ? ~3u : ~0u);
  if (model_ && bar < 6) return model_->read(bar, bus_addr - base);
  return bar == 6 ? rom_[bus_addr - base] : space_[bar][bus_addr - base];
}

void PciFunction::write_space(Space space, uint32_t bus_addr, uint8_t value) {
  int bar = bar_at(space, bus_addr);
  if (bar < 0 || bar == 6) return;
  if (bar == PciSpaceModel::kFixedIo) return model_->write(bar, bus_addr, value);
  uint32_t base = bar_base(bar) & (space == kIoSpace ? ~3u : ~0u);
  if (model_) return model_->write(bar, bus_addr - base, value);
  space_[bar][bus_addr - base] = value;
}

void PciFunction::set_intx(bool asserted) {
  intx_ = asserted;
  cfg_[0x06] = static_cast<uint8_t>((cfg_[0x06] & ~0x08) | (asserted ? 0x08 : 0));
}

}  // namespace sim
