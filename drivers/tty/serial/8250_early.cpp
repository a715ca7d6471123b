// A polled boot console on an 8250-compatible UART, for the messages of
// start-up before the serial driver is running. The 8250 driver's console
// takes its port and options over once it registers.
#include <asm/io.h>
#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>

#include "8250_early_internal.h"

namespace zelvo {

early_serial8250_device early_device;

namespace {

constexpr u32 UART_CLOCK_HZ = 81000000;
constexpr u32 MAPPED_SIZE = 64;

u32 serial8250_early_in(uart_port* port, int offset) {
  switch (port->io_type) {
    case UPIO_PORT: return __raw_readb(mips_io_port_base + port->io_port + static_cast<u32>(offset));
    case UPIO_MEM: return __raw_readb(port->mem_base + offset);
    case UPIO_MEM32: return __raw_readl(port->mem_base + (offset << port->reg_shift));
    default: return 0;
  }
}

void serial8250_early_out(uart_port* port, int offset, int value) {
  switch (port->io_type) {
    case UPIO_PORT: __raw_writeb(static_cast<u8>(value), mips_io_port_base + port->io_port + static_cast<u32>(offset)); break;
    case UPIO_MEM: __raw_writeb(static_cast<u8>(value), port->mem_base + offset); break;
    case UPIO_MEM32: __raw_writel(static_cast<u32>(value), port->mem_base + (offset << port->reg_shift)); break;
    default: break;
  }
}

// A UART that never drains would hold start-up for ever; after this many
// polls the character is written regardless.
constexpr u32 EMPTY_POLL_LIMIT = 1000000;

void wait_for_xmitr(uart_port* port) {
  for (u32 i = 0; i < EMPTY_POLL_LIMIT; ++i) {
    if ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY) return;
    checkpoint();
  }
}

void serial_putc(uart_port* port, int c) {
  wait_for_xmitr(port);
  serial8250_early_out(port, UART_TX, c);
}

void early_serial8250_write(console*, const char* s, u32 count) {
  uart_port* port = &early_device.port;
  u32 ier = serial8250_early_in(port, UART_IER);
  serial8250_early_out(port, UART_IER, 0);
  uart_console_write(port, s, count, serial_putc);
  wait_for_xmitr(port);
  serial8250_early_out(port, UART_IER, static_cast<int>(ier));
}

console early_serial8250_console = {
    .name = "uart",
    .write = early_serial8250_write,
    .flags = CONSOLE_REPLAY | CONSOLE_BOOT,
    .index = -1,
};

// The line rate the boot firmware left in the divisor; 0 for a divisor of 0.
u32 probe_baud(uart_port* port) {
  u32 lcr = serial8250_early_in(port, UART_LCR);
  serial8250_early_out(port, UART_LCR, static_cast<int>(lcr | UART_LCR_DLAB));
  u32 dll = serial8250_early_in(port, UART_DLL), dlm = serial8250_early_in(port, UART_DLM);
  serial8250_early_out(port, UART_LCR, static_cast<int>(lcr));
  u32 quot = (dlm << 8) | dll;
  return quot ? (port->uartclk / 16) / quot : 0;
}

void init_port(early_serial8250_device* device) {
  uart_port* port = &device->port;
  serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8);
  serial8250_early_out(port, UART_IER, 0);
  serial8250_early_out(port, UART_FCR, 0);
  serial8250_early_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
  u32 divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
  u32 lcr = serial8250_early_in(port, UART_LCR);
  serial8250_early_out(port, UART_LCR, static_cast<int>(lcr | UART_LCR_DLAB));
  serial8250_early_out(port, UART_DLL, static_cast<int>(divisor & 0xff));
  serial8250_early_out(port, UART_DLM, static_cast<int>((divisor >> 8) & 0xff));
  serial8250_early_out(port, UART_LCR, static_cast<int>(lcr & ~static_cast<u32>(UART_LCR_DLAB)));
}

// "mmio,<address>", "mmio32,<address>" or "io,<port>", then optionally
// ",<baud><parity><bits><flow>".
int parse_options(early_serial8250_device* device, const char* options) {
  uart_port* port = &device->port;
  bool mmio32 = false;
  port->uartclk = UART_CLOCK_HZ;
  char* end;
  if (!strncmp(options, "mmio,", 5) || !strncmp(options, "mmio32,", 7)) {
    mmio32 = options[4] == '3';
    options += mmio32 ? 7 : 5;
    port->io_type = mmio32 ? UPIO_MEM32 : UPIO_MEM;
    if (mmio32) port->reg_shift = 2;
    port->phys_base = static_cast<u32>(simple_strtoul(options, &end, 0));
    port->mem_base = static_cast<u8*>(ioremap_nocache(port->phys_base, MAPPED_SIZE));
    if (!port->mem_base) {
      printk(KERN_ERR "%s: Couldn't ioremap 0x%llx\n", "parse_options",
             static_cast<unsigned long long>(port->phys_base));
      return -ENOMEM;
    }
  } else if (!strncmp(options, "io,", 3)) {
    options += 3;
    port->io_type = UPIO_PORT;
    port->io_port = static_cast<u32>(simple_strtoul(options, &end, 0));
  } else {
    return -EINVAL;
  }
  options = end;
  if (*options == ',') {
    ++options;
    device->baud = static_cast<u32>(simple_strtoul(options, nullptr, 0));
    size_t length = strcspn(options, " ");
    if (length >= sizeof(device->options)) length = sizeof(device->options) - 1;
    memcpy(device->options, options, length);
    device->options[length] = 0;
  } else {
    device->baud = probe_baud(port);
    snprintf(device->options, sizeof(device->options), "%u", device->baud);
  }
  if (port->io_type == UPIO_PORT)
    printk(KERN_INFO "Early serial console at I/O port 0x%lx (options '%s')\n",
           static_cast<unsigned long>(port->io_port), device->options);
  else
    printk(KERN_INFO "Early serial console at MMIO%s 0x%llx (options '%s')\n", mmio32 ? "32" : "",
           static_cast<unsigned long long>(port->phys_base), device->options);
  return 0;
}

bool registered(const console* con) {
  for (const console* c = console_drivers; c; c = c->next)
    if (c == con) return true;
  return false;
}

int earlycon_setup(char* options) { return setup_early_serial8250_console(options); }
early_param("earlycon", earlycon_setup);

}  // namespace

int setup_early_serial8250_console(const char* cmdline) {
  if (!cmdline || (!strstr(cmdline, "uart8250,") && !strstr(cmdline, "uart,"))) return 0;
  early_serial8250_device* device = &early_device;
  if (!device->port.mem_base && !device->port.io_port) {
    const char* options = strchr(cmdline, ',') + 1;
    int err = parse_options(device, options);
    if (err < 0) return err;
    // A rate of 0 (given, or read back from a divisor of 0) has no divisor:
    // the UART keeps its settings.
    if (device->baud) init_port(device);
  }
  // Registering a console that is on the list already would link it twice.
  if (!registered(&early_serial8250_console)) register_console(&early_serial8250_console);
  return 0;
}

int serial8250_find_port_for_earlycon() {
  early_serial8250_device* device = &early_device;
  if (!device->port.mem_base && !device->port.io_port) return -ENODEV;
  int line = serial8250_find_port(&device->port);
  if (line < 0) return -ENODEV;
  int ret = update_console_cmdline("uart", 8250, "ttyS", line, device->options);
  if (ret < 0) ret = update_console_cmdline("uart", 0, "ttyS", line, device->options);
  return ret;
}

}  // namespace zelvo
