// The SoC's devices on a board's register bus: the chip registers, the
// level-1 interrupt controller, the peripheral timers, the three UARTs, and
// the control registers whose effect the board does not model.
#pragma once

#include <cstdio>
#include <memory>

#include "chip_registers.h"
#include "ehci.h"
#include "ohci.h"
#include "emac.h"
#include "interrupt_controller.h"
#include "nand_controller.h"
#include "nor_flash.h"
#include "pci_host.h"
#include "peripheral_timers.h"
#include "plain_registers.h"
#include "uart.h"
#include "usb_plugs.h"

namespace sim {

class Board;

struct Soc {
  static constexpr int kUarts = 3;
  static constexpr uint32_t kUartBase[kUarts] = {0x10400B00, 0x10400B40, 0x10400B80};
  static constexpr int kUartIrq[kUarts] = {22, 66, 67};

  // UART 0, the console, also echoes what it sends to console_echo.
  Soc(Board& board, FILE* console_echo);
  Soc(const Soc&) = delete;
  Soc& operator=(const Soc&) = delete;

  InterruptController intc;
  ChipRegisters chip;
  PeripheralTimers timers;
  Uart uart0, uart1, uart2;
  // External bus: chip select c has its base word at 0x10000800 + 8c and its
  // configuration word at 0x10000804 + 8c.
  PlainRegisters ebi;
  // The NAND controller with the board's flash on chip select 0 (its
  // chip-select word at 0x10002814: bit 8 + c says that chip select c holds
  // NAND), and the host-interface block that latches its ECC verdicts.
  NandHostInterface nand_host;
  NandController nand;
  // The board's NOR flash bank on its chip select, or null.
  std::unique_ptr<NorFlash> nor;
  PlainRegisters usb_control;
  // The two EHCI controllers, one root port each.
  static constexpr uint32_t kEhciBase[2] = {0x10480300, 0x10480500};
  static constexpr int kEhciIrq[2] = {62, 57};
  Ehci ehci0, ehci1;
  Ehci& ehci(int n) { return n == 0 ? ehci0 : ehci1; }
  // Their OHCI companions, which serve full- and low-speed devices.
  static constexpr uint32_t kOhciBase[2] = {0x10480400, 0x10480600};
  static constexpr int kOhciIrq[2] = {63, 64};
  Ohci ohci0, ohci1;
  Ohci& ohci(int n) { return n == 0 ? ohci0 : ohci1; }
  // The board file's USB devices on the two root ports and behind hubs.
  UsbPlugs usb;
  // The external PCI 2.3 bus with the board's slots, and the SATA
  // controller's bridge.
  PciHost pci;
  SataBridge sata;
  // A word that interrupt start-up writes without its meaning being known.
  PlainRegisters unknown_10400780;
  // The processor core's own register block (its base is in CP0 22 select
  // 6): read-ahead cache control, the bus-interface words and thread 1's
  // relocation words, stored as written.
  PlainRegisters core_block;
  static constexpr uint32_t kCoreBlockSize = 0x40000;
  // The two Ethernet MACs.
  Emac emac0, emac1;

  // A power cut of the NAND flash ends the run with this status.
  static constexpr int kNandPowerCutExitStatus = 101;

  Uart& uart(int n) { return n == 0 ? uart0 : n == 1 ? uart1 : uart2; }
};

// Builds the SoC's devices and maps them on the board's bus.
std::unique_ptr<Soc> attach_soc(Board& board, FILE* console_echo);

}  // namespace sim
