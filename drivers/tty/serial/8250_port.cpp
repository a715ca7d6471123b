// 8250 UARTs: the table of port types, register access for each access
// style, the register regions, and the probe that finds out which chip sits
// at an address.
#include <asm/io.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/ioport.h>
#include <zelvo/irq.h>
#include <zelvo/printk.h>
#include <zelvo/serial_8250.h>
#include <zelvo/spinlock.h>

namespace zelvo {

namespace {

constexpr serial8250_config uart_config[SERIAL8250_NR_TYPES] = {
    {"unknown", 1, 1, 0x00, 0},
    {"8250", 1, 1, 0x00, 0},
    {"16450", 1, 1, 0x00, 0},
    {"16550", 1, 1, 0x00, 0},
    {"16550A", 16, 16, 0x81, 0x100},
    {"Cirrus", 1, 1, 0x00, 0},
    {"ST16650", 1, 1, 0x00, 0x700},
    {"ST16650V2", 32, 16, 0x41, 0x700},
    {"TI16750", 64, 64, 0xa1, 0xd00},
    {"Startech", 1, 1, 0x00, 0},
    {"16C950/954", 128, 128, 0x81, 0x500},
    {"ST16654", 64, 32, 0x61, 0x700},
    {"XR16850", 128, 128, 0x81, 0x700},
    {"RSA", 2048, 2048, 0xc1, 0x100},
    {"NS16550A", 16, 16, 0x81, 0x108},
    {"XScale", 32, 32, 0x81, 0x3100},
    {nullptr, 0, 0, 0x00, 0},
    {"OCTEON", 64, 64, 0x81, 0x100},
    {"AR7", 16, 16, 0x01, 0x900},
    {"U6_16550A", 64, 64, 0x81, 0x900},
    {"Tegra", 32, 8, 0x51, 0x2100},
    {"XR17D15X", 64, 64, 0x81, 0xf00},
    {"LPC3220", 64, 32, 0x09, 0x100},
    {"CIR port", 0, 0, 0x00, 0},
    {"XR17V35X", 256, 256, 0xf1, 0xf00},
    {"Quellon", 1, 1024, 0x00, 0x4000},
    {"Altera 16550 FIFO32", 32, 32, 0x81, 0x900},
    {"Altera 16550 FIFO64", 64, 64, 0x81, 0x900},
    {"Altera 16550 FIFO128", 128, 128, 0x81, 0x900},
};

// ---- Accessors ----------------------------------------------------------------

u32 io_port_address(const uart_port* p, u32 offset) { return mips_io_port_base + p->io_port + offset; }

u32 io_serial_in(uart_port* p, int offset) { return __raw_readb(io_port_address(p, offset << p->reg_shift)); }
void io_serial_out(uart_port* p, int offset, int value) {
  __raw_writeb(static_cast<u8>(value), io_port_address(p, offset << p->reg_shift));
}

// A hub6 board multiplexes its ports behind one address/data pair.
u32 hub6_serial_in(uart_port* p, int offset) {
  __raw_writeb(static_cast<u8>((p->hub6 - 1) + (offset << p->reg_shift)), io_port_address(p, 0));
  return __raw_readb(io_port_address(p, 1));
}
void hub6_serial_out(uart_port* p, int offset, int value) {
  __raw_writeb(static_cast<u8>((p->hub6 - 1) + (offset << p->reg_shift)), io_port_address(p, 0));
  __raw_writeb(static_cast<u8>(value), io_port_address(p, 1));
}

u32 mem_serial_in(uart_port* p, int offset) { return __raw_readb(p->mem_base + (offset << p->reg_shift)); }
void mem_serial_out(uart_port* p, int offset, int value) {
  __raw_writeb(static_cast<u8>(value), p->mem_base + (offset << p->reg_shift));
}

u32 mem32_serial_in(uart_port* p, int offset) { return __raw_readl(p->mem_base + (offset << p->reg_shift)); }
void mem32_serial_out(uart_port* p, int offset, int value) {
  __raw_writel(static_cast<u32>(value), p->mem_base + (offset << p->reg_shift));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the write reaches the UART before the next access
}

int default_serial_dl_read(serial8250_port* up) { return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8; }
void default_serial_dl_write(serial8250_port* up, int value) {
  serial_out(up, UART_DLL, value & 0xff);
  serial_out(up, UART_DLM, value >> 8 & 0xff);
}

int default_handle_irq(uart_port* port) { return serial8250_handle_irq(port, port->serial_in(port, UART_IIR)); }

// ---- 16C950 indexed registers ---------------------------------------------------

constexpr int UART_ACR = 0x00, UART_ID1 = 0x08, UART_ID2 = 0x09, UART_ID3 = 0x0a, UART_REV = 0x0b;

u32 serial_icr_read(serial8250_port* up, int offset) {
  serial_out(up, UART_SCR, UART_ACR);
  serial_out(up, UART_ICR, up->acr | 0x40);
  serial_out(up, UART_SCR, offset);
  u32 value = serial_in(up, UART_ICR);
  serial_out(up, UART_SCR, UART_ACR);
  serial_out(up, UART_ICR, up->acr);
  return value;
}

// ---- Register regions --------------------------------------------------------------

u32 serial8250_port_size(const serial8250_port* up) {
  return up->port.io_type == UPIO_AU ? 0x1000u : 8u << up->port.reg_shift;
}

bool is_mmio(u8 io_type) { return io_type >= UPIO_MEM && io_type <= UPIO_TSI; }

int serial8250_request_std_resource(serial8250_port* up) {
  uart_port* port = &up->port;
  u32 size = serial8250_port_size(up);
  if (is_mmio(port->io_type)) {
    if (!port->phys_base) return 0;
    if (!__request_region(&iomem_resource, port->phys_base, size, "serial", 0)) return -EBUSY;
    if (port->flags & PORTF_IOREMAP) {
      port->mem_base = static_cast<u8*>(ioremap_nocache(port->phys_base, size));
      if (!port->mem_base) {
        __release_region(&iomem_resource, port->phys_base, size);
        return -ENOMEM;
      }
    }
    return 0;
  }
  if (port->io_type == UPIO_PORT || port->io_type == UPIO_HUB6)
    if (!__request_region(&ioport_resource, port->io_port, size, "serial", 0)) return -EBUSY;
  return 0;
}

void serial8250_release_std_resource(serial8250_port* up) {
  uart_port* port = &up->port;
  u32 size = serial8250_port_size(up);
  if (is_mmio(port->io_type)) {
    if (!port->phys_base) return;
    if (port->flags & PORTF_IOREMAP) {
      iounmap(port->mem_base);
      port->mem_base = nullptr;
    }
    __release_region(&iomem_resource, port->phys_base, size);
  } else if (port->io_type == UPIO_PORT || port->io_type == UPIO_HUB6) {
    __release_region(&ioport_resource, port->io_port, size);
  }
}

int serial8250_request_rsa_resource(serial8250_port* up) {
  uart_port* port = &up->port;
  u32 size = 8u << port->reg_shift;
  if (port->io_type != UPIO_PORT && port->io_type != UPIO_HUB6) return -EINVAL;
  if (!__request_region(&ioport_resource, port->io_port - size, size, "serial-rsa", 0)) return -EBUSY;
  return 0;
}

void serial8250_release_rsa_resource(serial8250_port* up) {
  uart_port* port = &up->port;
  u32 size = 8u << port->reg_shift;
  if (port->io_type == UPIO_PORT || port->io_type == UPIO_HUB6)
    __release_region(&ioport_resource, port->io_port - size, size);
}

// ---- Type probe -------------------------------------------------------------------------

// Sends 256 bytes through the FIFO in loopback and counts what comes back.
u32 size_fifo(serial8250_port* up) {
  u8 old_lcr = static_cast<u8>(serial_in(up, UART_LCR));
  serial_out(up, UART_LCR, 0);
  u8 old_fcr = static_cast<u8>(serial_in(up, UART_IIR));
  u8 old_mcr = static_cast<u8>(serial_in(up, UART_MCR));
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
  serial_out(up, UART_MCR, UART_MCR_LOOP);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  int old_dl = up->dl_read(up);
  up->dl_write(up, 1);
  serial_out(up, UART_LCR, UART_LCR_WLEN8);
  for (int i = 0; i < 256; ++i) serial_out(up, UART_TX, i);
  mdelay(20);
  u32 count = 0;
  while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
    serial_in(up, UART_RX);
    ++count;
  }
  serial_out(up, UART_FCR, old_fcr);
  serial_out(up, UART_MCR, old_mcr);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  up->dl_write(up, old_dl);
  serial_out(up, UART_LCR, old_lcr);
  return count;
}

// The divisor latch identity of some enhanced chips: the divisor reads back
// their id while it is programmed to 0.
u32 autoconfig_read_divisor_id(serial8250_port* up) {
  u8 old_lcr = static_cast<u8>(serial_in(up, UART_LCR));
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  u32 old_dll = serial_in(up, UART_DLL), old_dlm = serial_in(up, UART_DLM);
  serial_out(up, UART_DLL, 0);
  serial_out(up, UART_DLM, 0);
  u32 id = serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
  serial_out(up, UART_DLL, static_cast<int>(old_dll));
  serial_out(up, UART_DLM, static_cast<int>(old_dlm));
  serial_out(up, UART_LCR, old_lcr);
  return id;
}

// A chip with an enhanced-features register: a 16C950, an XR16850 or an
// ST16650V2/ST16654.
void autoconfig_has_efr(serial8250_port* up) {
  up->capabilities |= CAPF_EFR | CAPF_SLEEP;
  up->acr = 0;
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  serial_out(up, UART_EFR, 0x10);
  serial_out(up, UART_LCR, 0);
  u32 id1 = serial_icr_read(up, UART_ID1), id2 = serial_icr_read(up, UART_ID2);
  u32 id3 = serial_icr_read(up, UART_ID3), rev = serial_icr_read(up, UART_REV);
  if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
    up->port.type = PORT_16C950;
    if (id3 == 0x52 && rev == 0x01) up->quirks |= QUIRK_DIVISOR_LOW;
    return;
  }
  u32 id = autoconfig_read_divisor_id(up) >> 8;
  if (id == 0x10 || id == 0x12 || id == 0x14) {
    up->port.type = PORT_16850;
    return;
  }
  up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

bool broken_efr(serial8250_port* up) { return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16; }

bool autoconfig_natsemi(serial8250_port* up) {
  serial_out(up, UART_LCR, 0);
  u8 status1 = static_cast<u8>(serial_in(up, UART_MCR));
  serial_out(up, UART_LCR, 0xe0);
  u8 status2 = static_cast<u8>(serial_in(up, 2));
  if ((status1 ^ status2) & UART_MCR_LOOP) return false;
  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
  serial_out(up, UART_LCR, 0xe0);
  status2 = static_cast<u8>(serial_in(up, 2));
  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_MCR, status1);
  if (!((status1 ^ status2) & UART_MCR_LOOP)) return false;
  serial_out(up, UART_LCR, 0xe0);
  int quot = (up->dl_read(up) & 0x1fff) << 3;
  u8 excr2 = static_cast<u8>(serial_in(up, 0x04));
  if ((excr2 & 0x30) != 0x10) {
    serial_out(up, 0x04, (excr2 & 0x4f) | 0x10);
    up->dl_write(up, quot);
  }
  serial_out(up, UART_LCR, 0);
  up->port.uartclk = 921600 * 16;
  up->port.type = PORT_NS16550A;
  up->capabilities |= CAPF_NATSEMI;
  return true;
}

// The chip answered as a 16550A: look for the enhanced descendants.
void autoconfig_16550a(serial8250_port* up) {
  up->port.type = PORT_16550A;
  up->capabilities |= CAPF_FIFO;
  if (up->port.flags & PORTF_EFR_AT_9) {
    u32 id = serial_in(up, 0x8d);
    if (id == 0x82 || id == 0x84 || id == 0x88) {
      up->port.type = PORT_XR17V35X;
      up->capabilities |= CAPF_AUTO_FLOW | CAPF_EFR | CAPF_SLEEP;
      return;
    }
  }
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  if (serial_in(up, UART_EFR) == 0) {
    serial_out(up, UART_EFR, 0xa8);
    if (serial_in(up, UART_EFR) != 0) {
      up->port.type = PORT_16650;
      up->capabilities |= CAPF_EFR | CAPF_SLEEP;
    }
    serial_out(up, UART_EFR, 0);
    return;
  }
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
    autoconfig_has_efr(up);
    return;
  }
  if (autoconfig_natsemi(up)) return;

  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
  u32 status1 = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
  u32 status2 = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, 0);
  if (status1 == 6 && status2 == 7) {
    up->port.type = PORT_16750;
    up->capabilities |= CAPF_AUTO_FLOW | CAPF_SLEEP;
    return;
  }

  u8 ier = static_cast<u8>(serial_in(up, UART_IER));
  serial_out(up, UART_IER, ier & ~UART_IER_UUE);
  if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
    serial_out(up, UART_IER, ier | UART_IER_UUE);
    if (serial_in(up, UART_IER) & UART_IER_UUE) {
      up->port.type = PORT_XSCALE;
      up->capabilities |= CAPF_UNIT_ENABLE | CAPF_RX_TIMEOUT;
      return;
    }
  }
  serial_out(up, UART_IER, ier);

  if (up->port.flags & PORTF_EFR_AT_9) {
    up->port.type = PORT_XR17D15X;
    up->capabilities |= CAPF_AUTO_FLOW | CAPF_EFR | CAPF_SLEEP;
    return;
  }
  if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
    up->port.type = PORT_U6_16550A;
    up->capabilities |= CAPF_AUTO_FLOW;
  }
}

// Interrupt-enable bits 0 to 3 must be writable: a floating bus reads all ones.
bool uart_exists(serial8250_port* up) {
  u8 saved = static_cast<u8>(serial_in(up, UART_IER));
  serial_out(up, UART_IER, 0);
  u32 first = serial_in(up, UART_IER) & 0x0f;
  serial_out(up, UART_IER, 0x0f);
  u32 second = serial_in(up, UART_IER) & 0x0f;
  serial_out(up, UART_IER, saved);
  return first == 0 && second == 0x0f;
}

bool scratch_works(serial8250_port* up) {
  u8 saved = static_cast<u8>(serial_in(up, UART_SCR));
  serial_out(up, UART_SCR, 0xa5);
  u32 first = serial_in(up, UART_SCR);
  serial_out(up, UART_SCR, 0x5a);
  u32 second = serial_in(up, UART_SCR);
  serial_out(up, UART_SCR, saved);
  return first == 0xa5 && second == 0x5a;
}

void autoconfig(serial8250_port* up) {
  uart_port* port = &up->port;
  if (!port->io_port && !port->phys_base && !port->mem_base) return;
  u32 flags = spin_lock_irqsave(&port->lock);
  up->capabilities = 0;
  up->quirks = 0;
  if (!(port->flags & PORTF_ACCEPT_FAILED_LOOPBACK) && !uart_exists(up)) {
    spin_unlock_irqrestore(&port->lock, flags);
    return;
  }
  u8 save_mcr = static_cast<u8>(serial_in(up, UART_MCR));
  u8 save_lcr = static_cast<u8>(serial_in(up, UART_LCR));
  if (!(port->flags & PORTF_SKIP_TEST)) {
    // In loopback OUT2 drives the carrier input and RTS drives CTS.
    serial_out(up, UART_MCR, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
    u32 status = serial_in(up, UART_MSR) & 0xf0;
    serial_out(up, UART_MCR, save_mcr);
    if (status != (UART_MSR_DCD | UART_MSR_CTS)) {
      spin_unlock_irqrestore(&port->lock, flags);
      return;
    }
  }
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  serial_out(up, UART_EFR, 0);
  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  switch (serial_in(up, UART_IIR) >> 6) {
    case 0:
      port->type = scratch_works(up) ? PORT_16450 : PORT_8250;
      break;
    case 1: port->type = PORT_UNKNOWN; break;
    case 2: port->type = PORT_16550; break;
    case 3: autoconfig_16550a(up); break;
  }
  serial_out(up, UART_LCR, save_lcr);
  u16 gathered = up->capabilities;
  const serial8250_config& row = serial8250_type_config(port->type);
  port->fifo_size = row.fifo_size;
  up->capabilities = static_cast<u16>(row.flags);
  up->tx_loadsz = row.tx_loadsz;
  if (port->type != PORT_UNKNOWN) {
    serial_out(up, UART_MCR, save_mcr);
    serial8250_clear_fifos(up);
    serial_in(up, UART_RX);
    serial_out(up, UART_IER, (up->capabilities & CAPF_UNIT_ENABLE) ? UART_IER_UUE : 0);
  }
  spin_unlock_irqrestore(&port->lock, flags);
  if (gathered != up->capabilities)
    printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", serial8250_reg.minor - 64 + port->line,
           gathered, up->capabilities);
}

// Finds the interrupt line by making the UART raise every interrupt it can.
void autoconfig_irq(serial8250_port* up) {
  uart_port* port = &up->port;
  u32 ICP = 0;
  u8 save_icp = 0;
  if (port->flags & PORTF_QUAD_BOARD) {
    ICP = (port->io_port & 0xfe0) | 0x1f;
    save_icp = __raw_readb(mips_io_port_base + ICP);
    __raw_writeb(0x80, mips_io_port_base + ICP);
    __raw_readb(mips_io_port_base + ICP);
  }
  probe_irq_off(probe_irq_on());
  u8 save_mcr = static_cast<u8>(serial_in(up, UART_MCR));
  u8 save_ier = static_cast<u8>(serial_in(up, UART_IER));
  serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
  unsigned long irqs = probe_irq_on();
  serial_out(up, UART_MCR, 0);
  udelay(10);
  serial_out(up, UART_MCR, (port->flags & PORTF_QUAD_BOARD) ? UART_MCR_DTR | UART_MCR_RTS
                                                            : UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
  serial_out(up, UART_IER, 0x0f);
  serial_in(up, UART_LSR);
  serial_in(up, UART_RX);
  serial_in(up, UART_IIR);
  serial_in(up, UART_MSR);
  serial_out(up, UART_TX, 0xff);
  udelay(20);
  int irq = probe_irq_off(irqs);
  serial_out(up, UART_MCR, save_mcr);
  serial_out(up, UART_IER, save_ier);
  if (port->flags & PORTF_QUAD_BOARD) __raw_writeb(save_icp, mips_io_port_base + ICP);
  port->irq = irq > 0 ? static_cast<u32>(irq) : 0;
}

// The Exar chips also need their chip-wide interrupt registers read.
int exar_handle_irq(uart_port* port) {
  int ret = serial8250_handle_irq(port, port->serial_in(port, UART_IIR));
  for (int reg = 0x80; reg <= 0x83; ++reg) port->serial_in(port, reg);
  return ret;
}

}  // namespace

const serial8250_config& serial8250_type_config(u32 type) {
  return uart_config[type < SERIAL8250_NR_TYPES ? type : 0];
}

void set_io_from_upio(uart_port* port) {
  serial8250_port* up = up_to_u8250p(port);
  switch (port->io_type) {
    case UPIO_HUB6:
      port->serial_in = hub6_serial_in;
      port->serial_out = hub6_serial_out;
      break;
    case UPIO_MEM:
      port->serial_in = mem_serial_in;
      port->serial_out = mem_serial_out;
      break;
    case UPIO_MEM32:
      port->serial_in = mem32_serial_in;
      port->serial_out = mem32_serial_out;
      break;
    default:
      port->serial_in = io_serial_in;
      port->serial_out = io_serial_out;
      break;
  }
  up->dl_read = default_serial_dl_read;
  up->dl_write = default_serial_dl_write;
  up->cur_io_type = port->io_type;
  port->handle_irq = default_handle_irq;
}

int serial_dl_read(serial8250_port* up) { return up->dl_read(up); }
void serial_dl_write(serial8250_port* up, int value) { up->dl_write(up, value); }

void serial8250_clear_fifos(serial8250_port* up) {
  if (!(up->capabilities & CAPF_FIFO)) return;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
  serial_out(up, UART_FCR, 0);
}

void serial8250_clear_and_reinit_fifos(serial8250_port* up) {
  serial8250_clear_fifos(up);
  serial_out(up, UART_FCR, serial8250_type_config(up->port.type).fcr);
}

int serial8250_request_port(uart_port* port) {
  if (port->type == PORT_8250_CIR) return -ENODEV;
  serial8250_port* up = up_to_u8250p(port);
  int ret = serial8250_request_std_resource(up);
  if (ret == 0 && port->type == PORT_RSA) {
    ret = serial8250_request_rsa_resource(up);
    if (ret < 0) serial8250_release_std_resource(up);
  }
  return ret;
}

void serial8250_release_port(uart_port* port) {
  serial8250_port* up = up_to_u8250p(port);
  serial8250_release_std_resource(up);
  if (port->type == PORT_RSA) serial8250_release_rsa_resource(up);
}

void serial8250_config_port(uart_port* port, int flags) {
  serial8250_port* up = up_to_u8250p(port);
  if (port->type == PORT_8250_CIR) return;
  if (serial8250_request_std_resource(up) < 0) return;
  bool rsa_claimed = serial8250_request_rsa_resource(up) == 0;
  if (port->io_type != up->cur_io_type) set_io_from_upio(port);
  if (flags & UART_CONFIG_TYPE) autoconfig(up);
  if (port->type == PORT_16550A && port->io_type == UPIO_AU) up->quirks |= QUIRK_NO_MSR;
  if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ)) autoconfig_irq(up);
  if (rsa_claimed && port->type != PORT_RSA) serial8250_release_rsa_resource(up);
  if (port->type == PORT_UNKNOWN) serial8250_release_std_resource(up);
  if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) port->handle_irq = exar_handle_irq;
}

int serial8250_verify_port(uart_port*, serial_info* ser) {
  if (ser->irq >= NR_IRQS || ser->irq < 0 || ser->baud_base < 9600 || ser->type < 0 ||
      ser->type >= static_cast<s32>(SERIAL8250_NR_TYPES) || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
    return -EINVAL;
  return 0;
}

const char* serial8250_type(uart_port* port) { return serial8250_type_config(port->type).name; }

void serial8250_init_fixed_type_port(serial8250_port* up, u32 type) {
  const serial8250_config& row = serial8250_type_config(type);
  up->port.type = type;
  if (!up->port.fifo_size) up->port.fifo_size = row.fifo_size;
  if (!up->tx_loadsz) up->tx_loadsz = row.tx_loadsz;
  if (!up->capabilities) up->capabilities = static_cast<u16>(row.flags);
}

}  // namespace zelvo
