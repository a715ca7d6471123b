// A polled boot console on an 8250-compatible UART, for the messages of
// start-up before the serial driver is running.
#include <asm/io.h>
#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 UART_TX = 0, UART_IER = 1, UART_LCR = 3, UART_LSR = 5, UART_DLL = 0, UART_DLM = 1;
constexpr u32 LSR_THRE = 0x20;
constexpr u32 LCR_8N1 = 0x03, LCR_DLAB = 0x80;
constexpr u32 UART_CLOCK_HZ = 81000000;
constexpr u32 THRE_POLL_LIMIT = 100000;

struct early_uart {
  u32 base;   // KSEG1 address of register 0
  u32 shift;  // 2 for 32-bit registers 4 bytes apart, 0 for byte registers
  u32 baud;
};
early_uart port;

u32 reg(u32 index) { return port.base + (index << port.shift); }

void serial_putc(char c) {
  for (u32 i = 0; i < THRE_POLL_LIMIT && !(__raw_readl(reg(UART_LSR)) & LSR_THRE); ++i) checkpoint();
  __raw_writel(static_cast<u8>(c), reg(UART_TX));
}

void early_serial8250_write(console*, const char* s, u32 count) {
  for (u32 i = 0; i < count && s[i]; ++i) {
    if (s[i] == '\n') serial_putc('\r');
    serial_putc(s[i]);
  }
}

void init_port() {
  u32 divisor = port.baud ? UART_CLOCK_HZ / (16 * port.baud) : 0;
  __raw_writel(LCR_8N1, reg(UART_LCR));
  __raw_writel(0, reg(UART_IER));
  if (divisor) {
    __raw_writel(LCR_8N1 | LCR_DLAB, reg(UART_LCR));
    __raw_writel(divisor & 0xff, reg(UART_DLL));
    __raw_writel(divisor >> 8, reg(UART_DLM));
    __raw_writel(LCR_8N1, reg(UART_LCR));
  }
}

console early_serial8250_console = {
    .name = "uart",
    .write = early_serial8250_write,
    .flags = CONSOLE_REPLAY | CONSOLE_BOOT,
    .index = -1,
};

// "uart[8250],<mmio|mmio32>,<address>[,<baud>...]"
bool parse_options(const char* s) {
  if (strncmp(s, "uart8250,", 9) == 0)
    s += 9;
  else if (strncmp(s, "uart,", 5) == 0)
    s += 5;
  else
    return false;
  if (strncmp(s, "mmio32,", 7) == 0) {
    port.shift = 2;
    s += 7;
  } else if (strncmp(s, "mmio,", 5) == 0) {
    port.shift = 0;
    s += 5;
  } else {
    return false;  // port I/O does not exist on this architecture
  }
  char* end;
  unsigned long addr = simple_strtoul(s, &end, 0);
  if (end == s) return false;
  port.base = KSEG1ADDR(static_cast<u32>(addr));
  port.baud = *end == ',' ? static_cast<u32>(simple_strtoul(end + 1, nullptr, 10)) : 0;
  return true;
}

}  // namespace

int setup_early_serial8250_console(const char* options) {
  if (!options || !parse_options(options)) return -EINVAL;
  init_port();
  if (!(early_serial8250_console.flags & CONSOLE_ENABLED)) register_console(&early_serial8250_console);
  return 0;
}

}  // namespace zelvo
