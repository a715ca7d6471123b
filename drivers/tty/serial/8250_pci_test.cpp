// PCI serial boards on the board's bus: a known one-port card becomes the
// line after the SoC's three UARTs and carries data both ways on its
// interrupt, a second card finds no free line, unknown serial and modem
// cards are guessed from their BARs, and the driver's refusals.
#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/fb_ktest_seam.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>

#include "../../../arch/mips/pci/ktest_board_pci.h"
#include "../../../kernel/irq/test_lines.h"
#include "../ktest_tty.h"
#include "8250_pci.h"

namespace zelvo {
namespace {

// The 8250 driver with the SoC's UARTs on ttyS0 to ttyS2, as start-up
// leaves it; taken down again with the cards, since its console and its
// "serial8250" device would stand in the way of tests that come later.
void soc_lines_up() {
  irq_test::init_arch_once();
  KASSERT_EQ(serial8250_driver_init(), 0);
  const u32 bases[3] = {0x10400B00, 0x10400B40, 0x10400B80};
  const u32 irqs[3] = {22, 66, 67};
  for (int i = 0; i < 3; ++i) {
    serial8250_port p = {};
    p.port.phys_base = bases[i];
    p.port.irq = irqs[i];
    p.port.uartclk = 81000000;
    p.port.reg_shift = 2;
    p.port.io_type = UPIO_MEM32;
    p.port.flags = PORTF_IOREMAP | PORTF_BOOT_AUTOCONF;
    KEXPECT_EQ(serial8250_register_8250_port(&p), i);
  }
  // With no console chosen the first line's console comes up, at every
  // bring-up of the driver.
  bool listed = false;
  for (console* c = console_drivers; c; c = c->next) listed |= c == &serial8250_console;
  KEXPECT(listed);
}

// Puts the cards on the bus and has the driver bind them.
void cards_up(const char* const* cards, int n) {
  ktest::board_pci_up();
  for (int i = 0; i < n; ++i) KASSERT_EQ(zs_ktest_pci_function(cards[i]), 0);
  pci_bus* bus = srvt_pci23_controller.bus;
  ktest_tty::in_thread([bus] {
    soc_lines_up();
    pci_rescan_bus(bus);
    pci_fixup_irqs(pci_common_swizzle, pcibios_map_irq);
    KEXPECT_EQ(pci_register_driver(&serial_pci_driver), 0);
  });
}

void cards_down() {
  pci_bus* bus = srvt_pci23_controller.bus;
  ktest_tty::in_thread([bus] {
    pci_unregister_driver(&serial_pci_driver);
    const int slots[] = {4, 13, 14};
    for (int slot : slots)
      if (pci_dev* d = pci_get_slot(bus, PCI_DEVFN(slot, 0))) {
        pci_dev_put(d);
        pci_stop_and_remove_bus_device(d);
      }
    serial8250_driver_exit();
  });
  zs_ktest_pci_clear();
  for (console* c = console_drivers; c; c = c->next) KEXPECT(c != &serial8250_console);
  KEXPECT(!(serial8250_console.flags & CONSOLE_ENABLED));  // registers again at the next bring-up
}

pciserial_private* priv_of(int slot) {
  pci_dev* d = pci_get_slot(srvt_pci23_controller.bus, PCI_DEVFN(slot, 0));
  if (!d) return nullptr;
  pci_dev_put(d);
  return static_cast<pciserial_private*>(pci_get_drvdata(d));
}

// A program talks to the far end of the card in slot 4 through /dev/ttyS3
// (4:67) and the card passes the bytes on.
void echo_through_ttys3() {
  {
    ktest::program_root v;
    ktest::program_run run(v.env, "fb_serial_echo");
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
  char sent[64] = {};
  KEXPECT(zs_ktest_pci_serial_take(4, sent, sizeof sent - 1) >= 0);
  KEXPECT(strstr(sent, "ping 8250") != nullptr);
}

KTEST(pci_serial, first_card_is_ttyS3_and_a_second_finds_no_line) {
  ktest_tty::tty_tests_up();
  const char* cards[] = {
      "slot=4 vendor=0x151f device=0x0000 class=0x070002 bar0=io:8 pin=1 model=serial",
      "slot=14 vendor=0x151f device=0x0000 class=0x070002 bar0=io:8 pin=1 model=serial",
  };
  u64 mark = ktest::log_mark();
  cards_up(cards, 2);
  const char* log = ktest::log_since(mark);
  // The table's row describes exactly what a guess would: the warning.
  KEXPECT(strstr(log, "0000:00:04.0: Redundant entry in serial pci_table.\nPlease send the output of lspci -vv, "
                      "this\nmessage (0x151f,0x0000,0x0000,0x0000)") != nullptr);
  KEXPECT(strstr(log, "Couldn't register serial port 0000:00:0e.0: -28") != nullptr);
  pciserial_private* first = priv_of(4);
  KASSERT(first);
  KEXPECT_EQ(first->nr, 1u);
  KEXPECT_EQ(first->line[0], 3);
  serial8250_port* up = serial8250_get_port(3);
  KASSERT(up);
  KEXPECT(up->port.irq != 0);
  KEXPECT_EQ(up->port.uartclk, 115200u * 16);
  pciserial_private* second = priv_of(14);
  KASSERT(second);
  KEXPECT_EQ(second->nr, 0u);

  // A program talks to the far end through /dev/ttyS3 (4:67), and the
  // card's interrupt line carries the transfer.
  KEXPECT_EQ(zs_ktest_pci_serial_echo(4, 1), 0);
  u32 interrupts = kstat_irqs(up->port.irq);
  echo_through_ttys3();
  KEXPECT(kstat_irqs(up->port.irq) > interrupts);
  cards_down();
}

// A failed channel on a bound card: a permanent failure is answered with a
// disconnect and nothing touched; otherwise the ports stop, the card is
// switched off, comes back on at the slot reset, and its line carries data
// again after the resume.
KTEST(pci_serial, error_recovery_of_a_card) {
  ktest_tty::tty_tests_up();
  const char* cards[] = {"slot=4 vendor=0x151f device=0x0000 class=0x070002 bar0=io:8 pin=1 model=serial"};
  cards_up(cards, 1);
  pci_dev* d = pci_get_slot(srvt_pci23_controller.bus, PCI_DEVFN(4, 0));
  KASSERT(d);
  pci_dev_put(d);
  pciserial_private* priv = priv_of(4);
  KASSERT(priv && priv->nr == 1);
  const pci_error_handlers* eh = serial_pci_driver.err_handler;
  KASSERT(eh && eh->error_detected && eh->slot_reset && eh->resume);
  ktest_tty::in_thread([&] {
    KEXPECT_EQ(eh->error_detected(d, pci_channel_io_perm_failure), PCI_ERS_RESULT_DISCONNECT);
    KEXPECT(pci_is_enabled(d));
    KEXPECT_EQ(eh->error_detected(d, pci_channel_io_frozen), PCI_ERS_RESULT_NEED_RESET);
    KEXPECT(!pci_is_enabled(d));
    KEXPECT_EQ(eh->slot_reset(d), PCI_ERS_RESULT_RECOVERED);
    KEXPECT(pci_is_enabled(d));
    eh->resume(d);
  });
  KEXPECT_EQ(zs_ktest_pci_serial_echo(4, 1), 0);
  echo_through_ttys3();
  cards_down();
}

KTEST(pci_serial, unknown_cards_are_guessed_from_their_bars) {
  ktest_tty::tty_tests_up();
  struct {
    const char* card;
    int ret;
    u32 flags, ports;
  } cases[] = {
      // A modem with one 32-byte I/O BAR: four UARTs 8 bytes apart.
      {"slot=4 vendor=0x1234 device=0x0001 class=0x070300 bar0=io:32", 0, 0, 4},
      // Three 8-byte I/O BARs from BAR 1: one UART in each.
      {"slot=4 vendor=0x1234 device=0x0002 class=0x070002 bar1=io:8 bar2=io:8 bar3=io:8", 0, 1 | FL_BASE_BARS, 3},
      // Two memory BARs and one I/O BAR, a programming interface above 6,
      // a class that is neither serial nor modem, a blacklisted card.
      {"slot=4 vendor=0x1234 device=0x0003 class=0x070002 bar0=mem32:0x100 bar1=mem32:0x100 bar2=io:8", -ENODEV, 0, 0},
      {"slot=4 vendor=0x1234 device=0x0004 class=0x070007 bar0=io:8", -ENODEV, 0, 0},
      {"slot=4 vendor=0x1234 device=0x0005 class=0x078000 bar0=io:8", -ENODEV, 0, 0},
      {"slot=4 vendor=0x10b9 device=0x5457 class=0x070300 bar0=io:8", -ENODEV, 0, 0},
  };
  ktest::board_pci_up();
  pci_bus* bus = srvt_pci23_controller.bus;
  for (const auto& c : cases) {
    KASSERT_EQ(zs_ktest_pci_function(c.card), 0);
    ktest_tty::in_thread([&] {
      pci_rescan_bus(bus);
      pci_dev* d = pci_get_slot(bus, PCI_DEVFN(4, 0));
      KASSERT(d);
      pciserial_board b = pci_boards[0];
      KEXPECT_EQ(serial_pci_guess_board(d, &b), c.ret);
      if (!c.ret) {
        KEXPECT_EQ(b.flags, c.flags);
        KEXPECT_EQ(b.num_ports, c.ports);
        KEXPECT_EQ(b.base_baud * 16, 1843200u);
      }
      pci_dev_put(d);
      pci_stop_and_remove_bus_device(d);
    });
    zs_ktest_pci_clear();
  }
}

KTEST(pci_serial, probe_refusals_and_board_rows) {
  ktest_tty::tty_tests_up();
  ktest::board_pci_up();
  pci_bus* bus = srvt_pci23_controller.bus;
  // A NetMos 9900 with programming interface 0 and a subdevice naming no
  // ports, and an invalid board index.
  KASSERT_EQ(zs_ktest_pci_function("slot=4 vendor=0x9710 device=0x9900 class=0x070000 subsys_vendor=0xa000 "
                                   "subsys_device=0x3000 bar0=io:8"),
             0);
  ktest_tty::in_thread([&] {
    pci_rescan_bus(bus);
    pci_dev* d = pci_get_slot(bus, PCI_DEVFN(4, 0));
    KASSERT(d);
    u64 mark = ktest::log_mark();
    pci_device_id id = {0x9710, 0x9900, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1};
    KEXPECT_EQ(pciserial_init_one(d, &id), -ENODEV);
    KEXPECT(strstr(ktest::log_since(mark), "NetMos/Mostech serial driver ignoring port on ambiguous config.") !=
            nullptr);
    id.driver_data = PCI_BOARDS;
    mark = ktest::log_mark();
    KEXPECT_EQ(pciserial_init_one(d, &id), -EINVAL);
    KEXPECT(strstr(ktest::log_since(mark), "pci_init_one: invalid driver_data: 107") != nullptr);
    pci_dev_put(d);
    pci_stop_and_remove_bus_device(d);
  });
  zs_ktest_pci_clear();
  // Board rows as the table gives them.
  KEXPECT_EQ(pci_boards[76].flags, FL_REGION_SZ_CAP);
  KEXPECT_EQ(pci_boards[76].num_ports, 32u);
  KEXPECT_EQ(pci_boards[82].flags, FL_NOIRQ);
  KEXPECT_EQ(pci_boards[82].first_offset, 0x20178u);
  KEXPECT_EQ(pci_boards[106].reg_shift, 2u);
}

}  // namespace
}  // namespace zelvo
