// One PCI function's configuration space, with what a driver can see of it:
// BARs that size as hardware does, the expansion ROM, the interrupt pin and
// the capabilities a board file asks for (power management with the D3hot
// soft reset, VPD whose completion flag flips after some polls or never,
// PCI-X, PCI Express with function-level reset, MSI and MSI-X words). The
// BARs' own space is plain memory behind the host bridge's windows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pci_function_config.h"

namespace sim {

// A device model behind a function's BARs, reached byte by byte at offsets
// within a BAR; without one the BARs are plain memory.
class PciSpaceModel {
 public:
  virtual ~PciSpaceModel() = default;
  virtual uint8_t read(int bar, uint32_t offset) = 0;
  virtual void write(int bar, uint32_t offset, uint8_t value) = 0;
  // Configuration cycles to the function, for models whose registers live
  // there too: before a read of reg returns, after a write to reg.
  virtual void config_read(uint32_t /*reg*/) {}
  virtual void config_written(uint32_t /*reg*/) {}
  // Fixed legacy I/O ports that the model decodes besides its BARs, while
  // I/O decoding is on; they reach read and write as bar kFixedIo with the
  // port as the offset.
  static constexpr int kFixedIo = 7;
  virtual bool decodes_fixed_io(uint32_t /*port*/) const { return false; }
};
class PciFunction;
std::unique_ptr<PciSpaceModel> make_pci_display(const PciFunctionConfig& config);
std::unique_ptr<PciSpaceModel> make_pci_serial(PciFunction& function);
std::unique_ptr<PciSpaceModel> make_pci_usb(PciFunction& function, const PciFunctionConfig& config);
std::unique_ptr<PciSpaceModel> make_pci_amd_chipset(PciFunction& function, const PciFunctionConfig& config);
std::unique_ptr<PciSpaceModel> make_pci_ide(PciFunction& function, const PciFunctionConfig& config);

class PciFunction {
 public:
  explicit PciFunction(const PciFunctionConfig& config);

  const PciFunctionConfig& config() const { return config_; }
  // A configuration cycle: reg is a multiple of 4 below 256.
  uint32_t read_config(uint32_t reg);
  void write_config(uint32_t reg, uint32_t value, uint32_t byte_mask = 0xF);

  // Whether the function claims a window address, and the byte there.
  enum Space { kIoSpace, kMemorySpace };
  bool decodes(Space space, uint32_t bus_addr) const;
  uint8_t read_space(Space space, uint32_t bus_addr) const;
  void write_space(Space space, uint32_t bus_addr, uint8_t value);

  uint16_t command() const { return word(0x04); }
  // The interrupt pin's level, shown in the status register's interrupt bit.
  void set_intx(bool asserted);
  bool intx() const { return intx_; }
  int power_state() const { return pm_ ? word(pm_ + 4) & 3 : 0; }
  // Resets that reached the function: D3hot to D0 soft resets and FLRs.
  int resets() const { return resets_; }
  const std::vector<uint8_t>& vpd() const { return vpd_data_; }
  PciSpaceModel* model() const { return model_.get(); }

  // For models, while the function is built: room for registers of their
  // own after the capabilities (its offset), and a register's value and
  // writable bits. Afterwards: the space as it stands, without the side
  // effects of a cycle, and a byte changed behind the driver's back.
  uint8_t add_register_block(uint8_t length);
  void define_config(uint32_t off, uint32_t value, int bytes, uint32_t writable_mask) {
    put(off, value, bytes, writable_mask);
  }
  uint32_t peek_config(uint32_t off) const;
  void poke_config(uint32_t off, uint8_t value) { cfg_[off & 0xFF] = value; }

 private:
  uint16_t word(uint32_t off) const { return static_cast<uint16_t>(cfg_[off] | cfg_[off + 1] << 8); }
  void put(uint32_t off, uint32_t value, int bytes, uint32_t writable_mask);
  void build_header();
  uint8_t add_capability(uint8_t id, uint8_t length);
  void build_capabilities();
  void build_rom();
  void function_reset();
  void after_write(uint32_t reg, uint32_t old_pmcsr);
  // The BAR (0..5, 6 for the ROM) that covers a window address, or -1.
  int bar_at(Space space, uint32_t bus_addr) const;
  uint32_t bar_base(int bar) const;
  uint32_t bar_size(int bar) const;

  PciFunctionConfig config_;
  uint8_t cfg_[256] = {};
  uint8_t wmask_[256] = {};
  uint8_t w1c_[256] = {};
  uint8_t reset_[256] = {};  // the space as it comes out of reset
  uint8_t last_cap_ = 0, first_cap_ = 0, next_cap_ = 0x40;
  uint8_t pm_ = 0, vpd_cap_ = 0, pcie_ = 0, af_ = 0;
  uint32_t retries_left_;
  // Flag reads until the pending VPD operation completes; -1 none pending,
  // -2 one that never completes.
  int vpd_countdown_ = -1;
  int resets_ = 0;
  bool intx_ = false;
  std::vector<uint8_t> space_[6];
  std::vector<uint8_t> rom_;
  std::vector<uint8_t> vpd_data_;
  std::unique_ptr<PciSpaceModel> model_;
};

}  // namespace sim
