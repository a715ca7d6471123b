// The card hooks that program a card's own registers, on cards in a slot of
// the board whose BARs are plain memory: what each writes, where it puts
// its ports, and how it turns down what it does not know.
#include <asm/io.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>

#include "../../../arch/mips/pci/ktest_board_pci.h"
#include "../ktest_tty.h"
#include "8250_pci.h"

namespace zelvo {
namespace {

struct reg {
  int at;
  int size;  // 1, 2 or 4; 0 ends the list
  u32 value;
};

struct hook_case {
  const char* name;
  const char* card;
  reg before[6];   // BAR 0 contents the hook finds
  int init_rc;
  reg after[16];   // BAR 0 contents after init and the setup of ports 0 and 1
  u32 port_flags;  // flags the setup adds
  u32 stride;      // ports 0 and 1 this far apart in BAR 0; 0: no ports
  const char* log;
};

u32 read_reg(u8* p, const reg& r) {
  if (r.size == 1) return readb(p + r.at);
  if (r.size == 2) return readw(p + r.at);
  return readl(p + r.at);
}

void write_reg(u8* p, const reg& r) {
  if (r.size == 1) writeb(static_cast<u8>(r.value), p + r.at);
  else if (r.size == 2) writew(static_cast<u16>(r.value), p + r.at);
  else writel(r.value, p + r.at);
}

const pciserial_board two_ports = {0, 2, 115200, 0x400, 0, 0};

KTEST(pci_serial_hooks, card_registers_and_port_placement) {
  ktest_tty::tty_tests_up();
  ktest::board_pci_up();
  static const hook_case cases[] = {
      {"xr17v35x", "vendor=0x13a8 device=0x0352 bar0=mem32:0x800",
       {{0x8c, 4, 0x5a5a5a5a}, {0x90, 4, 0x5a5a5a5a}, {0x94, 4, 0x5a5a5a5a}, {0x98, 4, 0x5a5a5a5a},
        {0x88, 4, 0x5a5a5a5a}, {0x08, 4, 0x5a5a5a5a}},
       0,
       // The pins from 0x8f to 0x9a cleared, and not a byte beside them.
       {{0x8c, 4, 0x005a5a5a}, {0x90, 4, 0}, {0x94, 4, 0}, {0x98, 4, 0x5a000000}, {0x88, 4, 0x5a5a5a00},
        {0x08, 4, 0x80805ac0}},
       PORTF_EFR_AT_9, 0x400, nullptr},
      {"fastcom 335", "vendor=0x18f7 device=0x0004 bar0=mem32:0x800",
       {{0x8c, 4, 0xffffffff}, {0x90, 4, 0xffffffff}, {0x94, 1, 0xff}},
       0,
       {{0x8f, 1, 0}, {0x90, 1, 0x78}, {0x91, 1, 0}, {0x92, 1, 0}, {0x93, 1, 0}, {0x94, 1, 0}, {0x08, 1, 0xc0},
        {0x0a, 1, 32}, {0x0b, 1, 32}},
       PORTF_EFR_AT_9, 0x400, nullptr},
      {"fastcom 422", "vendor=0x18f7 device=0x000a bar0=mem32:0x800",
       {{0x90, 4, 0xffffffff}},
       0,
       {{0x90, 1, 0}, {0x92, 1, 0xc0}, {0x93, 1, 0xc0}, {0x0a, 1, 32}},
       PORTF_EFR_AT_9, 0x400, nullptr},
      {"ni 8420", "vendor=0x1093 device=0xd2b0 bar0=mem32:0x800",
       {{0x38, 4, 0x00000101}},
       0,
       {{0x38, 4, 0x00002101}},
       0, 0x400, nullptr},
      {"ni 8430", "vendor=0x1093 device=0x7002 bar0=mem32:0x1000",
       {{0xf4, 4, 0x00000003}},
       0,
       // 0xc4 is checked against the BAR's address below; each port's
       // transceiver bit is at its offset + 0x0f.
       {{0xf4, 4, 0x00000002}, {0x08, 4, 0x1000000}, {0x10, 4, 0x80000000}, {0x0f, 1, 0x08}, {0x40f, 1, 0x08}},
       0, 0x400, nullptr},
      {"siig 10x0", "vendor=0x131f device=0x1000 bar0=mem32:0x800",
       {{0x28, 2, 0xffff}}, 0, {{0x28, 2, 0xffdf}}, 0, 0, nullptr},
      {"siig 10x3", "vendor=0x131f device=0x1036 bar0=mem32:0x800",
       {{0x28, 2, 0xffff}}, 0, {{0x28, 2, 0xf7ff}}, 0, 0, nullptr},
      {"siig 10x1", "vendor=0x131f device=0x1010 bar0=mem32:0x800",
       {{0x28, 2, 0xffff}}, 0, {{0x28, 2, 0xfffb}}, 0, 0, nullptr},
      {"siig unknown", "vendor=0x131f device=0x3000 bar0=mem32:0x800",
       {}, -ENODEV, {}, 0, 0, "Unknown SIIG card"},
      {"ite887x without its window", "vendor=0x1283 device=0x8872 bar0=io:0x20",
       {}, -ENODEV, {}, 0, 0, "ite887x: could not find iobase"},
  };
  pci_bus* bus = srvt_pci23_controller.bus;
  for (const hook_case& c : cases) {
    char words[160];
    snprintf(words, sizeof words, "slot=4 class=0x070002 vendor_regs=1 %s", c.card);
    KASSERT_EQ(zs_ktest_pci_function(words), 0);
    ktest_tty::in_thread([&] {
      pci_rescan_bus(bus);
      pci_dev* d = pci_get_slot(bus, PCI_DEVFN(4, 0));
      KASSERT(d);
      KEXPECT_EQ(pci_enable_device(d), 0);
      bool mem = pci_resource_flags(d, 0) & IORESOURCE_MEM;
      u8* p = mem ? static_cast<u8*>(ioremap_nocache(pci_resource_start(d, 0), pci_resource_len(d, 0))) : nullptr;
      for (const reg& r : c.before)
        if (r.size && p) write_reg(p, r);
      const pci_serial_quirk* q = pci_serial_find_quirk(d);
      KASSERT(q);
      u64 mark = ktest::log_mark();
      bool ok = KEXPECT_EQ(q->init ? q->init(d) : 0, c.init_rc);
      if (c.log) ok &= KEXPECT(strstr(ktest::log_since(mark), c.log) != nullptr);
      alignas(pciserial_private) u8 priv_space[sizeof(pciserial_private) + 2 * sizeof(int)] = {};
      auto* priv = reinterpret_cast<pciserial_private*>(priv_space);
      priv->dev = d;
      for (int idx = 0; c.stride && idx < 2; ++idx) {
        serial8250_port port = {};
        ok &= KEXPECT_EQ(q->setup(priv, &two_ports, &port, idx), 0);
        ok &= KEXPECT_EQ(port.port.flags & c.port_flags, c.port_flags);
        ok &= KEXPECT_EQ(port.port.phys_base, static_cast<u32>(pci_resource_start(d, 0)) + c.stride * idx);
      }
      for (u8*& bar : priv->remapped_bar)
        if (bar) iounmap(bar);
      for (const reg& r : c.after)
        if (r.size && p) ok &= KEXPECT_EQ(read_reg(p, r), r.value);
      if (!strcmp(c.name, "ni 8430")) {
        ok &= KEXPECT_EQ(readl(p + 0xc4), (static_cast<u32>(pci_resource_start(d, 0)) & ~0xffu) + 0x88a);
        KEXPECT_EQ(q->setup(priv, &two_ports, nullptr, 2), 1);  // past the board's ports
      }
      if (q->exit) q->exit(d);
      if (!strcmp(c.name, "ni 8420")) ok &= KEXPECT_EQ(readl(p + 0x38), 0x00000101u);
      if (!strcmp(c.name, "ni 8430")) ok &= KEXPECT_EQ(readl(p + 0x10), 0x40000000u);
      if (!ok) printk("case: %s\n", c.name);
      if (p) iounmap(p);
      pci_disable_device(d);
      pci_dev_put(d);
      pci_stop_and_remove_bus_device(d);
    });
    zs_ktest_pci_clear();
  }
}

u8 port_byte(u32 port) { return __raw_readb(mips_io_port_base + port); }
void set_port_byte(u32 port, u8 v) { __raw_writeb(v, mips_io_port_base + port); }

// Hooks of cards whose registers sit in I/O space: the 20xx SIIG models'
// configuration bytes, the KT port's IER answer, the Quatech AMCC bridge
// and its option register, whose failed read-back means the plain clock.
KTEST(pci_serial_hooks, io_and_configuration_hooks) {
  ktest_tty::tty_tests_up();
  ktest::board_pci_up();
  pci_bus* bus = srvt_pci23_controller.bus;
  const char* cards[] = {
      "slot=4 class=0x070002 vendor_regs=1 vendor=0x131f device=0x2030 bar0=io:8",
      "slot=4 class=0x070002 vendor_regs=1 vendor=0x8086 device=0x1d3d bar0=io:8",
      "slot=4 class=0x070002 vendor_regs=1 vendor=0x135c device=0x0010 bar0=io:0x40 bar1=io:8",
  };
  for (const char* card : cards) {
    KASSERT_EQ(zs_ktest_pci_function(card), 0);
    ktest_tty::in_thread([&] {
      pci_rescan_bus(bus);
      pci_dev* d = pci_get_slot(bus, PCI_DEVFN(4, 0));
      KASSERT(d);
      KEXPECT_EQ(pci_enable_device(d), 0);
      const pci_serial_quirk* q = pci_serial_find_quirk(d);
      u32 io = pci_resource_start(d, 0);
      alignas(pciserial_private) u8 priv_space[sizeof(pciserial_private) + sizeof(int)] = {};
      auto* priv = reinterpret_cast<pciserial_private*>(priv_space);
      priv->dev = d;
      pciserial_board one = {0, 1, 115200, 8, 0, 0};
      serial8250_port port = {};
      switch (d->vendor) {
        case 0x131f: {
          pci_write_config_byte(d, 0x6f, 0xff);
          pci_write_config_byte(d, 0x73, 0xff);
          KEXPECT_EQ(q->init(d), 0);
          u8 b6f = 0, b73 = 0;
          pci_read_config_byte(d, 0x6f, &b6f);
          pci_read_config_byte(d, 0x73, &b73);
          KEXPECT_EQ(b6f, 0xef);
          KEXPECT_EQ(b73, 0xef);
          break;
        }
        case 0x8086: {
          KEXPECT_EQ(q->setup(priv, &one, &port, 0), 0);
          KEXPECT_EQ(port.port.io_port, io);
          KEXPECT(port.port.flags & PORTF_THRE_UNRELIABLE);
          KEXPECT(port.port.flags & PORTF_NO_TXEN_TEST);
          KASSERT(port.port.serial_in && port.port.handle_break);
          port.ier = 0x05;
          set_port_byte(io + UART_IER, 0);
          KEXPECT_EQ(port.port.serial_in(&port.port, UART_IER), 0x05u);  // the shadow
          set_port_byte(io + UART_IER, 0x03);
          KEXPECT_EQ(port.port.serial_in(&port.port, UART_IER), 0x03u);
          set_port_byte(io + UART_LSR, 0x60);
          KEXPECT_EQ(port.port.serial_in(&port.port, UART_LSR), 0x60u);
          break;
        }
        case 0x135c: {
          for (int i = 0; i < 4; ++i) set_port_byte(io + 0x3c + i, 0xff);
          set_port_byte(io + 0x38, 0x12);
          KEXPECT_EQ(q->init(d), 0);
          KEXPECT_EQ(port_byte(io + 0x3f), 0xfe);  // bit 24 set, then cleared
          KEXPECT_EQ(port_byte(io + 0x38), 0x12);
          port.port.uartclk = 1;
          one.flags = 1;  // the UART in BAR 1
          KEXPECT_EQ(q->setup(priv, &one, &port, 0), 0);
          KEXPECT_EQ(port.port.uartclk, 1843200u);
          KEXPECT_EQ(port.port.io_port, static_cast<u32>(pci_resource_start(d, 1)));
          q->exit(d);
          break;
        }
      }
      pci_disable_device(d);
      pci_dev_put(d);
      pci_stop_and_remove_bus_device(d);
    });
    zs_ktest_pci_clear();
  }
}

}  // namespace
}  // namespace zelvo
