#include "soc.h"

#include "board.h"
#include "net_link.h"

namespace sim {

namespace {

ChipRegisters::Identity identity_of(const BoardConfig& c) {
  return {
      .chip_id = c.chip_id,
      .chip_rev = c.chip_rev,
      .straps = c.straps ? *c.straps : ChipRegisters::straps_for(c.dram0_mb),
      .product_options = c.product_options,
  };
}

// What the firmware leaves in the USB control word at 0x10480228: the
// over-current input (bit 4) and the power-enable output (bit 5) set up as
// active low.
constexpr uint32_t kUsbControlReset = 0x30;

// What the firmware leaves in the chip-select words of a NOR bank: the
// window's base with its size code (the size is 8 KiB shifted left by it)
// and, in the configuration word, NOR (bit 0) and a 16-bit bus (bit 4).
std::vector<PlainRegisters::Reset> ebi_reset(const NorConfig& nor) {
  if (nor.cs == 0) return {};
  uint32_t code = 0;
  while ((0x2000u << code) < nor.window_size()) ++code;
  uint32_t config = 1u | (nor.bank_width() == 2 ? 1u << 4 : 0u);
  return {{8u * nor.cs, nor.base | code}, {8u * nor.cs + 4, config}};
}

// The PCI bridge's SDRAM window: the board's size, else the smallest power
// of two that holds DRAM0.
uint32_t pci_sdram_window_mb(const BoardConfig& c) {
  if (c.pci_sdram_mb) return c.pci_sdram_mb;
  uint32_t mb = 1;
  while (mb < c.dram0_mb) mb <<= 1;
  return mb;
}

}  // namespace

Soc::Soc(Board& board, FILE* console_echo)
    : intc([&board](int block, bool asserted) {
        // Both threads see both lines; their Status masks decide who takes them.
        for (int cpu = 0; cpu < Scheduler::kCpus; ++cpu) board.set_interrupt_line(cpu, 2 + block, asserted);
      }),
      chip(identity_of(board.config()), [&board] { board.end_run(Board::kRestartExitStatus); }),
      timers(board.clock()),
      uart0(kUartBase[0], "uart 0", IrqLine(intc, kUartIrq[0])),
      uart1(kUartBase[1], "uart 1", IrqLine(intc, kUartIrq[1])),
      uart2(kUartBase[2], "uart 2", IrqLine(intc, kUartIrq[2])),
      ebi(0x10000800, 0x30, "external bus chip selects", ebi_reset(board.config().nor)),
      nand(board.config().nand, nand_host),
      usb_control(0x10480200, 0x100, "usb control", {{0x28, kUsbControlReset}}),
      ehci0(kEhciBase[0], "ehci 0", IrqLine(intc, kEhciIrq[0]), board.clock(), board.ram()),
      ehci1(kEhciBase[1], "ehci 1", IrqLine(intc, kEhciIrq[1]), board.clock(), board.ram()),
      ohci0(kOhciBase[0], "ohci 0", IrqLine(intc, kOhciIrq[0]), board.clock(), board.ram(), ehci0),
      ohci1(kOhciBase[1], "ohci 1", IrqLine(intc, kOhciIrq[1]), board.clock(), board.ram(), ehci1),
      usb(ehci0, ehci1, board.config().usb),
      pci(board.config().pci, pci_sdram_window_mb(board.config())),
      sata(board, intc, board.config().sata_generation),
      unknown_10400780(0x10400780, 4, "unknown 0x10400780"),
      core_block(kCoreBlockBase, kCoreBlockSize, "core block"),
      emac0(board, 0, IrqLine(intc, Emac::kIrq[0])),
      emac1(board, 1, IrqLine(intc, Emac::kIrq[1])) {
  uart0.echo_to(console_echo);
  pci.wire_interrupts(intc, board.config().env);
  if (board.config().nor.cs != 0) nor = std::make_unique<NorFlash>(board.config().nor, &board.clock());
  for (const SataDriveConfig& d : board.config().sata) {
    std::string error;
    if (!sata.controller().plug(d.port, d, error)) fprintf(stderr, "sata: %s\n", error.c_str());
  }
  // The run ends at the next check point, once the device's own frames are gone.
  nand.array().on_power_cut([&board] {
    board.clock().at(board.clock().cycles(), [&board] { board.end_run(kNandPowerCutExitStatus); });
  });
}

std::unique_ptr<Soc> attach_soc(Board& board, FILE* console_echo) {
  auto soc = std::make_unique<Soc>(board, console_echo);
  Bus& bus = board.bus();
  RegisterDevice* devices[] = {
      &soc->chip, &soc->intc.block(0), &soc->intc.block(1), &soc->timers,
      &soc->uart0, &soc->uart1, &soc->uart2, &soc->ebi, &soc->nand_host,
      &soc->nand, &soc->usb_control, &soc->ehci0, &soc->ehci1, &soc->ohci0, &soc->ohci1, &soc->unknown_10400780, &soc->core_block,
      &soc->emac0, &soc->emac1,
  };
  for (RegisterDevice* d : devices) bus.map(d->base(), d->size(), d, d->name());
  Emac* macs[2] = {&soc->emac0, &soc->emac1};
  for (int unit = 0; unit < 2; ++unit) {
    auto port = std::make_unique<EmacPort>(board, *macs[unit], board.config().emac[unit]);
    // No cable, no link: the PHY of a MAC cabled to nothing reports none
    // (a test may still raise it), so the box does not wait on DHCP there.
    if (board.config().emac[unit].kind == EmacCabling::Kind::kNone) macs[unit]->phy().set_link(false);
    if (!port->ok()) std::fprintf(stderr, "emac %d: the link of the board file could not be set up\n", unit);
    macs[unit]->attach_port(std::move(port));
  }
  soc->pci.attach(bus);
  soc->sata.attach(bus);
  if (soc->nor) bus.map(soc->nor->config().base, soc->nor->config().window_size(), soc->nor.get(), "nor flash");
  return soc;
}

}  // namespace sim
