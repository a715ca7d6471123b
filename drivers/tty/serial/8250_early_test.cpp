#include <asm/io.h>
#include <zelvo/console.h>
#include <zelvo/ktest.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>

#include "../../../kernel/printk/log_capture.h"
#include "8250_early_internal.h"

namespace zelvo {
namespace {

constexpr u32 UART2 = 0x10400B80;  // the board's third UART, unused by the tests' console

u32 reg(int index) { return KSEG1ADDR(UART2) + (static_cast<u32>(index) << 2); }

void set_divisor(u32 divisor) {
  __raw_writel(UART_LCR_DLAB | UART_LCR_WLEN8, reg(UART_LCR));
  __raw_writel(divisor & 0xff, reg(UART_DLL));
  __raw_writel(divisor >> 8, reg(UART_DLM));
  __raw_writel(UART_LCR_WLEN8, reg(UART_LCR));
}

u32 divisor() {
  u32 lcr = __raw_readl(reg(UART_LCR));
  __raw_writel(lcr | UART_LCR_DLAB, reg(UART_LCR));
  u32 d = __raw_readl(reg(UART_DLL)) | __raw_readl(reg(UART_DLM)) << 8;
  __raw_writel(lcr, reg(UART_LCR));
  return d;
}

console* registered(const char* name) {
  for (console* c = console_drivers; c; c = c->next)
    if (!strcmp(c->name, name)) return c;
  return nullptr;
}

// The early device is configured once per boot, so its whole life is one test.
KTEST(serial8250_early, options_configure_the_uart_once) {
  early_device = {};
  KEXPECT_EQ(setup_early_serial8250_console("ttyS0,115200"), 0);  // names no early UART
  KEXPECT(registered("uart") == nullptr);
  KEXPECT_EQ(setup_early_serial8250_console("uart,pio,0x3f8,9600n8"), -22);
  KEXPECT(registered("uart") == nullptr);

  // No options: the rate comes back from the divisor the firmware left.
  set_divisor(527);
  u64 seq = log_capture::mark();
  KEXPECT_EQ(setup_early_serial8250_console("uart8250,mmio32,0x10400b80"), 0);
  // 81 MHz / 16 / 527 is 9606 baud, which gives back divisor 527.
  KEXPECT(log_capture::contains(log_capture::since(seq),
                                "Early serial console at MMIO32 0x10400b80 (options '9606')\n"));
  KEXPECT_EQ(divisor(), 527u);
  KEXPECT_EQ(__raw_readl(reg(UART_LCR)), static_cast<u32>(UART_LCR_WLEN8));
  KEXPECT_EQ(__raw_readl(reg(UART_MCR)), static_cast<u32>(UART_MCR_DTR | UART_MCR_RTS));
  console* con = registered("uart");
  KASSERT(con != nullptr);
  KEXPECT(con->flags & CONSOLE_BOOT);

  // The line feed of a message goes out as carriage return and line feed:
  // in loopback the UART's own receiver sees the bytes.
  __raw_writel(UART_MCR_LOOP, reg(UART_MCR));
  __raw_writel(UART_FCR_ENABLE_FIFO, reg(UART_FCR));
  con->write(con, "x\n", 2);
  KEXPECT_EQ(__raw_readl(reg(UART_RX)), static_cast<u32>('x'));
  KEXPECT_EQ(__raw_readl(reg(UART_RX)), static_cast<u32>('\r'));
  KEXPECT_EQ(__raw_readl(reg(UART_RX)), static_cast<u32>('\n'));
  __raw_writel(0, reg(UART_FCR));
  __raw_writel(0, reg(UART_MCR));
  unregister_console(con);

  // A second call only registers the console again; the UART keeps its settings.
  set_divisor(1);
  KEXPECT_EQ(setup_early_serial8250_console("uart,mmio32,0x10400b80,115200n8"), 0);
  KEXPECT_EQ(divisor(), 1u);
  con = registered("uart");
  KEXPECT(con != nullptr);
  if (con) unregister_console(con);
}

}  // namespace
}  // namespace zelvo
