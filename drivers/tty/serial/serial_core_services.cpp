// Shared services of the serial core for UART drivers: baud rates and
// divisors, the FIFO drain time, carrier, CTS and received-character
// reporting from the interrupt path, and the console helpers.
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/printk.h>
#include <zelvo/serial_core.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>

namespace zelvo {

void uart_update_timeout(uart_port* port, u32 cflag, u32 baud) {
  u32 bits = 7 + ((cflag & CSIZE) >> 4);  // 5 to 8 data bits with start and stop
  if (cflag & CSTOPB) ++bits;
  if (cflag & PARENB) ++bits;
  // 20 ms of slack on top of the time a full FIFO takes.
  port->char_timeout = baud ? (1000 * bits * port->fifo_size) / baud + 20 : 20;
}

namespace {

u32 alternative_38400(const uart_port* port) {
  switch (port->flags & PORTF_SPEED_MASK) {
    case PORTF_SPEED_57600: return 57600;
    case PORTF_SPEED_115200: return 115200;
    case PORTF_SPEED_230400: return 230400;
    case PORTF_SPEED_460800: return 460800;
    default: return 38400;
  }
}

}  // namespace

u32 uart_get_baud_rate(uart_port* port, ktermios* termios, const ktermios* old, u32 min, u32 max) {
  u32 altbaud = alternative_38400(port);
  bool hung_up = false;
  for (int round = 0; round < 2; ++round) {
    u32 baud = tty_termios_baud_rate(termios);
    if (baud == 38400) baud = altbaud;
    if (baud == 0) {
      hung_up = true;
      baud = 9600;
    }
    if (baud >= min && baud <= max) return baud;
    termios->c_cflag &= ~CBAUD;
    if (old) {
      baud = tty_termios_baud_rate(old);
      if (!hung_up) tty_termios_encode_baud_rate(termios, baud, baud);
      old = nullptr;
      continue;
    }
    if (!hung_up) {
      u32 fallback = baud <= min ? min + 1 : max - 1;
      tty_termios_encode_baud_rate(termios, fallback, fallback);
    }
  }
  printk(KERN_WARNING "WARNING: at drivers/tty/serial/serial_core.c:401 uart_get_baud_rate()\n");
  return 0;
}

u32 uart_get_divisor(uart_port* port, u32 baud) {
  if (baud == 38400 && (port->flags & PORTF_SPEED_MASK) == PORTF_SPEED_CUSTOM) return port->custom_divisor;
  if (!baud) return 0;
  return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_write_wakeup(uart_port* port) {
  BUG_ON(!port->state);
  tty_struct* tty = port->state->port.tty;
  if (tty) tty_wakeup(tty);
}

void uart_handle_dcd_change(uart_port* port, u32 status) {
  tty_port* tport = &port->state->port;
  tty_struct* tty = tport->tty;
  if (tty) {
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->dcd_change) ld->ops->dcd_change(tty, status, nullptr);
      tty_ldisc_deref(ld);
    }
  }
  port->icount.dcd++;
  if (tport->flags & (1u << TTYPORT_CHECK_CD)) {
    if (status)
      wake_up_interruptible(&tport->open_wait);
    else if (tty)
      tty_hangup(tty);
  }
}

void uart_handle_cts_change(uart_port* port, u32 status) {
  tty_port* tport = &port->state->port;
  tty_struct* tty = tport->tty;
  port->icount.cts++;
  if (!(tport->flags & (1u << TTYPORT_CTS_FLOW)) || !tty) return;
  if (tty->hw_stopped) {
    if (status) {
      tty->hw_stopped = 0;
      port->ops->start_tx(port);
      uart_write_wakeup(port);
    }
  } else if (!status) {
    tty->hw_stopped = 1;
    port->ops->stop_tx(port);
  }
}

void uart_insert_char(uart_port* port, u32 status, u32 overrun, u32 ch, u32 flag) {
  tty_port* tport = &port->state->port;
  if ((status & port->ignore_status_mask & ~overrun) == 0)
    if (tty_insert_flip_char(tport, static_cast<u8>(ch), static_cast<u8>(flag)) == 0) ++port->icount.buf_overrun;
  // An overrun loses the characters after this one: report it with a 0.
  if (status & ~port->ignore_status_mask & overrun)
    if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0) ++port->icount.buf_overrun;
}

void uart_console_write(uart_port* port, const char* s, u32 count, void (*putchar)(uart_port*, int)) {
  for (u32 i = 0; i < count; ++i, ++s) {
    if (*s == '\n') putchar(port, '\r');
    putchar(port, static_cast<u8>(*s));
  }
}

void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow) {
  const char* s = options;
  int rate = 0;
  while (isdigit(*s)) rate = rate * 10 + (*s++ - '0');
  *baud = rate;
  if (*s) *parity = *s++;
  if (*s) *bits = *s++ - '0';
  if (*s) *flow = *s;
}

namespace {

struct baud_rate_row {
  u32 rate;
  u32 cflag;
};
constexpr baud_rate_row baud_rates[] = {
    {921600, 0x1007}, {460800, 0x1004}, {230400, 0x1003}, {115200, 0x1002}, {57600, 0x1001}, {38400, 0xf},
    {19200, 0xe},     {9600, 0xd},      {4800, 0xc},      {2400, 0xb},      {1200, 0x9},     {0, 0xf},
};

}  // namespace

int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow) {
  // The console may use the port before it is added: its lock must work.
  spin_lock_init(&port->lock);
  ktermios termios{};
  ktermios dummy{};
  const baud_rate_row* row = baud_rates;
  while (row->rate && row->rate > static_cast<u32>(baud)) ++row;
  termios.c_cflag = row->cflag | CREAD | HUPCL | CLOCAL;
  termios.c_cflag |= bits == 7 ? 0x20 : CS8;
  if (parity == 'o' || parity == 'O')
    termios.c_cflag |= PARENB | 0x200;
  else if (parity == 'e' || parity == 'E')
    termios.c_cflag |= PARENB;
  if (flow == 'r') termios.c_cflag |= 0x80000000u;
  port->mctrl |= MODEM_DTR;
  port->ops->set_termios(port, &termios, &dummy);
  if (co) co->cflag = termios.c_cflag;
  return 0;
}

uart_port* uart_get_console(uart_port* ports, int nr, console* co) {
  int idx = co->index;
  if (idx < 0 || idx >= nr || (ports[idx].io_port == 0 && ports[idx].mem_base == nullptr)) {
    for (idx = 0; idx < nr; ++idx)
      if (ports[idx].io_port || ports[idx].mem_base) break;
    co->index = static_cast<s16>(idx);
  }
  return idx < nr ? ports + idx : nullptr;  // none usable: no port to hand out
}

tty_driver* uart_console_device(console* co, int* index) {
  auto* drv = static_cast<uart_driver*>(co->data);
  *index = co->index;
  return drv->tty_driver;
}

}  // namespace zelvo
