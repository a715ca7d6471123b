// PCI serial boards: board descriptions, the per-card record and the hooks
// of the vendors' cards, for the driver and for other card drivers.
#pragma once

#include <zelvo/pci.h>
#include <zelvo/serial_8250.h>
#include <zelvo/types.h>

namespace zelvo {

// Board flags.
inline constexpr u32 FL_BASE_MASK = 0x7;      // BAR of the first UART
inline constexpr u32 FL_BASE_BARS = 0x8;      // one UART per consecutive BAR
inline constexpr u32 FL_NOIRQ = 0x80;         // no usable interrupt: polled
inline constexpr u32 FL_REGION_SZ_CAP = 0x100;  // port count capped by the BAR's size

inline constexpr int PCI_NUM_BARS = 6;
inline constexpr u32 PCI_BOARDS = 107;

struct pciserial_board {
  u32 flags;
  u32 num_ports;
  u32 base_baud;
  u32 uart_offset;
  u32 reg_shift;
  u32 first_offset;
};
extern const pciserial_board pci_boards[PCI_BOARDS];

struct pciserial_private;

struct pci_serial_quirk {
  u32 vendor, device, subvendor, subdevice;
  int (*probe)(pci_dev* dev);
  int (*init)(pci_dev* dev);
  int (*setup)(pciserial_private* priv, const pciserial_board* board, serial8250_port* port, int idx);
  void (*exit)(pci_dev* dev);
};

struct pciserial_private {
  pci_dev* dev;
  u32 nr;
  u8* remapped_bar[PCI_NUM_BARS];
  const pci_serial_quirk* quirk;
  int line[];
};

// Describes an unknown card of the serial or modem class from its BARs:
// 0, or -ENODEV when it cannot be guessed.
int serial_pci_guess_board(pci_dev* dev, pciserial_board* board);
// The hook row that serves a card (the last row serves any).
const pci_serial_quirk* pci_serial_find_quirk(pci_dev* dev);
pciserial_private* pciserial_init_ports(pci_dev* dev, const pciserial_board* board);
void pciserial_remove_ports(pciserial_private* priv);
void pciserial_suspend_ports(pciserial_private* priv);
void pciserial_resume_ports(pciserial_private* priv);
int pciserial_init_one(pci_dev* dev, const pci_device_id* ent);
void pciserial_remove_one(pci_dev* dev);
extern pci_driver serial_pci_driver;

}  // namespace zelvo
