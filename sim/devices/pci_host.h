// The SoC's external PCI 2.3 host bridge and the SATA controller's bridge.
//
// PCI 2.3: a control block at 0x10000200 whose words read back what
// start-up wrote, except +0x14, which sizes the bridge's SDRAM window (the
// bits below the window size read 0); the configuration index at 0xF0600004
// and data at 0xF0600008, index = register (bits 2-7) | function << 8 |
// slot << 11, type-0 cycles only, absent functions reading all ones; CPU
// 0xF0000000 + n is PCI I/O address 0x400 + n, and the memory window
// 0xD0000000-0xEFFFFFFF has equal bus addresses.
//
// SATA: a control block at 0x10500200 whose index (+0x08) and data (+0x0C)
// words reach the controller's own configuration registers 0x04 (command),
// 0x0C, 0x24 (a 4 KB BAR) and 0x3C, and read its identifiers (0x00) and
// class (0x08); the controller (sata_controller.h) decodes its register
// window while the BAR holds 0x10510000.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interrupt_controller.h"
#include "pci_function.h"
#include "plain_registers.h"
#include "sata_controller.h"

namespace sim {

class Board;
class Bus;

class PciHost {
 public:
  static constexpr uint32_t kControlBase = 0x10000200;
  static constexpr uint32_t kConfigBase = 0xF0600000;
  static constexpr uint32_t kIoWindowBase = 0xF0000000, kIoWindowSize = 6u << 20;
  static constexpr uint32_t kIoBusBase = 0x400;
  static constexpr uint32_t kMemWindowBase = 0xD0000000, kMemWindowSize = 0x20000000;

  PciHost(const std::vector<PciFunctionConfig>& functions, uint32_t sdram_window_mb);
  ~PciHost();
  void attach(Bus& bus);

  // Kernel tests put functions on the bus and take them off again.
  void add_test_function(const PciFunctionConfig& config);
  void clear_test_functions();

  // Each slot's INTA-D drive SoC interrupt lines, wired as the board's
  // variant says: the DOCSIS boards (TLX_BOARDNAME beginning "SVTBRD7")
  // route slot 7 and slot 14 differently from the others.
  void wire_interrupts(InterruptController& intc, const std::vector<std::pair<std::string, std::string>>& env);
  void set_docsis_wiring(bool docsis);
  // The SoC line a slot's pin (1-4) reaches, 0 when it reaches none.
  int irq_line(int slot, int pin) const;
  // A function raises or releases its pin: the SoC line it reaches (0 for
  // none), -1 when there is no such function.
  int set_intx(int slot, int fn, bool asserted);

  // The function at slot and function number, or null.
  PciFunction* function(int slot, int fn);
  const PlainRegisters& control() const;
  // Configuration cycles the data register carried, all kinds.
  uint64_t config_cycles() const { return config_cycles_; }

  uint32_t config_read(uint32_t index);
  void config_write(uint32_t index, uint32_t value, uint32_t byte_mask);
  uint8_t space_read(PciFunction::Space space, uint32_t bus_addr);
  void space_write(PciFunction::Space space, uint32_t bus_addr, uint8_t value);

 private:
  class Control;
  class ConfigPort;
  class Window;

  std::vector<std::unique_ptr<PciFunction>> functions_;
  size_t board_functions_ = 0;  // the first ones, from the board file
  std::unique_ptr<Control> control_;
  std::unique_ptr<ConfigPort> config_;
  std::unique_ptr<Window> io_, mem_;
  uint64_t config_cycles_ = 0;
  InterruptController* intc_ = nullptr;
  bool docsis_ = false;

  // Drives every wired line from the functions' pins; a function with
  // INTx disabled in its command register drives nothing.
  void update_interrupts();
};

class SataBridge {
 public:
  static constexpr uint32_t kControlBase = 0x10500200;
  static constexpr uint32_t kWindowBase = 0x10510000, kWindowSize = 0x10000;

  // generation: 1 or 2 (the controller's PCI device identifier follows
  // it), 0 for none.
  SataBridge(Board& board, InterruptController& intc, int generation);
  ~SataBridge();
  void attach(Bus& bus);

  // The controller's configuration register at a multiple of 4.
  uint32_t controller_config(uint32_t reg) const;
  SataController& controller() { return *controller_; }

 private:
  class Control;
  std::unique_ptr<SataController> controller_;
  std::unique_ptr<Control> control_;
};

}  // namespace sim
