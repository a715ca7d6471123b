// The 8250 serial driver's services to the rest of the kernel.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Registers a polled boot console on the UART that the option text names:
// "uart" or "uart8250", then "mmio", "mmio32" or "io", the address and the
// line settings (for example "uart,mmio32,0x10400b00,115200n8"). Returns 0,
// or -22 when the text is not understood.
int setup_early_serial8250_console(const char* options);

}  // namespace zelvo

namespace zelvo {

// One port of the "serial8250" platform device's table, which ends with an
// all-zero entry.
struct plat_serial8250_port {
  unsigned long iobase;
  u32 membase;  // kernel address of the mapped registers, 0 for none
  u32 mapbase;  // physical address of the registers
  u32 irq;
  unsigned long irqflags;
  u32 uartclk;
  void* private_data;
  u8 regshift;
  u8 iotype;
  u8 hub6;
  u32 flags;
};

inline constexpr u8 UPIO_MEM32 = 3;
inline constexpr u32 UPF_BOOT_AUTOCONF = 0x10000000;
inline constexpr u32 UPF_IOREMAP = 0x80000000;

}  // namespace zelvo
