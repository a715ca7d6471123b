// PCI serial and modem cards with 16550-compatible UARTs, as lines of the
// 8250 driver: a table of PCI ids maps each known card to a board
// description (how many UARTs, in which BAR, at what stride and clock),
// per-vendor hooks set cards up and place their ports, and unknown cards of
// the serial and modem classes are described by a guess from their BARs.
#include <asm/io.h>
#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/printk.h>
#include <zelvo/serial_8250.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "8250_pci.h"

namespace zelvo {

namespace {

constexpr u32 PORT_SRVT_QUELLON = 25;
constexpr u32 ANY = PCI_ANY_ID;

}  // namespace

// Rows: flags, ports, base baud, stride, register shift, first offset.
const pciserial_board pci_boards[PCI_BOARDS] = {
    {0, 1, 115200, 0x8, 0, 0},  // 0
    {0, 1, 115200, 0x8, 0, 0},  // 1
    {0, 2, 115200, 0x8, 0, 0},  // 2
    {0, 4, 115200, 0x8, 0, 0},  // 3
    {0, 5, 115200, 0x8, 0, 0},  // 4
    {0, 8, 115200, 0x8, 0, 0},  // 5
    {0, 1, 921600, 0x8, 0, 0},  // 6
    {0, 2, 921600, 0x8, 0, 0},  // 7
    {0, 4, 921600, 0x8, 0, 0},  // 8
    {0, 2, 1130000, 0x8, 0, 0},  // 9
    {0, 4, 1152000, 0x8, 0, 0},  // 10
    {0, 2, 1152000, 0x200, 0, 0},  // 11
    {0, 4, 1152000, 0x200, 0, 0},  // 12
    {0, 8, 1152000, 0x200, 0, 0},  // 13
    {0, 2, 1843200, 0x8, 0, 0},  // 14
    {0, 4, 1843200, 0x8, 0, 0},  // 15
    {0, 2, 1843200, 0x200, 0, 0},  // 16
    {0, 4, 1843200, 0x200, 0, 0},  // 17
    {0, 8, 1843200, 0x200, 0, 0},  // 18
    {0, 1, 4000000, 0x8, 0, 0},  // 19
    {0x8, 1, 115200, 0x8, 0, 0},  // 20
    {0x8, 2, 115200, 0x8, 0, 0},  // 21
    {0x8, 4, 115200, 0x8, 0, 0},  // 22
    {0x8, 8, 115200, 0x8, 0, 0},  // 23
    {0x8, 1, 460800, 0x8, 0, 0},  // 24
    {0x8, 2, 460800, 0x8, 0, 0},  // 25
    {0x8, 4, 460800, 0x8, 0, 0},  // 26
    {0x8, 1, 921600, 0x8, 0, 0},  // 27
    {0x8, 2, 921600, 0x8, 0, 0},  // 28
    {0x8, 4, 921600, 0x8, 0, 0},  // 29
    {0x8, 8, 921600, 0x8, 0, 0},  // 30
    {0x1, 1, 115200, 0x8, 0, 0},  // 31
    {0x1, 2, 115200, 0x8, 0, 0},  // 32
    {0x1, 4, 115200, 0x8, 0, 0},  // 33
    {0x1, 8, 115200, 0x8, 0, 0},  // 34
    {0x1, 16, 115200, 0x8, 0, 0},  // 35
    {0x1, 1, 921600, 0x8, 0, 0},  // 36
    {0x1, 2, 921600, 0x8, 0, 0},  // 37
    {0x1, 4, 921600, 0x8, 0, 0},  // 38
    {0x1, 8, 921600, 0x8, 0, 0},  // 39
    {0x1, 2, 1250000, 0x8, 0, 0},  // 40
    {0x9, 1, 115200, 0x8, 0, 0},  // 41
    {0x9, 2, 115200, 0x8, 0, 0},  // 42
    {0x9, 4, 115200, 0x8, 0, 0},  // 43
    {0x9, 2, 921600, 0x8, 0, 0},  // 44
    {0x1, 1, 1382400, 0x8, 0, 0},  // 45
    {0x1, 2, 1382400, 0x8, 0, 0},  // 46
    {0x1, 4, 1382400, 0x8, 0, 0},  // 47
    {0x1, 8, 1382400, 0x8, 0, 0},  // 48
    {0x2, 1, 115200, 0x8, 0, 0},  // 49
    {0x2, 2, 115200, 0x8, 0, 0},  // 50
    {0x2, 4, 115200, 0x8, 0, 0},  // 51
    {0x2, 8, 115200, 0x8, 0, 0},  // 52
    {0x2, 1, 460800, 0x8, 0, 0},  // 53
    {0x2, 4, 460800, 0x8, 0, 0},  // 54
    {0x2, 8, 460800, 0x8, 0, 0},  // 55
    {0x2, 16, 460800, 0x8, 0, 0},  // 56
    {0x2, 1, 921600, 0x8, 0, 0},  // 57
    {0x2, 4, 921600, 0x8, 0, 0},  // 58
    {0x2, 8, 921600, 0x8, 0, 0},  // 59
    {0x2, 8, 1152000, 0x8, 0, 0},  // 60
    {0xa, 1, 115200, 0x8, 0, 0},  // 61
    {0xa, 2, 115200, 0x8, 0, 0},  // 62
    {0xa, 4, 115200, 0x8, 0, 0},  // 63
    {0xa, 2, 921600, 0x8, 0, 0},  // 64
    {0xa, 4, 921600, 0x8, 0, 0},  // 65
    {0x3, 2, 115200, 0x8, 0, 0},  // 66
    {0x3, 4, 115200, 0x8, 0, 0},  // 67
    {0x3, 8, 115200, 0x8, 0, 0},  // 68
    {0x4, 2, 921600, 0x8, 0, 0},  // 69
    {0x4, 4, 921600, 0x8, 0, 0},  // 70
    {0x4, 8, 921600, 0x8, 0, 0},  // 71
    {0x2, 2, 921600, 0x400, 7, 0},  // 72
    {0xa, 2, 921600, 0x400, 7, 0},  // 73
    {0xa, 4, 921600, 0x400, 7, 0},  // 74
    {0x2, 4, 921600, 0x20, 2, 0x3},  // 75
    {0x100, 32, 115200, 0x8, 0, 0},  // 76
    {0, 1, 4000000, 0x200, 0, 0x1000},  // 77
    {0, 2, 4000000, 0x200, 0, 0x1000},  // 78
    {0, 4, 4000000, 0x200, 0, 0x1000},  // 79
    {0, 8, 4000000, 0x200, 0, 0x1000},  // 80
    {0, 32, 921600, 0x20, 2, 0x10000},  // 81
    {0x80, 1, 458333, 0x8, 0, 0x20178},  // 82
    {0, 4, 921600, 0x40, 2, 0x200},  // 83
    {0, 6, 921600, 0x40, 2, 0x200},  // 84
    {0, 8, 921600, 0x40, 2, 0x200},  // 85
    {0, 8, 460800, 0x100, 4, 0},  // 86
    {0, 2, 921600, 0x200, 0, 0},  // 87
    {0, 4, 921600, 0x200, 0, 0},  // 88
    {0, 8, 921600, 0x200, 0, 0},  // 89
    {0, 2, 7812500, 0x400, 0, 0},  // 90
    {0, 4, 7812500, 0x400, 0, 0},  // 91
    {0, 8, 7812500, 0x400, 0, 0},  // 92
    {0, 1, 921600, 0x200, 0, 0},  // 93
    {0, 1, 8333333, 0, 0, 0},  // 94
    {0, 2, 3686400, 0x10, 0, 0x800},  // 95
    {0, 4, 3686400, 0x10, 0, 0x800},  // 96
    {0, 8, 3686400, 0x10, 0, 0x800},  // 97
    {0, 16, 3686400, 0x10, 0, 0x800},  // 98
    {0, 1, 3906250, 0x200, 0, 0x1000},  // 99
    {0, 2, 3906250, 0x200, 0, 0x1000},  // 100
    {0, 4, 3906250, 0x200, 0, 0x1000},  // 101
    {0, 8, 3906250, 0x200, 0, 0x1000},  // 102
    {0x8, 2, 921600, 0, 2, 0},  // 103
    {0, 8, 115200, 0x200, 0, 0},  // 104
    {0, 2, 115200, 0, 0, 0},  // 105
    {0, 1, 115200, 0, 2, 0},  // 106
};

namespace {

// Cards whose class says serial but whose ports are not 8250-compatible.
const struct {
  u16 vendor, device;
} blacklist[] = {{0x10b9, 0x5457}, {0x1057, 0x3052}, {0x1543, 0x3052}, {0x4348, 0x7053}};

void moan_device(const char* str, pci_dev* dev) {
  dev_warn(&dev->dev,
           "%s: %s\nPlease send the output of lspci -vv, this\nmessage (0x%04x,0x%04x,0x%04x,0x%04x), the\n"
           "manufacturer and name of serial board or\nmodem board to serial-boards@zelvo.example.\n",
           pci_name(dev), str, dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device);
}

int setup_port(pciserial_private* priv, serial8250_port* port, u32 bar, u32 offset, int regshift) {
  pci_dev* dev = priv->dev;
  if (bar >= PCI_NUM_BARS) return -EINVAL;
  if (pci_resource_flags(dev, static_cast<int>(bar)) & IORESOURCE_MEM) {
    if (!priv->remapped_bar[bar])
      priv->remapped_bar[bar] = static_cast<u8*>(ioremap_nocache(pci_resource_start(dev, static_cast<int>(bar)),
                                                                  pci_resource_len(dev, static_cast<int>(bar))));
    if (!priv->remapped_bar[bar]) return -ENOMEM;
    port->port.io_type = UPIO_MEM;
    port->port.io_port = 0;
    port->port.phys_base = pci_resource_start(dev, static_cast<int>(bar)) + offset;
    port->port.mem_base = priv->remapped_bar[bar] + offset;
    port->port.reg_shift = static_cast<u8>(regshift);
  } else {
    port->port.io_type = UPIO_PORT;
    port->port.io_port = pci_resource_start(dev, static_cast<int>(bar)) + offset;
    port->port.phys_base = 0;
    port->port.mem_base = nullptr;
    port->port.reg_shift = 0;
  }
  return 0;
}

int pci_default_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 bar = board->flags & FL_BASE_MASK, offset = board->first_offset;
  u32 i = static_cast<u32>(idx);
  if (board->flags & FL_BASE_BARS)
    bar += i;
  else
    offset += i * board->uart_offset;
  if (board->flags & FL_REGION_SZ_CAP) {
    u32 len = pci_resource_len(priv->dev, static_cast<int>(bar));
    u32 maxnr = len > board->first_offset ? (len - board->first_offset) >> (board->reg_shift + 3) : 0;
    if (i >= maxnr) return 1;
  }
  return setup_port(priv, port, bar, offset, board->reg_shift);
}

int skip_tx_en_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  port->port.flags |= PORTF_NO_TXEN_TEST;
  dev_printk_emit(7, &priv->dev->dev, "serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n",
          priv->dev->vendor, priv->dev->device, priv->dev->subsystem_vendor, priv->dev->subsystem_device);
  return pci_default_setup(priv, board, port, idx);
}

int ce4100_serial_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  int ret = setup_port(priv, port, static_cast<u32>(idx), 0, board->reg_shift);
  port->port.io_type = UPIO_MEM32;
  port->port.type = PORT_XSCALE;
  port->port.flags |= PORTF_FIXED_PORT | PORTF_FIXED_TYPE;
  port->port.reg_shift = 2;
  return ret;
}

int pci_srvt_quellon_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  int ret = pci_default_setup(priv, board, port, idx);
  port->port.type = PORT_SRVT_QUELLON;
  port->port.flags |= PORTF_FIXED_PORT | PORTF_FIXED_TYPE;
  return ret;
}

int pci_wch_ch353_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  port->port.flags |= PORTF_FIXED_TYPE;
  port->port.type = PORT_16550A;
  return pci_default_setup(priv, board, port, idx);
}

int pci_xr17c154_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  port->port.flags |= PORTF_EFR_AT_9;
  return pci_default_setup(priv, board, port, idx);
}

int pci_omegapci_setup(pciserial_private* priv, const pciserial_board*, serial8250_port* port, int idx) {
  return setup_port(priv, port, 2, static_cast<u32>(idx) * 8, 0);
}

int pci_siig_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 i = static_cast<u32>(idx), bar = board->flags & FL_BASE_MASK, offset = 0;
  if (i < 4)
    bar += i;
  else {
    bar = 4;
    offset += (i - 4) * 8;
  }
  return setup_port(priv, port, bar, offset, 0);
}

int afavlab_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 i = static_cast<u32>(idx), bar = board->flags & FL_BASE_MASK, offset = board->first_offset;
  if (i < 4)
    bar += i;
  else {
    bar = 4;
    offset += (i - 4) * board->uart_offset;
  }
  return setup_port(priv, port, bar, offset, board->reg_shift);
}

int addidata_apci7800_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 i = static_cast<u32>(idx);
  u32 bar = (board->flags & FL_BASE_MASK) + i / 2, offset = board->first_offset + (i % 2) * board->uart_offset;
  return setup_port(priv, port, bar, offset, board->reg_shift);
}

int titan_400l_800l_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 i = static_cast<u32>(idx), bar, offset = 0;
  if (i < 2)
    bar = 1 + i;
  else {
    bar = 4;
    offset = (i - 2) * board->uart_offset;
  }
  return setup_port(priv, port, bar, offset, board->reg_shift);
}

int pci_timedia_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 bar = 0, offset = board->first_offset;
  switch (idx) {
    case 0: break;
    case 1: offset = board->uart_offset; break;
    case 2: bar = 1; break;
    case 3: bar = 1; offset = board->uart_offset; break;
    default: bar = static_cast<u32>(idx) - 2; break;
  }
  return setup_port(priv, port, bar, offset, board->reg_shift);
}

int sbs_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 i = static_cast<u32>(idx);
  if (i >= 8) return 1;
  u32 offset = board->first_offset + i * board->uart_offset + (i >= 4 ? 0xc00 : 0);
  return setup_port(priv, port, 0, offset, board->reg_shift);
}

int pci_hp_diva_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 i = static_cast<u32>(idx), offset = board->first_offset, bar = board->flags & FL_BASE_MASK;
  switch (priv->dev->subsystem_device) {
    case 0x104b:
      if (i == 3) ++i;
      break;
    case 0x1282:
      if (i > 0) ++i;
      if (i > 2) ++i;
      break;
  }
  if (i > 2) offset = 0x18;
  offset += i * board->uart_offset;
  return setup_port(priv, port, bar, offset, board->reg_shift);
}

int pci_netmos_9900_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  if ((priv->dev->subsystem_device & 0xff00) == 0x3000)
    return setup_port(priv, port, 3 * static_cast<u32>(idx), 0, board->reg_shift);
  return pci_default_setup(priv, board, port, idx);
}

int pci_hp_diva_init(pci_dev* dev) {
  switch (dev->subsystem_device) {
    case 0x1049: case 0x1223: case 0x1226: case 0x1282: return 3;
    case 0x104a: return 2;
    case 0x104b: return 4;
    case 0x1227: case 0x132a: return 1;
  }
  return 0;
}

int pci_inteli960ni_init(pci_dev* dev) {
  if (!(dev->subsystem_device & 0x1000)) return -ENODEV;
  u32 oldval = 0;
  pci_read_config_dword(dev, 0x44, &oldval);
  if (oldval == 0x00001000) {
    dev_printk_emit(7, &dev->dev, "Local i960 firmware missing\n");
    return -ENODEV;
  }
  return 0;
}

const u16 timedia_single[] = {0x4025, 0x4027, 0x4028, 0x5025, 0x5027};
const u16 timedia_dual[] = {0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088, 0x4089, 0x5037, 0x5078,
                            0x5079, 0x5085, 0x6079, 0x7079, 0x8079, 0x8137, 0x8138, 0x8237, 0x8238, 0x9079, 0x9137,
                            0x9138, 0x9237, 0x9238, 0xa079, 0xb079, 0xc079, 0xd079};
const u16 timedia_quad[] = {0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256, 0x8257, 0x9056, 0x9156,
                            0x9157, 0x9158, 0x9159, 0x9256, 0x9257, 0xa056, 0xa157, 0xa158, 0xa159, 0xb056, 0xb157};
const u16 timedia_eight[] = {0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066, 0x9166, 0x9167, 0x9168, 0xa066,
                             0xa167, 0xa168};

int pci_timedia_probe(pci_dev* dev) {
  if ((dev->subsystem_device & 0x00f0) >= 0x70) {
    dev_info(&dev->dev, "ignoring Timedia subdevice %04x for parport_serial\n", dev->subsystem_device);
    return -ENODEV;
  }
  return 0;
}

int pci_timedia_init(pci_dev* dev) {
  struct {
    int ports;
    const u16* ids;
    size_t n;
  } lists[] = {{1, timedia_single, sizeof timedia_single / 2},
               {2, timedia_dual, sizeof timedia_dual / 2},
               {4, timedia_quad, sizeof timedia_quad / 2},
               {8, timedia_eight, sizeof timedia_eight / 2}};
  for (const auto& l : lists)
    for (size_t i = 0; i < l.n; ++i)
      if (l.ids[i] == dev->subsystem_device) return l.ports;
  return 0;
}

int pci_netmos_init(pci_dev* dev) {
  u32 num_serial = dev->subsystem_device & 0xf;
  if (dev->device == 0x9901 || dev->device == 0x9865) return 0;
  if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299) return 0;
  u32 progif = dev->class_ & 0xff;
  switch (dev->device) {
    case 0x9904: case 0x9912: case 0x9922: case 0x9900:
      if (progif == 2) return 1;
      if (dev->device == 0x9900 && progif == 0) {
        if (num_serial) return static_cast<int>(num_serial);
        dev_notice(&dev->dev, "NetMos/Mostech serial driver ignoring port on ambiguous config.\n");
        return -ENODEV;
      }
      moan_device("unknown NetMos/Mostech program interface", dev);
      return -ENODEV;
  }
  if (!num_serial) {
    moan_device("unknown NetMos/Mostech device", dev);
    return -ENODEV;
  }
  return static_cast<int>(num_serial);
}

int pci_eg20t_init(pci_dev*) { return 0; }

int pci_xircom_init(pci_dev*) {
  msleep(100);
  return 0;
}

// BAR 0 mapped for a hook's register pokes; null when it is not memory.
u8* map_bar0(pci_dev* dev, u32 len) {
  if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) return nullptr;
  return static_cast<u8*>(ioremap_nocache(pci_resource_start(dev, 0), len));
}

int pci_plx9050_init(pci_dev* dev) {
  if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
    moan_device("no memory in bar 0", dev);
    return 0;
  }
  u8* p = map_bar0(dev, 0x80);
  if (!p) return -ENOMEM;
  u32 irq_config = 0x41;
  if (dev->vendor == 0x10b5 && dev->device == 0x106a) irq_config = 0x5b;
  if (dev->vendor == 0x14d4 || dev->subsystem_vendor == 0xd84d) irq_config = 0x43;
  writel(irq_config, p + 0x4c);
  readl(p + 0x4c);  // flush the write
  iounmap(p);
  return 0;
}

void pci_plx9050_exit(pci_dev* dev) {
  if (u8* p = map_bar0(dev, 0x80)) {
    writel(0, p + 0x4c);
    readl(p + 0x4c);
    iounmap(p);
  }
}

int sbs_init(pci_dev* dev) {
  u8* p = map_bar0(dev, pci_resource_len(dev, 0));
  if (!p) return -ENOMEM;
  writeb(0x10, p + 0x500);
  udelay(50);
  writeb(0, p + 0x500);
  writeb(0x04, p + 0x500);
  iounmap(p);
  return 0;
}

void sbs_exit(pci_dev* dev) {
  if (u8* p = map_bar0(dev, pci_resource_len(dev, 0))) {
    writeb(0, p + 0x500);
    iounmap(p);
  }
}

int pci_oxsemi_tornado_init(pci_dev* dev) {
  if (dev->vendor == 0x1415 && (dev->device & 0xf000) != 0xc000) return 0;
  u8* p = static_cast<u8*>(pci_iomap(dev, 0, 5));
  if (!p) return -ENOMEM;
  int ports = 0;
  if (readl(p) == 0x07000200) {
    ports = readb(p + 4);
    dev_printk_emit(7, &dev->dev, "%d ports detected on Oxford PCI Express device\n", ports);
  }
  pci_iounmap(dev, p);
  return ports;
}

// ---- Hooks that program a card's own registers ----------------------------------

u8 port_inb(u32 port) { return __raw_readb(mips_io_port_base + port); }
void port_outb(u8 v, u32 port) { __raw_writeb(v, mips_io_port_base + port); }
u32 port_inl(u32 port) { return __raw_readl(mips_io_port_base + port); }
void port_outl(u32 v, u32 port) { __raw_writel(v, mips_io_port_base + port); }

// The chip reads IER back as 0 at times: the driver's shadow stands in.
u32 kt_serial_in(uart_port* p, int offset) {
  serial8250_port* up = up_to_u8250p(p);
  u32 val = port_inb(p->io_port + static_cast<u32>(offset));
  if (offset == UART_IER && val == 0) val = up->ier;
  return val;
}

void kt_handle_break(uart_port* p) { serial8250_clear_and_reinit_fifos(up_to_u8250p(p)); }

int kt_serial_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  port->port.flags |= PORTF_THRE_UNRELIABLE;
  port->port.serial_in = kt_serial_in;
  port->port.handle_break = kt_handle_break;
  return skip_tx_en_setup(priv, board, port, idx);
}

// The Exar XR17V35x: multipurpose pins quiet (once, for the first port),
// FIFO triggers at 128 bytes.
int pci_xr17v35x_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u8* p = map_bar0(priv->dev, pci_resource_len(priv->dev, 0));
  if (!p) return -ENOMEM;
  port->port.flags |= PORTF_EFR_AT_9;
  if (idx == 0)
    for (int at = 0x8f; at <= 0x9a; ++at) writeb(0, p + at);
  writeb(0x00, p + 0x88);
  writeb(0xc0, p + 0x08);
  writeb(128, p + 0x0a);
  writeb(128, p + 0x0b);
  iounmap(p);
  return pci_default_setup(priv, board, port, idx);
}

// Commtech Fastcom 335/422 cards: the pins that drive their transceivers,
// then FIFO triggers at 32 bytes.
int pci_fastcom335_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u8* p = map_bar0(priv->dev, pci_resource_len(priv->dev, 0));
  if (!p) return -ENOMEM;
  port->port.flags |= PORTF_EFR_AT_9;
  if (idx == 0) {
    switch (priv->dev->device) {
      case 0x0002:
      case 0x0004:
        writeb(0x78, p + 0x90);
        writeb(0x00, p + 0x92);
        writeb(0x00, p + 0x93);
        break;
      case 0x000a:
      case 0x000b:
        writeb(0x00, p + 0x90);
        writeb(0xc0, p + 0x92);
        writeb(0xc0, p + 0x93);
        break;
    }
    writeb(0x00, p + 0x8f);
    writeb(0x00, p + 0x91);
    writeb(0x00, p + 0x94);
  }
  writeb(0x00, p + 0x88);
  writeb(0xc0, p + 0x08);
  writeb(32, p + 0x0a);
  writeb(32, p + 0x0b);
  iounmap(p);
  return pci_default_setup(priv, board, port, idx);
}

// National Instruments cards: the PCI bridge's interrupt enable (8420) or
// its local window and interrupts (8430).
int ni8420_set(pci_dev* dev, bool on) {
  if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
    moan_device("no memory in bar", dev);
    return 0;
  }
  u8* p = map_bar0(dev, 0x40);
  if (!p) return -ENOMEM;
  u32 v = readl(p + 0x38);
  writel(on ? v | 0x2000 : v & ~0x2000u, p + 0x38);
  readl(p + 0x38);
  iounmap(p);
  return 0;
}

int pci_ni8420_init(pci_dev* dev) { return ni8420_set(dev, true); }
void pci_ni8420_exit(pci_dev* dev) { ni8420_set(dev, false); }

int pci_ni8430_init(pci_dev* dev) {
  if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
    moan_device("no memory in bar", dev);
    return 0;
  }
  u32 len = pci_resource_len(dev, 0);
  u8* p = map_bar0(dev, len);
  if (!p) return -ENOMEM;
  // The local window at +0x800, enabled, size code 0xa.
  writel((pci_resource_start(dev, 0) & ~0xffu) + 0x88a, p + 0xc4);
  writel(readl(p + 0xf4) & ~1u, p + 0xf4);
  writel(0x1000000, p + 0x08);
  writel(0x80000000, p + 0x10);
  iounmap(p);
  return 0;
}

void pci_ni8430_exit(pci_dev* dev) {
  if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) return;
  if (u8* p = map_bar0(dev, pci_resource_len(dev, 0))) {
    writel(0x40000000, p + 0x10);
    iounmap(p);
  }
}

int pci_ni8430_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 i = static_cast<u32>(idx);
  if (i >= board->num_ports) return 1;
  u32 bar = board->flags & FL_BASE_MASK, offset = board->first_offset + i * board->uart_offset;
  pci_dev* dev = priv->dev;
  u8* p = static_cast<u8*>(ioremap_nocache(pci_resource_start(dev, static_cast<int>(bar)),
                                           pci_resource_len(dev, static_cast<int>(bar))));
  if (!p) return -ENOMEM;
  // The port's transceiver on.
  writeb(static_cast<u8>(readb(p + offset + 0x0f) | 0x08), p + offset + 0x0f);
  iounmap(p);
  return setup_port(priv, port, bar, offset, board->reg_shift);
}

// SIIG cards: the 10xx models' local bus set-up in BAR 0, the 20xx
// models' in configuration space.
int pci_siig_init(pci_dev* dev) {
  u32 type = dev->device & 0xff00;
  if (type == 0x1000) {
    u16 mask = 0xfffb;
    if (dev->device >= 0x1000 && dev->device <= 0x1007) mask = 0xffdf;
    else if (dev->device >= 0x1030 && dev->device <= 0x1037) mask = 0xf7ff;
    u8* p = map_bar0(dev, 0x80);
    if (!p) return -ENOMEM;
    writew(static_cast<u16>(readw(p + 0x28) & mask), p + 0x28);
    iounmap(p);
    return 0;
  }
  if (type == 0x2000) {
    u8 data = 0;
    pci_read_config_byte(dev, 0x6f, &data);
    pci_write_config_byte(dev, 0x6f, static_cast<u8>(data & 0xef));
    if ((dev->device >= 0x2030 && dev->device <= 0x2033) || (dev->device >= 0x2060 && dev->device <= 0x2063)) {
      pci_read_config_byte(dev, 0x73, &data);
      pci_write_config_byte(dev, 0x73, static_cast<u8>(data & 0xef));
    }
    return 0;
  }
  moan_device("Unknown SIIG card", dev);
  return -ENODEV;
}

// ITE887x: the chip's own I/O window is placed at the first legacy address
// that answers, then each serial BAR is routed through it.
int pci_ite887x_init(pci_dev* dev) {
  static const u32 inta_addr[] = {0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280};
  resource* iobase = nullptr;
  for (u32 addr : inta_addr) {
    // Only a range the card's bus forwards can be read: elsewhere nothing
    // answers, and on this board nothing is mapped there at all.
    resource range = {addr, addr + 31, "ite887x", IORESOURCE_IO, nullptr, nullptr, nullptr};
    if (!pci_find_parent_resource(dev, &range)) continue;
    iobase = __request_region(&ioport_resource, addr, 32, "ite887x", 0);
    if (!iobase) continue;
    pci_write_config_dword(dev, 0x60, 0xe5000000 | addr);
    pci_write_config_dword(dev, 0x78, addr);
    if (port_inb(addr) != 0xff) break;
    __release_region(&ioport_resource, iobase->start, 32);
    iobase = nullptr;
  }
  if (!iobase) {
    dev_err(&dev->dev, "ite887x: could not find iobase\n");
    return -ENODEV;
  }
  int ret = 0;
  switch (port_inb(iobase->start + 0x18) & 0x0f) {
    case 2:
    case 10: ret = 0; break;
    case 6: ret = 1; break;
    case 8:
    case 14: ret = 2; break;
    default:
      moan_device("Unknown ITE887x", dev);
      ret = -ENODEV;
  }
  for (int i = 0; i < ret; ++i) {
    u32 ioport = 0;
    pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 + 4 * i, &ioport);
    ioport &= 0xff00;
    pci_write_config_dword(dev, 0x64 + 4 * i, 0xe3000000 | ioport);
    u32 miscr = 0;
    pci_read_config_dword(dev, 0x7c, &miscr);
    miscr = (miscr & ~(0xffffu << (16 * i))) | ioport << (16 * i);
    pci_write_config_dword(dev, 0x7c, miscr);
    u32 uartdr = 0;
    pci_read_config_dword(dev, 0x9c, &uartdr);
    uartdr = (uartdr & ~(0xfu << (12 - 4 * i))) | 1u << (23 - i);
    pci_write_config_dword(dev, 0x9c, uartdr);
  }
  if (ret <= 0) __release_region(&ioport_resource, iobase->start, 32);
  return ret;
}

void pci_ite887x_exit(pci_dev* dev) {
  u32 ioport = 0;
  pci_read_config_dword(dev, 0x60, &ioport);
  __release_region(&ioport_resource, ioport & 0xffff, 32);
}

// Quatech cards: which have the AMCC bridge, the clock their option
// register selects, and the interrupt reset of the AMCC ones.
struct quatech_card {
  u16 device;
  bool amcc;
};
const quatech_card quatech_cards[] = {
    {0x0010, true},  {0x0020, true},  {0x0181, false}, {0x0030, true},  {0x01b1, false}, {0x0050, true},
    {0x0060, true},  {0x0120, true},  {0x0130, true},  {0x0140, true},  {0x0150, true},  {0x01e0, false},
    {0x0170, false}, {0x0180, false}, {0x0190, false}, {0x01a0, false}, {0x01b0, false}, {0x01c0, false},
    {0x0278, false},
};

bool quatech_amcc(pci_dev* dev) {
  for (const quatech_card& c : quatech_cards)
    if (c.device == dev->device) return c.amcc;
  printk(KERN_ERR "quatech: unknown port type '0x%04X'.\n", dev->device);
  return false;
}

u8 quatech_read_option(u32 base) {
  u8 lcr = port_inb(base + UART_LCR);
  port_outb(0xbf, base + UART_LCR);
  u8 val = port_inb(base + UART_SCR);
  port_outb(lcr, base + UART_LCR);
  return val;
}

void quatech_write_option(u32 base, u8 val) {
  u8 lcr = port_inb(base + UART_LCR);
  port_outb(0xbf, base + UART_LCR);
  port_outb(val, base + UART_SCR);
  port_outb(lcr, base + UART_LCR);
}

// The option register's clock bits read back as the card's oscillator
// allows; a register that does not behave means the plain 1.8432 MHz.
u32 quatech_clock(u32 base) {
  u8 q = quatech_read_option(base);
  const struct {
    u8 write, expect, mask;
  } checks[] = {{static_cast<u8>(q & 0x3f), 0x00, 0xc0},
                {static_cast<u8>((q & 0x3f) | 0x40), 0x40, 0xff},
                {static_cast<u8>((q & 0x3f) | 0x80), 0x40, 0xff},
                {static_cast<u8>(q | 0xc0), 0x80, 0xff}};
  for (const auto& c : checks) {
    quatech_write_option(base, c.write);
    if ((quatech_read_option(base) & c.mask) != c.expect) {
      quatech_write_option(base, q);
      return 1843200;
    }
  }
  quatech_write_option(base, q);
  u8 c = quatech_read_option(base);
  quatech_write_option(base, static_cast<u8>(c & 0xfc));
  if (quatech_read_option(base) & 3) {
    quatech_write_option(base, c);
    return 1843200;
  }
  quatech_write_option(base, static_cast<u8>(c | 3));
  u8 r = quatech_read_option(base) & 3;
  quatech_write_option(base, static_cast<u8>((c & 0xfc) | r));
  static const u32 clocks[] = {1843200, 3686400, 7372800, 14745600};
  return clocks[r];
}

// Whether the card has the RS-422 mode register, and whether it is set.
int quatech_rs422(u32 base) {
  u8 opt = quatech_read_option(base);
  if (!(opt & 0x20)) return 0;
  u8 lcr = port_inb(base + UART_LCR);
  port_outb(0x80, base + UART_LCR);
  u8 scr = port_inb(base + UART_SCR);
  port_outb(lcr, base + UART_LCR);
  if (scr & 0x20) return 0;
  quatech_write_option(base, static_cast<u8>(opt | 0x10));
  u8 mode = port_inb(base + UART_MCR);
  port_outb(0xff, base + UART_MCR);
  u8 back = port_inb(base + UART_MCR);
  port_outb(mode, base + UART_MCR);
  quatech_write_option(base, opt);
  return back != 0;
}

int pci_quatech_init(pci_dev* dev) {
  if (!quatech_amcc(dev)) return 0;
  u32 base = pci_resource_start(dev, 0);
  if (!base || !(pci_resource_flags(dev, 0) & IORESOURCE_IO)) return 0;
  port_outl(port_inl(base + 0x38), base + 0x38);
  u32 tmp = port_inl(base + 0x3c);
  port_outl(tmp | 0x1000000, base + 0x3c);
  port_outl(tmp & ~0x1000000u, base + 0x3c);
  return 0;
}

void pci_quatech_exit(pci_dev*) {}

int pci_quatech_setup(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx) {
  u32 base = pci_resource_start(priv->dev, static_cast<int>(board->flags & FL_BASE_MASK));
  port->port.io_port = base;
  port->port.uartclk = quatech_clock(base);
  if (quatech_rs422(base))
    dev_warn(&priv->dev->dev, "quatech: software control of RS422 features not currently supported.\n");
  return pci_default_setup(priv, board, port, idx);
}

const pci_serial_quirk pci_serial_quirks[] = {
    {0x10e8, 0x818e, ANY, ANY, nullptr, nullptr, addidata_apci7800_setup, nullptr},
    {0x14db, ANY, ANY, ANY, nullptr, nullptr, afavlab_setup, nullptr},
    {0x103c, 0x1048, ANY, ANY, nullptr, pci_hp_diva_init, pci_hp_diva_setup, nullptr},
    {0x8086, 0x1960, 0xe4bf, ANY, nullptr, pci_inteli960ni_init, pci_default_setup, nullptr},
    {0x8086, 0x1062, ANY, ANY, nullptr, nullptr, skip_tx_en_setup, nullptr},
    {0x8086, 0x108f, ANY, ANY, nullptr, nullptr, skip_tx_en_setup, nullptr},
    {0x8086, 0x1085, ANY, ANY, nullptr, nullptr, skip_tx_en_setup, nullptr},
    {0x8086, 0x2e66, ANY, ANY, nullptr, nullptr, ce4100_serial_setup, nullptr},
    {0x8086, 0x1d3d, ANY, ANY, nullptr, nullptr, kt_serial_setup, nullptr},
    {0x1283, 0x8872, ANY, ANY, nullptr, pci_ite887x_init, pci_default_setup, pci_ite887x_exit},
    {0x1093, 0xd2b0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd150, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd140, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd130, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd270, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd250, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1f1, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1f0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1e0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1d0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd1a0, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, 0xd190, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit},
    {0x1093, ANY, ANY, ANY, nullptr, pci_ni8430_init, pci_ni8430_setup, pci_ni8430_exit},
    {0x135c, ANY, ANY, ANY, nullptr, pci_quatech_init, pci_quatech_setup, pci_quatech_exit},
    {0x14d4, 0x0400, ANY, ANY, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x14d4, 0x0402, ANY, ANY, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x10b5, 0x9030, 0x155f, ANY, nullptr, nullptr, pci_default_setup, nullptr},
    {0x10b5, 0x9050, 0xd84d, 0x4055, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x10b5, 0x9050, 0x11a9, 0x5334, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x10b5, 0x106a, 0x10b5, 0x106a, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
    {0x124b, 0x0001, 0x124b, 0x0108, nullptr, sbs_init, sbs_setup, sbs_exit},
    {0x124b, 0x0001, 0x124b, 0x0208, nullptr, sbs_init, sbs_setup, sbs_exit},
    {0x124b, 0x0001, 0x124b, 0x0308, nullptr, sbs_init, sbs_setup, sbs_exit},
    {0x124b, 0x0001, 0x124b, 0x0408, nullptr, sbs_init, sbs_setup, sbs_exit},
    {0x131f, ANY, ANY, ANY, nullptr, pci_siig_init, pci_siig_setup, nullptr},
    {0x14d2, 0x8040, ANY, ANY, nullptr, nullptr, titan_400l_800l_setup, nullptr},
    {0x14d2, 0x8080, ANY, ANY, nullptr, nullptr, titan_400l_800l_setup, nullptr},
    {0x1409, 0x7168, 0x1409, ANY, pci_timedia_probe, pci_timedia_init, pci_timedia_setup, nullptr},
    {0x1409, ANY, ANY, ANY, nullptr, nullptr, pci_timedia_setup, nullptr},
    {0x1fd4, 0x1999, 0x1fd4, ANY, nullptr, pci_timedia_init, pci_timedia_setup, nullptr},
    {0x13a8, 0x0152, ANY, ANY, nullptr, nullptr, pci_xr17c154_setup, nullptr},
    {0x13a8, 0x0154, ANY, ANY, nullptr, nullptr, pci_xr17c154_setup, nullptr},
    {0x13a8, 0x0158, ANY, ANY, nullptr, nullptr, pci_xr17c154_setup, nullptr},
    {0x13a8, 0x0352, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x13a8, 0x0354, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x13a8, 0x0358, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x115d, 0x0103, ANY, ANY, nullptr, pci_xircom_init, pci_default_setup, nullptr},
    {0x9710, ANY, ANY, ANY, nullptr, pci_netmos_init, pci_netmos_9900_setup, nullptr},
    {0x1415, ANY, ANY, ANY, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr},
    {0x1522, ANY, ANY, ANY, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr},
    {0x114f, 0x00f6, 0x1014, ANY, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr},
    {0x8086, 0x8811, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x8086, 0x8812, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x8086, 0x8813, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x8086, 0x8814, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x8027, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x8028, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x8029, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x800c, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10db, 0x800d, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr},
    {0x10b5, 0xc001, ANY, ANY, nullptr, nullptr, pci_omegapci_setup, nullptr},
    {0x4348, 0x7053, ANY, ANY, nullptr, nullptr, pci_wch_ch353_setup, nullptr},
    {0x4348, 0x3453, ANY, ANY, nullptr, nullptr, pci_wch_ch353_setup, nullptr},
    {0x4348, 0x5046, ANY, ANY, nullptr, nullptr, pci_wch_ch353_setup, nullptr},
    {0x4348, 0x3253, ANY, ANY, nullptr, nullptr, pci_wch_ch353_setup, nullptr},
    {0x18f7, 0x0004, ANY, ANY, nullptr, nullptr, pci_fastcom335_setup, nullptr},
    {0x18f7, 0x0002, ANY, ANY, nullptr, nullptr, pci_fastcom335_setup, nullptr},
    {0x18f7, 0x000a, ANY, ANY, nullptr, nullptr, pci_fastcom335_setup, nullptr},
    {0x18f7, 0x000b, ANY, ANY, nullptr, nullptr, pci_fastcom335_setup, nullptr},
    {0x18f7, 0x0022, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x18f7, 0x0020, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {0x18f7, 0x0021, ANY, ANY, nullptr, nullptr, pci_xr17v35x_setup, nullptr},
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_UART, ANY, ANY, nullptr, nullptr, pci_srvt_quellon_setup, nullptr},
    {ANY, ANY, ANY, ANY, nullptr, nullptr, pci_default_setup, nullptr},
};

bool quirk_id_matches(u32 quirk_id, u32 dev_id) { return quirk_id == ANY || quirk_id == dev_id; }

const pci_serial_quirk* find_quirk(pci_dev* dev) {
  for (const pci_serial_quirk& q : pci_serial_quirks)
    if (quirk_id_matches(q.vendor, dev->vendor) && quirk_id_matches(q.device, dev->device) &&
        quirk_id_matches(q.subvendor, dev->subsystem_vendor) && quirk_id_matches(q.subdevice, dev->subsystem_device))
      return &q;
  return nullptr;  // the last row matches every card
}

bool blacklisted(pci_dev* dev) {
  for (const auto& b : blacklist)
    if (b.vendor == dev->vendor && b.device == dev->device) return true;
  return false;
}

}  // namespace

const pci_serial_quirk* pci_serial_find_quirk(pci_dev* dev) { return find_quirk(dev); }

int serial_pci_guess_board(pci_dev* dev, pciserial_board* board) {
  u32 cls = dev->class_ >> 8;
  if ((cls != 0x0700 && cls != 0x0703) || (dev->class_ & 0xff) > 6) return -ENODEV;
  if (blacklisted(dev)) return -ENODEV;
  int num_iomem = 0, num_port = 0, first_port = -1;
  for (int i = 0; i < PCI_NUM_BARS; ++i) {
    if (pci_resource_flags(dev, i) & IORESOURCE_IO) {
      ++num_port;
      if (first_port == -1) first_port = i;
    }
    if (pci_resource_flags(dev, i) & IORESOURCE_MEM) ++num_iomem;
  }
  if (num_iomem <= 1 && num_port == 1) {
    board->flags = static_cast<u32>(first_port);
    board->num_ports = pci_resource_len(dev, first_port) / 8;
    return 0;
  }
  // A run of consecutive 8-byte I/O BARs, one UART each.
  first_port = -1;
  num_port = 0;
  for (int i = 0; i < PCI_NUM_BARS; ++i) {
    if ((pci_resource_flags(dev, i) & IORESOURCE_IO) && pci_resource_len(dev, i) == 8 &&
        (first_port == -1 || first_port + num_port == i)) {
      ++num_port;
      if (first_port == -1) first_port = i;
    }
  }
  if (num_port > 1) {
    board->flags = static_cast<u32>(first_port) | FL_BASE_BARS;
    board->num_ports = static_cast<u32>(num_port);
    return 0;
  }
  return -ENODEV;
}

pciserial_private* pciserial_init_ports(pci_dev* dev, const pciserial_board* board) {
  const pci_serial_quirk* quirk = find_quirk(dev);
  int nr_ports = static_cast<int>(board->num_ports);
  if (quirk->init) {
    int rc = quirk->init(dev);
    if (rc < 0) return static_cast<pciserial_private*>(ERR_PTR(rc));
    if (rc) nr_ports = rc;
  }
  auto* priv = static_cast<pciserial_private*>(
      kzalloc(sizeof(pciserial_private) + sizeof(int) * static_cast<u32>(nr_ports), GFP_KERNEL));
  if (!priv) {
    if (quirk->exit) quirk->exit(dev);
    return static_cast<pciserial_private*>(ERR_PTR(-ENOMEM));
  }
  priv->dev = dev;
  priv->quirk = quirk;
  serial8250_port uart = {};
  uart.port.flags = PORTF_SKIP_TEST | PORTF_BOOT_AUTOCONF | PORTF_SHARE_IRQ;
  uart.port.uartclk = board->base_baud * 16;
  uart.port.irq = (board->flags & FL_NOIRQ) ? 0 : dev->irq;
  uart.port.irq_flags = IRQF_SHARED;
  uart.port.dev = &dev->dev;
  int i = 0;
  for (; i < nr_ports; ++i) {
    if (quirk->setup(priv, board, &uart, i)) break;
    priv->line[i] = serial8250_register_8250_port(&uart);
    if (priv->line[i] < 0) {
      dev_warn(&dev->dev, "Couldn't register serial port %s: %d\n", pci_name(dev), priv->line[i]);
      break;
    }
  }
  priv->nr = static_cast<u32>(i);
  return priv;
}

void pciserial_remove_ports(pciserial_private* priv) {
  for (u32 i = 0; i < priv->nr; ++i) serial8250_unregister_port(priv->line[i]);
  for (u8*& bar : priv->remapped_bar) {
    if (bar) iounmap(bar);
    bar = nullptr;
  }
  if (priv->quirk->exit) priv->quirk->exit(priv->dev);
  kfree(priv);
}

void pciserial_suspend_ports(pciserial_private* priv) {
  for (u32 i = 0; i < priv->nr; ++i)
    if (priv->line[i] >= 0) serial8250_suspend_port(priv->line[i]);
  if (priv->quirk->exit) priv->quirk->exit(priv->dev);
}

void pciserial_resume_ports(pciserial_private* priv) {
  if (priv->quirk->init) priv->quirk->init(priv->dev);
  for (u32 i = 0; i < priv->nr; ++i)
    if (priv->line[i] >= 0) serial8250_resume_port(priv->line[i]);
}

int pciserial_init_one(pci_dev* dev, const pci_device_id* ent) {
  const pci_serial_quirk* quirk = find_quirk(dev);
  if (quirk->probe) {
    int rc = quirk->probe(dev);
    if (rc) return rc;
  }
  if (ent->driver_data >= PCI_BOARDS) {
    dev_err(&dev->dev, "pci_init_one: invalid driver_data: %ld\n", static_cast<long>(ent->driver_data));
    return -EINVAL;
  }
  const pciserial_board* board = &pci_boards[ent->driver_data];
  int rc = pci_enable_device(dev);
  if (rc) return rc;
  pci_save_state(dev);
  pciserial_board tmp;
  if (ent->driver_data == 0) {
    tmp = pci_boards[0];
    board = &tmp;
    if (serial_pci_guess_board(dev, &tmp)) {
      pci_disable_device(dev);
      return -ENODEV;
    }
  } else {
    // Would the guess have described the card just as well?
    tmp = pci_boards[0];
    if (!serial_pci_guess_board(dev, &tmp) && tmp.num_ports == board->num_ports &&
        tmp.base_baud == board->base_baud && tmp.uart_offset == board->uart_offset &&
        tmp.reg_shift == board->reg_shift && tmp.first_offset == board->first_offset)
      moan_device("Redundant entry in serial pci_table.", dev);
  }
  pciserial_private* priv = pciserial_init_ports(dev, board);
  if (IS_ERR(priv)) {
    pci_disable_device(dev);
    return static_cast<int>(PTR_ERR(priv));
  }
  pci_set_drvdata(dev, priv);
  return 0;
}

void pciserial_remove_one(pci_dev* dev) {
  auto* priv = static_cast<pciserial_private*>(pci_get_drvdata(dev));
  pci_set_drvdata(dev, nullptr);
  pciserial_remove_ports(priv);
  pci_disable_device(dev);
}

const pci_device_id serial_pci_tbl[] = {
    {0x13fe, 0x3620, 0x3620, 0x0001, 0, 0, 59},
    {0x11b0, 0x0001, 0x12c4, 0x0001, 0, 0, 48},
    {0x11b0, 0x0001, 0x12c4, 0x0002, 0, 0, 47},
    {0x11b0, 0x0001, 0x12c4, 0x0003, 0, 0, 46},
    {0x11b0, 0x0002, 0x12c4, 0x0001, 0, 0, 48},
    {0x11b0, 0x0002, 0x12c4, 0x0002, 0, 0, 47},
    {0x11b0, 0x0002, 0x12c4, 0x0003, 0, 0, 46},
    {0x11b0, 0x0002, 0x12c4, 0x0004, 0, 0, 39},
    {0x11b0, 0x0002, 0x12c4, 0x0005, 0, 0, 39},
    {0x11b0, 0x0002, 0x12c4, 0x0006, 0, 0, 38},
    {0x11b0, 0x0002, 0x12c4, 0x0007, 0, 0, 38},
    {0x11b0, 0x0002, 0x12c4, 0x0008, 0, 0, 37},
    {0x11b0, 0x0002, 0x12c4, 0x0009, 0, 0, 39},
    {0x11b0, 0x0002, 0x12c4, 0x000a, 0, 0, 39},
    {0x11b0, 0x0002, 0x12c4, 0x000b, 0, 0, 38},
    {0x11b0, 0x0002, 0x12c4, 0x000c, 0, 0, 40},
    {0x1415, 0x9501, 0x12c4, 0x0201, 0, 0, 14},
    {0x1415, 0x9501, 0x12c4, 0x0202, 0, 0, 15},
    {0x1415, 0x9501, 0x14db, 0x2150, 0, 0, 10},
    {0x13a8, 0x0152, 0x12c4, 0x0300, 0, 0, 16},
    {0x13a8, 0x0154, 0x12c4, 0x0301, 0, 0, 17},
    {0x13a8, 0x0158, 0x12c4, 0x0302, 0, 0, 18},
    {0x13a8, 0x0152, 0x12c4, 0x0310, 0, 0, 16},
    {0x13a8, 0x0154, 0x12c4, 0x0311, 0, 0, 17},
    {0x13a8, 0x0158, 0x12c4, 0x0312, 0, 0, 18},
    {0x13a8, 0x0152, 0x12c4, 0x0320, 0, 0, 16},
    {0x13a8, 0x0154, 0x12c4, 0x0321, 0, 0, 17},
    {0x13a8, 0x0158, 0x12c4, 0x0322, 0, 0, 18},
    {0x13a8, 0x0152, 0x12c4, 0x0330, 0, 0, 16},
    {0x13a8, 0x0154, 0x12c4, 0x0331, 0, 0, 17},
    {0x13a8, 0x0158, 0x12c4, 0x0332, 0, 0, 18},
    {0x13a8, 0x0152, 0x1014, 0x03d4, 0, 0, 93},
    {0x135e, 0x7101, ANY, ANY, 0, 0, 61},
    {0x135e, 0x7201, ANY, ANY, 0, 0, 62},
    {0x135e, 0x7402, ANY, ANY, 0, 0, 63},
    {0x135e, 0x7202, ANY, ANY, 0, 0, 62},
    {0x135e, 0x7401, ANY, ANY, 0, 0, 63},
    {0x135e, 0x7801, ANY, ANY, 0, 0, 52},
    {0x135e, 0x7803, ANY, ANY, 0, 0, 55},
    {0x135e, 0x7804, ANY, ANY, 0, 0, 52},
    {0x10b5, 0xa001, ANY, ANY, 0, 0, 62},
    {0x10b5, 0x1103, ANY, ANY, 0, 0, 64},
    {0x10b5, 0x1076, ANY, ANY, 0, 0, 59},
    {0x10b5, 0x1077, ANY, ANY, 0, 0, 58},
    {0x10b5, 0x9050, 0x10b5, 0x1584, 0, 0, 51},
    {0x10b5, 0x9050, 0x10b5, 0x1588, 0, 0, 52},
    {0x10b5, 0x9050, 0x11a9, 0x5334, 0, 0, 72},
    {0x14d4, 0x0400, ANY, ANY, 0, 0, 74},
    {0x14d4, 0x0402, ANY, ANY, 0, 0, 73},
    {0x10b5, 0x9030, 0x12fe, 0x0111, 0, 0, 51},
    {0x10b5, 0x9050, 0x12e0, 0x0031, 0, 0, 54},
    {0x10b5, 0x9050, 0x12e0, 0x0021, 0, 0, 55},
    {0x10b5, 0x9050, 0x12e0, 0x0011, 0, 0, 56},
    {0x10b5, 0x9050, 0x12e0, 0x0041, 0, 0, 56},
    {0x10b5, 0x9050, 0x124d, 0xf001, 0, 0, 54},
    {0x10b5, 0x9050, 0x124d, 0xf010, 0, 0, 55},
    {0x10b5, 0x9050, 0xd84d, 0x4055, 0, 0, 51},
    {0x10b5, 0x106a, 0x10b5, 0x106a, 0, 0, 75},
    {0x135c, 0x0010, ANY, ANY, 0, 0, 33},
    {0x135c, 0x0020, ANY, ANY, 0, 0, 32},
    {0x135c, 0x0181, ANY, ANY, 0, 0, 50},
    {0x135c, 0x0030, ANY, ANY, 0, 0, 32},
    {0x135c, 0x01b1, ANY, ANY, 0, 0, 50},
    {0x135c, 0x0040, ANY, ANY, 0, 0, 33},
    {0x135c, 0x0050, ANY, ANY, 0, 0, 34},
    {0x135c, 0x0060, ANY, ANY, 0, 0, 34},
    {0x135c, 0x0120, ANY, ANY, 0, 0, 33},
    {0x135c, 0x0130, ANY, ANY, 0, 0, 32},
    {0x135c, 0x0140, ANY, ANY, 0, 0, 33},
    {0x135c, 0x0150, ANY, ANY, 0, 0, 32},
    {0x135c, 0x0170, ANY, ANY, 0, 0, 51},
    {0x135c, 0x0180, ANY, ANY, 0, 0, 50},
    {0x135c, 0x0190, ANY, ANY, 0, 0, 49},
    {0x135c, 0x01a0, ANY, ANY, 0, 0, 51},
    {0x135c, 0x01b0, ANY, ANY, 0, 0, 50},
    {0x135c, 0x01c0, ANY, ANY, 0, 0, 49},
    {0x135c, 0x01e0, ANY, ANY, 0, 0, 5},
    {0x11cb, 0x9501, 0x11cb, 0xa004, 0, 0, 8},
    {0x1415, 0x9501, 0x131f, 0x2050, 0, 0, 10},
    {0x1415, 0x9505, ANY, ANY, 0, 0, 28},
    {0x1415, 0x950a, 0x131f, 0x2500, 0, 0, 2},
    {0x1415, 0x950a, 0x131f, 0x2530, 0, 0, 2},
    {0x1415, 0x950a, ANY, ANY, 0, 0, 9},
    {0x1415, 0x950b, 0x1415, 0x0001, 0, 0, 6},
    {0x1415, 0x9501, ANY, ANY, 0, 0, 3},
    {0x1415, 0x9521, ANY, ANY, 0, 0, 28},
    {0x1415, 0x9538, ANY, ANY, 0, 0, 60},
    {0x1415, 0xc101, ANY, ANY, 0, 0, 19},
    {0x1415, 0xc105, ANY, ANY, 0, 0, 19},
    {0x1415, 0xc11b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc11f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc120, ANY, ANY, 0, 0, 19},
    {0x1415, 0xc124, ANY, ANY, 0, 0, 19},
    {0x1415, 0xc138, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc13d, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc140, ANY, ANY, 0, 0, 19},
    {0x1415, 0xc141, ANY, ANY, 0, 0, 19},
    {0x1415, 0xc144, ANY, ANY, 0, 0, 19},
    {0x1415, 0xc145, ANY, ANY, 0, 0, 19},
    {0x1415, 0xc158, ANY, ANY, 0, 0, 78},
    {0x1415, 0xc15d, ANY, ANY, 0, 0, 78},
    {0x1415, 0xc208, ANY, ANY, 0, 0, 79},
    {0x1415, 0xc20d, ANY, ANY, 0, 0, 79},
    {0x1415, 0xc308, ANY, ANY, 0, 0, 80},
    {0x1415, 0xc30d, ANY, ANY, 0, 0, 80},
    {0x1415, 0xc40b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc40f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc41b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc41f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc42b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc42f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc43b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc43f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc44b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc44f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc45b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc45f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc46b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc46f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc47b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc47f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc48b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc48f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc49b, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc49f, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc4ab, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc4af, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc4bb, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc4bf, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc4cb, ANY, ANY, 0, 0, 77},
    {0x1415, 0xc4cf, ANY, ANY, 0, 0, 77},
    {0x1522, 0x4000, 0x1522, 0x4001, 0, 0, 77},
    {0x1522, 0x4000, 0x1522, 0x4002, 0, 0, 78},
    {0x1522, 0x4000, 0x1522, 0x4004, 0, 0, 79},
    {0x1522, 0x4000, 0x1522, 0x4008, 0, 0, 80},
    {0x114f, 0x00f6, 0x1014, ANY, 0, 0, 78},
    {0x124b, 0x0001, 0x124b, 0x0108, 0, 0, 86},
    {0x124b, 0x0001, 0x124b, 0x0208, 0, 0, 86},
    {0x124b, 0x0001, 0x124b, 0x0308, 0, 0, 86},
    {0x124b, 0x0001, 0x124b, 0x0408, 0, 0, 86},
    {0x11c1, 0x0480, ANY, ANY, 0, 0, 31},
    {0x14d2, 0xa001, ANY, ANY, 0, 0, 6},
    {0x14d2, 0xa005, ANY, ANY, 0, 0, 7},
    {0x14d2, 0xa003, ANY, ANY, 0, 0, 8},
    {0x14d2, 0xa004, ANY, ANY, 0, 0, 8},
    {0x14d2, 0x8010, ANY, ANY, 0, 0, 36},
    {0x14d2, 0x8020, ANY, ANY, 0, 0, 44},
    {0x14d2, 0x8040, ANY, ANY, 0, 0, 29},
    {0x14d2, 0x8080, ANY, ANY, 0, 0, 30},
    {0x14d2, 0x8028, ANY, ANY, 0, 0, 69},
    {0x14d2, 0x8048, ANY, ANY, 0, 0, 70},
    {0x14d2, 0x8088, ANY, ANY, 0, 0, 71},
    {0x14d2, 0xa009, ANY, ANY, 0, 0, 8},
    {0x14d2, 0xa007, ANY, ANY, 0, 0, 8},
    {0x14d2, 0xa008, ANY, ANY, 0, 0, 8},
    {0x14d2, 0xa010, ANY, ANY, 0, 0, 77},
    {0x14d2, 0xa012, ANY, ANY, 0, 0, 78},
    {0x14d2, 0xa013, ANY, ANY, 0, 0, 79},
    {0x14d2, 0xa014, ANY, ANY, 0, 0, 80},
    {0x14d2, 0xa016, ANY, ANY, 0, 0, 78},
    {0x14d2, 0xa017, ANY, ANY, 0, 0, 78},
    {0x14d2, 0xa310, ANY, ANY, 0, 0, 8},
    {0x14d2, 0xa312, ANY, ANY, 0, 0, 8},
    {0x14d2, 0xa314, ANY, ANY, 0, 0, 8},
    {0x14d2, 0xa315, ANY, ANY, 0, 0, 8},
    {0x131f, 0x1000, ANY, ANY, 0, 0, 53},
    {0x131f, 0x1001, ANY, ANY, 0, 0, 53},
    {0x131f, 0x1002, ANY, ANY, 0, 0, 53},
    {0x131f, 0x1030, ANY, ANY, 0, 0, 64},
    {0x131f, 0x1031, ANY, ANY, 0, 0, 64},
    {0x131f, 0x1032, ANY, ANY, 0, 0, 64},
    {0x131f, 0x1050, ANY, ANY, 0, 0, 65},
    {0x131f, 0x1051, ANY, ANY, 0, 0, 65},
    {0x131f, 0x1052, ANY, ANY, 0, 0, 65},
    {0x131f, 0x2000, ANY, ANY, 0, 0, 6},
    {0x131f, 0x2001, ANY, ANY, 0, 0, 6},
    {0x131f, 0x2002, ANY, ANY, 0, 0, 6},
    {0x131f, 0x2030, ANY, ANY, 0, 0, 28},
    {0x131f, 0x2031, ANY, ANY, 0, 0, 28},
    {0x131f, 0x2032, ANY, ANY, 0, 0, 28},
    {0x131f, 0x2050, ANY, ANY, 0, 0, 29},
    {0x131f, 0x2051, ANY, ANY, 0, 0, 29},
    {0x131f, 0x2052, ANY, ANY, 0, 0, 29},
    {0x131f, 0x2080, ANY, ANY, 0, 0, 30},
    {0x131f, 0x2081, ANY, ANY, 0, 0, 30},
    {0x131f, 0x2082, ANY, ANY, 0, 0, 30},
    {0x8e0e, 0x0302, 0x8e0e, 0x0001, 0, 0, 83},
    {0x8e0e, 0x0302, 0x8e0e, 0x0002, 0, 0, 85},
    {0x8e0e, 0x0302, 0x8e0e, 0x0003, 0, 0, 84},
    {0x1415, 0x9511, ANY, ANY, 0, 0, 76},
    {0x1409, 0x7168, 0x1409, ANY, 0, 0, 27},
    {0x1fd4, 0x1999, 0x1fd4, ANY, 0, 0, 27},
    {0x1fd4, 0x1999, 0x1fd4, ANY, 0, 0, 27},
    {0x14db, 0x2180, ANY, ANY, 0, 0, 23},
    {0x14db, 0x2182, ANY, ANY, 0, 0, 23},
    {0x1407, 0x0100, ANY, ANY, 0, 0, 21},
    {0x1407, 0x0101, ANY, ANY, 0, 0, 21},
    {0x1407, 0x0102, ANY, ANY, 0, 0, 21},
    {0x1407, 0x0120, ANY, ANY, 0, 0, 21},
    {0x1407, 0x0121, ANY, ANY, 0, 0, 21},
    {0x1407, 0x0180, ANY, ANY, 0, 0, 26},
    {0x1407, 0x0181, ANY, ANY, 0, 0, 26},
    {0x1407, 0x0200, ANY, ANY, 0, 0, 25},
    {0x1407, 0x0201, ANY, ANY, 0, 0, 25},
    {0x1407, 0x0202, ANY, ANY, 0, 0, 25},
    {0x1407, 0x0500, ANY, ANY, 0, 0, 20},
    {0x1407, 0x0600, ANY, ANY, 0, 0, 24},
    {0x1982, 0x1600, 0x1204, 0x0004, 0, 0, 8},
    {0x1982, 0x1600, 0x1208, 0x0004, 0, 0, 8},
    {0x1982, 0x16ff, 0x1208, 0x0004, 0, 0, 8},
    {0x1982, 0x1700, 0x1204, 0x0004, 0, 0, 8},
    {0x1982, 0x1700, 0x1208, 0x0004, 0, 0, 8},
    {0x1982, 0x17ff, 0x1208, 0x0004, 0, 0, 8},
    {0x1028, 0x0012, ANY, ANY, 0, 0, 45},
    {0x1028, 0x0008, ANY, ANY, 0, 0, 45},
    {0x15aa, 0x2000, ANY, ANY, 0, 0, 62},
    {0x8086, 0x1960, 0xe4bf, ANY, 0, 0, 81},
    {0x115d, 0x0103, ANY, ANY, 0, 0, 1},
    {0x115d, 0x0101, ANY, ANY, 0, 0, 1},
    {0x127a, 0x1004, 0x1048, 0x1500, 0, 0, 31},
    {0x10a9, 0x0003, 0xff00, 0x0000, 0, 0, 82},
    {0x103c, 0x1048, 0x103c, 0x1301, 0, 0, 31},
    {0x103c, 0x1048, ANY, ANY, 0, 0, 4},
    {0x103c, 0x1290, ANY, ANY, 0, 0, 49},
    {0x6666, 0x0004, ANY, ANY, 0, 0, 66},
    {0x6666, 0x0001, ANY, ANY, 0, 0, 67},
    {0x6666, 0x0002, ANY, ANY, 0, 0, 68},
    {0x13a8, 0x0152, ANY, ANY, 0, 0, 87},
    {0x13a8, 0x0154, ANY, ANY, 0, 0, 88},
    {0x13a8, 0x0158, ANY, ANY, 0, 0, 89},
    {0x13a8, 0x0352, ANY, ANY, 0, 0, 90},
    {0x13a8, 0x0354, ANY, ANY, 0, 0, 91},
    {0x13a8, 0x0358, ANY, ANY, 0, 0, 92},
    {0x151f, 0x0000, ANY, ANY, 0, 0, 1},
    {0x1283, 0x8872, ANY, ANY, 0, 0, 41},
    {0x135a, 0x0d80, ANY, ANY, 0, 0, 50},
    {0x135a, 0x0dc0, ANY, ANY, 0, 0, 51},
    {0x10b5, 0x9030, 0x155f, 0xf001, 0, 0, 58},
    {0x10b5, 0x9030, 0x155f, 0xf010, 0, 0, 59},
    {0x1522, 0x0100, 0x1522, 0x0200, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x0300, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x0400, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x0500, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x0600, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x0700, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x0800, 0, 0, 5},
    {0x1522, 0x0100, 0x1522, 0x0c00, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x0d00, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x1d00, 0, 0, 5},
    {0x1522, 0x0100, 0x1522, 0x2000, 0, 0, 1},
    {0x1522, 0x0100, 0x1522, 0x2100, 0, 0, 1},
    {0x1522, 0x0100, 0x1522, 0x2200, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x2300, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x2400, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x2500, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x2600, 0, 0, 5},
    {0x1522, 0x0100, 0x1522, 0x2700, 0, 0, 5},
    {0x1522, 0x0100, 0x1522, 0x3000, 0, 0, 1},
    {0x1522, 0x0100, 0x1522, 0x3100, 0, 0, 1},
    {0x1522, 0x0100, 0x1522, 0x3200, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x3300, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x3400, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x3500, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x3c00, 0, 0, 5},
    {0x1522, 0x0100, 0x1522, 0x3d00, 0, 0, 5},
    {0x1959, 0xa004, ANY, ANY, 0, 0, 94},
    {0x1093, 0xd2b0, ANY, ANY, 0, 0, 35},
    {0x1093, 0xd150, ANY, ANY, 0, 0, 34},
    {0x1093, 0xd140, ANY, ANY, 0, 0, 43},
    {0x1093, 0xd130, ANY, ANY, 0, 0, 42},
    {0x1093, 0xd270, ANY, ANY, 0, 0, 43},
    {0x1093, 0xd250, ANY, ANY, 0, 0, 42},
    {0x1093, 0xd1f1, ANY, ANY, 0, 0, 35},
    {0x1093, 0xd1f0, ANY, ANY, 0, 0, 34},
    {0x1093, 0xd1e0, ANY, ANY, 0, 0, 43},
    {0x1093, 0xd1d0, ANY, ANY, 0, 0, 42},
    {0x1093, 0xd1a0, ANY, ANY, 0, 0, 43},
    {0x1093, 0xd190, ANY, ANY, 0, 0, 42},
    {0x1093, 0x7080, ANY, ANY, 0, 0, 95},
    {0x1093, 0x70db, ANY, ANY, 0, 0, 95},
    {0x1093, 0x70dd, ANY, ANY, 0, 0, 96},
    {0x1093, 0x70df, ANY, ANY, 0, 0, 96},
    {0x1093, 0x70e2, ANY, ANY, 0, 0, 97},
    {0x1093, 0x70e4, ANY, ANY, 0, 0, 97},
    {0x1093, 0x70e6, ANY, ANY, 0, 0, 98},
    {0x1093, 0x70e7, ANY, ANY, 0, 0, 98},
    {0x1093, 0x70e8, ANY, ANY, 0, 0, 95},
    {0x1093, 0x70ea, ANY, ANY, 0, 0, 95},
    {0x1093, 0x70ec, ANY, ANY, 0, 0, 96},
    {0x1093, 0x70ee, ANY, ANY, 0, 0, 96},
    {0x15b8, 0x7000, ANY, ANY, 0, 0, 3},
    {0x15b8, 0x7001, ANY, ANY, 0, 0, 2},
    {0x15b8, 0x7002, ANY, ANY, 0, 0, 1},
    {0x10e8, 0x818e, ANY, ANY, 0, 0, 34},
    {0x15b8, 0x7009, ANY, ANY, 0, 0, 3},
    {0x15b8, 0x700a, ANY, ANY, 0, 0, 2},
    {0x15b8, 0x700b, ANY, ANY, 0, 0, 1},
    {0x15b8, 0x700c, ANY, ANY, 0, 0, 3},
    {0x15b8, 0x700d, ANY, ANY, 0, 0, 2},
    {0x15b8, 0x700e, ANY, ANY, 0, 0, 1},
    {0x15b8, 0x700f, ANY, ANY, 0, 0, 5},
    {0x15b8, 0x7012, ANY, ANY, 0, 0, 101},
    {0x15b8, 0x7011, ANY, ANY, 0, 0, 100},
    {0x15b8, 0x7010, ANY, ANY, 0, 0, 99},
    {0x15b8, 0x7013, ANY, ANY, 0, 0, 102},
    {0x9710, 0x9835, 0x1014, 0x0299, 0, 0, 21},
    {0x9710, 0x9835, 0x1000, 0x0012, 0, 0, 21},
    {0x9710, 0x9901, 0xa000, 0x1000, 0, 0, 1},
    {0x9710, 0x9912, 0xa000, 0x1000, 0, 0, 1},
    {0x9710, 0x9922, 0xa000, 0x1000, 0, 0, 1},
    {0x9710, 0x9904, 0xa000, 0x1000, 0, 0, 1},
    {0x9710, 0x9900, 0xa000, 0x1000, 0, 0, 1},
    {0x9710, 0x9900, 0xa000, 0x3002, 0, 0, 105},
    {0x9710, 0x9865, 0xa000, 0x1000, 0, 0, 1},
    {0x9710, 0x9865, 0xa000, 0x3002, 0, 0, 21},
    {0x9710, 0x9865, 0xa000, 0x3004, 0, 0, 22},
    {0x8086, 0x2e66, ANY, ANY, 0, 0, 103},
    {0x10b5, 0xc001, ANY, ANY, 0, 0, 104},
    // The SoC maker's management-controller UART.
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_UART, ANY, ANY, 0, 0, 106},
    {0x5372, 0x6872, ANY, ANY, 0, 0, 21},
    {0x4348, 0x3453, ANY, ANY, 0, 0, 22},
    {0x4348, 0x5046, ANY, ANY, 0, 0, 21},
    {0x4348, 0x3253, ANY, ANY, 0, 0, 21},
    {0x18f7, 0x0004, ANY, ANY, 0, 0, 11},
    {0x18f7, 0x0002, ANY, ANY, 0, 0, 12},
    {0x18f7, 0x000a, ANY, ANY, 0, 0, 12},
    {0x18f7, 0x000b, ANY, ANY, 0, 0, 13},
    {0x18f7, 0x0022, ANY, ANY, 0, 0, 90},
    {0x18f7, 0x0020, ANY, ANY, 0, 0, 91},
    {0x18f7, 0x0021, ANY, ANY, 0, 0, 92},
    // Any other serial card of an 8250-compatible interface: guessed.
    {ANY, ANY, ANY, ANY, 0x070000, 0xffff00, 0},
    {ANY, ANY, ANY, ANY, 0x070300, 0xffff00, 0},
    {ANY, ANY, ANY, ANY, 0x070200, 0xffff00, 0},
    {},
};
constexpr u32 SERIAL_PCI_TBL_ROWS = sizeof serial_pci_tbl / sizeof serial_pci_tbl[0] - 1;
static_assert(SERIAL_PCI_TBL_ROWS == 333);

namespace {

// A card whose channel failed: its ports stop and it is switched off until
// the slot is reset, unless the failure is for good.
pci_ers_result serial8250_io_error_detected(pci_dev* dev, pci_channel_state state) {
  if (state == pci_channel_io_perm_failure) return PCI_ERS_RESULT_DISCONNECT;
  if (auto* priv = static_cast<pciserial_private*>(pci_get_drvdata(dev))) pciserial_suspend_ports(priv);
  pci_disable_device(dev);
  return PCI_ERS_RESULT_NEED_RESET;
}

pci_ers_result serial8250_io_slot_reset(pci_dev* dev) {
  if (pci_enable_device(dev)) return PCI_ERS_RESULT_DISCONNECT;
  pci_restore_state(dev);
  pci_save_state(dev);
  return PCI_ERS_RESULT_RECOVERED;
}

void serial8250_io_resume(pci_dev* dev) {
  if (auto* priv = static_cast<pciserial_private*>(pci_get_drvdata(dev))) pciserial_resume_ports(priv);
}

const pci_error_handlers serial8250_err_handler = {
    .error_detected = serial8250_io_error_detected,
    .mmio_enabled = nullptr,
    .link_reset = nullptr,
    .slot_reset = serial8250_io_slot_reset,
    .resume = serial8250_io_resume,
};

}  // namespace

pci_driver serial_pci_driver = {
    .name = "serial",
    .id_table = serial_pci_tbl,
    .probe = pciserial_init_one,
    .remove = pciserial_remove_one,
    .err_handler = &serial8250_err_handler,
};

int serial8250_pci_init() { return pci_register_driver(&serial_pci_driver); }
device_initcall(serial8250_pci_init);

}  // namespace zelvo
