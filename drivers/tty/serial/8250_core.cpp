// The 8250 driver in the system: its slots for the "ttyS" lines, the
// "serial8250" platform driver through which boards hand in their UARTs,
// the polled kernel console on these ports with the hand-over from the
// early console, and the driver's parameters.
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/oops.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

serial8250_port serial8250_ports[SERIAL8250_NR_PORTS];
u32 nr_uarts = SERIAL8250_NR_PORTS;
u32 share_irqs;
platform_device* serial8250_isa_devs;
mutex serial_mutex;
void (*serial8250_isa_config)(int port, uart_port* up, u16* capabilities);
bool slots_initialised;

module_param_named_full("8250.nr_uarts", nr_uarts, nr_uarts, uint, 0644);
module_param_named_full("8250_core.nr_uarts", nr_uarts_core, nr_uarts, uint, 0644);
module_param_named_full("8250.share_irqs", share_irqs, share_irqs, uint, 0644);
module_param_named_full("8250_core.share_irqs", share_irqs_core, share_irqs, uint, 0644);
module_param_named_full("8250.skip_txen_test", skip_txen_test, skip_txen_test, uint, 0644);
module_param_named_full("8250_core.skip_txen_test", skip_txen_test_core, skip_txen_test, uint, 0644);

void serial8250_init_slots() {
  if (slots_initialised) return;
  slots_initialised = true;
  if (nr_uarts > SERIAL8250_NR_PORTS) nr_uarts = SERIAL8250_NR_PORTS;
  for (u32 i = 0; i < nr_uarts; ++i) {
    serial8250_port* up = &serial8250_ports[i];
    up->port.line = i;
    spin_lock_init(&up->port.lock);
    init_timer(&up->timer);
    up->timer.function = serial8250_timeout;
    up->cur_io_type = 0xff;
    up->mcr_mask = 0xff;
    up->mcr_force = 0;
    up->port.ops = &serial8250_pops;
  }
}

// ---- Console ----------------------------------------------------------------------

void serial8250_console_putchar(uart_port* port, int ch) {
  serial8250_port* up = up_to_u8250p(port);
  wait_for_xmitr(up, UART_LSR_THRE);
  serial_out(up, UART_TX, ch);
}

void serial8250_console_write(console* co, const char* s, u32 count) {
  serial8250_port* up = &serial8250_ports[co->index];
  uart_port* port = &up->port;
  u32 flags = arch_local_irq_save();
  bool locked = true;
  if (oops_in_progress)
    locked = spin_trylock(&port->lock);  // an oops writes even when the lock is stuck
  else
    spin_lock(&port->lock);
  u8 ier = static_cast<u8>(serial_in(up, UART_IER));
  serial_out(up, UART_IER, (up->capabilities & CAPF_UNIT_ENABLE) ? UART_IER_UUE : 0);
  uart_console_write(port, s, count, serial8250_console_putchar);
  wait_for_xmitr(up, BOTH_EMPTY);
  serial_out(up, UART_IER, ier);
  if (up->msr_saved) serial8250_modem_status(up);
  if (locked) spin_unlock(&port->lock);
  arch_local_irq_restore(flags);
}

int serial8250_console_setup(console* co, char* options) {
  if (co->index < 0 || static_cast<u32>(co->index) >= nr_uarts) co->index = 0;
  uart_port* port = &serial8250_ports[co->index].port;
  if (!port->io_port && !port->mem_base) return -ENODEV;
  int baud = 9600, bits = 8, parity = 'n', flow = 'n';
  if (options) uart_parse_options(options, &baud, &parity, &bits, &flow);
  return uart_set_options(port, co, baud, parity, bits, flow);
}

int serial8250_console_early_setup() { return serial8250_find_port_for_earlycon(); }

// ---- Platform driver ------------------------------------------------------------------

int serial8250_platform_probe(platform_device* pdev) { return serial8250_probe(pdev); }

int serial8250_remove(platform_device* dev) {
  for (u32 i = 0; i < nr_uarts; ++i)
    if (serial8250_ports[i].port.dev == &dev->dev) serial8250_unregister_port(static_cast<int>(i));
  return 0;
}

int serial8250_suspend(platform_device* dev, u32) {
  for (u32 i = 0; i < SERIAL8250_NR_PORTS; ++i) {
    serial8250_port* up = &serial8250_ports[i];
    if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev) uart_suspend_port(&serial8250_reg, &up->port);
  }
  return 0;
}

int serial8250_resume(platform_device* dev) {
  for (u32 i = 0; i < SERIAL8250_NR_PORTS; ++i) {
    serial8250_port* up = &serial8250_ports[i];
    if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev) serial8250_resume_port(static_cast<int>(i));
  }
  return 0;
}

platform_driver serial8250_isa_driver = {
    .probe = serial8250_platform_probe,
    .remove = serial8250_remove,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {.name = "serial8250"},
};

// The slot for a new port: the one already describing it, else a free one.
serial8250_port* serial8250_find_match_or_unused(uart_port* port) {
  for (u32 i = 0; i < nr_uarts; ++i)
    if (uart_match_port(&serial8250_ports[i].port, port)) return &serial8250_ports[i];
  for (u32 i = 0; i < nr_uarts; ++i)
    if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.io_port == 0)
      return &serial8250_ports[i];
  for (u32 i = 0; i < nr_uarts; ++i)
    if (serial8250_ports[i].port.type == PORT_UNKNOWN) return &serial8250_ports[i];
  return nullptr;
}

void serial8250_register_ports(uart_driver* drv, device* dev) {
  for (u32 i = 0; i < nr_uarts; ++i) {
    serial8250_port* up = &serial8250_ports[i];
    if (up->port.dev) continue;
    up->port.dev = dev;
    if (up->port.flags & PORTF_FIXED_TYPE) serial8250_init_fixed_type_port(up, up->port.type);
    uart_add_one_port(drv, &up->port);
  }
}

int serial8250_console_init() {
  serial8250_init_slots();
  register_console(&serial8250_console);
  return 0;
}
console_initcall(serial8250_console_init);

int serial8250_init() {
  serial8250_init_slots();
  printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts, share_irqs ? "en" : "dis");
  serial8250_reg.nr = SERIAL8250_NR_PORTS;
  int ret = uart_register_driver(&serial8250_reg);
  if (ret) return ret;
  serial8250_isa_devs = platform_device_alloc("serial8250", -1);
  if (!serial8250_isa_devs) {
    ret = -ENOMEM;
    goto unreg_uart_drv;
  }
  ret = platform_device_add(serial8250_isa_devs);
  if (ret) goto put_dev;
  serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);
  ret = platform_driver_register(&serial8250_isa_driver);
  if (ret == 0) return 0;
  platform_device_del(serial8250_isa_devs);
put_dev:
  platform_device_put(serial8250_isa_devs);
  serial8250_isa_devs = nullptr;
unreg_uart_drv:
  uart_unregister_driver(&serial8250_reg);
  return ret;
}
device_initcall(serial8250_init);

}  // namespace

int serial8250_driver_init() { return serial8250_init(); }

// The console goes first: it writes through the lines' mappings, which the
// removal of the lines gives back. The console and the slots are left as
// before start-up, so that a later bring-up registers the console again and
// hands out the lines from the first.
void serial8250_driver_exit() {
  unregister_console(&serial8250_console);
  serial8250_console.flags = CONSOLE_REPLAY | CONSOLE_ANYTIME;
  serial8250_console.index = -1;
  serial8250_console.cflag = 0;
  platform_device* isa_dev = serial8250_isa_devs;
  serial8250_isa_devs = nullptr;  // the lines removed now are not offered again
  platform_driver_unregister(&serial8250_isa_driver);
  platform_device_unregister(isa_dev);
  uart_unregister_driver(&serial8250_reg);
  for (serial8250_port& up : serial8250_ports) up = {};
  slots_initialised = false;
}

uart_driver serial8250_reg = {
    .owner = nullptr,
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .nr = static_cast<int>(SERIAL8250_NR_PORTS),
    .cons = &serial8250_console,
    .state = nullptr,
    .tty_driver = nullptr,
};

console serial8250_console = {
    .name = "ttyS",
    .write = serial8250_console_write,
    .read = nullptr,
    .device = uart_console_device,
    .unblank = nullptr,
    .setup = serial8250_console_setup,
    .early_setup = serial8250_console_early_setup,
    .flags = CONSOLE_REPLAY | CONSOLE_ANYTIME,
    .index = -1,
    .cflag = 0,
    .data = &serial8250_reg,
    .next = nullptr,
};

serial8250_port* serial8250_get_port(int line) {
  return line >= 0 && static_cast<u32>(line) < SERIAL8250_NR_PORTS ? &serial8250_ports[line] : nullptr;
}

int serial8250_find_port(uart_port* port) {
  for (u32 line = 0; line < nr_uarts; ++line)
    if (uart_match_port(&serial8250_ports[line].port, port)) return static_cast<int>(line);
  return -ENODEV;
}

int serial8250_probe(platform_device* dev) {
  auto* p = static_cast<serial8250_platform_port*>(dev->dev.platform_data);
  serial8250_port uart{};
  for (int i = 0; p && p->flags != 0; ++p, ++i) {
    uart.port.io_port = p->io_port;
    uart.port.mem_base = p->mem_base;
    uart.port.irq = p->irq;
    uart.port.irq_flags = p->irq_flags;
    uart.port.uartclk = p->uartclk;
    uart.port.reg_shift = p->reg_shift;
    uart.port.io_type = p->io_type;
    uart.port.flags = p->flags;
    uart.port.phys_base = p->phys_base;
    uart.port.hub6 = p->hub6;
    uart.port.private_data = p->private_data;
    uart.port.type = p->type;
    uart.port.serial_in = p->serial_in;
    uart.port.serial_out = p->serial_out;
    uart.port.handle_irq = p->handle_irq;
    uart.port.handle_break = p->handle_break;
    uart.port.set_termios = p->set_termios;
    uart.port.pm = p->pm;
    uart.port.dev = &dev->dev;
    if (share_irqs) uart.port.irq_flags |= IRQF_SHARED;
    int ret = serial8250_register_8250_port(&uart);
    if (ret < 0)
      dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
              static_cast<unsigned long>(p->io_port), static_cast<unsigned long long>(p->phys_base), p->irq, ret);
  }
  return 0;
}

int serial8250_register_8250_port(serial8250_port* up) {
  if (up->port.uartclk == 0) return -EINVAL;
  mutex_lock(&serial_mutex);
  int ret = -ENOSPC;
  serial8250_port* uart = serial8250_find_match_or_unused(&up->port);
  if (uart && uart->port.type != PORT_8250_CIR) {
    if (uart->port.dev) uart_remove_one_port(&serial8250_reg, &uart->port);
    uart->port.io_port = up->port.io_port;
    uart->port.mem_base = up->port.mem_base;
    uart->port.irq = up->port.irq;
    uart->port.irq_flags = up->port.irq_flags;
    uart->port.uartclk = up->port.uartclk;
    uart->port.fifo_size = up->port.fifo_size;
    uart->port.reg_shift = up->port.reg_shift;
    uart->port.io_type = up->port.io_type;
    uart->port.flags = up->port.flags | PORTF_BOOT_AUTOCONF;
    uart->quirks = up->quirks;
    uart->port.phys_base = up->port.phys_base;
    uart->port.private_data = up->port.private_data;
    uart->tx_loadsz = up->tx_loadsz;
    uart->capabilities = up->capabilities;
    if (up->port.dev) uart->port.dev = up->port.dev;
    if (up->port.flags & PORTF_FIXED_TYPE) serial8250_init_fixed_type_port(uart, up->port.type);
    set_io_from_upio(&uart->port);
    if (up->port.serial_in) uart->port.serial_in = up->port.serial_in;
    if (up->port.serial_out) uart->port.serial_out = up->port.serial_out;
    if (up->port.handle_irq) uart->port.handle_irq = up->port.handle_irq;
    if (up->port.set_termios) uart->port.set_termios = up->port.set_termios;
    if (up->port.pm) uart->port.pm = up->port.pm;
    if (up->port.handle_break) uart->port.handle_break = up->port.handle_break;
    if (up->dl_read) uart->dl_read = up->dl_read;
    if (up->dl_write) uart->dl_write = up->dl_write;
    if (up->dma) uart->dma = up->dma;
    if (serial8250_isa_config) serial8250_isa_config(0, &uart->port, &uart->capabilities);
    ret = uart_add_one_port(&serial8250_reg, &uart->port);
    if (ret == 0) ret = static_cast<int>(uart->port.line);
  }
  mutex_unlock(&serial_mutex);
  return ret;
}

void serial8250_unregister_port(int line) {
  serial8250_port* uart = serial8250_get_port(line);
  if (!uart) return;
  mutex_lock(&serial_mutex);
  uart_remove_one_port(&serial8250_reg, &uart->port);
  if (serial8250_isa_devs) {
    // The line stays visible, empty, for later configuration.
    uart->port.flags &= ~PORTF_BOOT_AUTOCONF;
    uart->port.type = PORT_UNKNOWN;
    uart->port.dev = &serial8250_isa_devs->dev;
    uart->capabilities = 0;
    uart_add_one_port(&serial8250_reg, &uart->port);
  } else {
    uart->port.dev = nullptr;
  }
  mutex_unlock(&serial_mutex);
}

void serial8250_suspend_port(int line) {
  if (serial8250_port* up = serial8250_get_port(line)) uart_suspend_port(&serial8250_reg, &up->port);
}

void serial8250_resume_port(int line) {
  serial8250_port* up = serial8250_get_port(line);
  if (!up) return;
  if (up->capabilities & CAPF_NATSEMI) {
    serial_out(up, UART_LCR, 0xe0);
    u8 excr2 = static_cast<u8>(serial_in(up, 0x04));
    if ((excr2 & 0x30) != 0x10) serial_out(up, 0x04, (excr2 & 0x4f) | 0x10);
    serial_out(up, UART_LCR, 0);
    up->port.uartclk = 921600 * 16;
  }
  uart_resume_port(&serial8250_reg, &up->port);
}

void serial8250_set_isa_configurator(void (*hook)(int, uart_port*, u16*)) { serial8250_isa_config = hook; }

int early_serial_setup(uart_port* port) {
  if (port->line >= SERIAL8250_NR_PORTS) return -ENODEV;
  serial8250_init_slots();
  serial8250_port* up = &serial8250_ports[port->line];
  uart_port* p = &up->port;
  p->io_port = port->io_port;
  p->mem_base = port->mem_base;
  p->irq = port->irq;
  p->irq_flags = port->irq_flags;
  p->uartclk = port->uartclk;
  p->fifo_size = port->fifo_size;
  p->reg_shift = port->reg_shift;
  p->io_type = port->io_type;
  p->flags = port->flags;
  p->phys_base = port->phys_base;
  p->private_data = port->private_data;
  p->type = port->type;
  p->line = port->line;
  set_io_from_upio(p);
  if (port->serial_in) p->serial_in = port->serial_in;
  if (port->serial_out) p->serial_out = port->serial_out;
  if (port->handle_irq) p->handle_irq = port->handle_irq;
  return 0;
}

}  // namespace zelvo
