// The serial core: a UART driver's lines become one terminal driver. This
// file holds the registration of drivers and ports and the terminal and
// port operations that run a line on top of the driver's uart_hw_ops.
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/serial_core.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/tty_ldisc.h>

namespace zelvo {

namespace {

// Serialises adding and removing ports of every driver.
mutex port_mutex;

constexpr u32 HW_FLOW = 0x80000000u;  // CRTSCTS

uart_state* tty_state(tty_struct* tty) { return static_cast<uart_state*>(tty->driver_data); }

bool tport_flag(const tty_port* p, int bit) { return (p->flags >> bit) & 1; }
void tport_set(tty_port* p, int bit, bool on) {
  if (on)
    p->flags |= 1u << bit;
  else
    p->flags &= ~(1u << bit);
}

void uart_update_mctrl(uart_port* port, u32 set, u32 clear) {
  u32 flags = spin_lock_irqsave(&port->lock);
  u32 old = port->mctrl;
  port->mctrl = (old & ~clear) | set;
  if (old != port->mctrl) port->ops->set_mctrl(port, port->mctrl);
  spin_unlock_irqrestore(&port->lock, flags);
}
void uart_set_mctrl(uart_port* port, u32 set) { uart_update_mctrl(port, set, 0); }
void uart_clear_mctrl(uart_port* port, u32 clear) { uart_update_mctrl(port, 0, clear); }

void __uart_start(tty_struct* tty) {
  uart_state* state = tty_state(tty);
  uart_port* port = state->uart_port;
  if (port && state->xmit.buf && !uart_circ_empty(&state->xmit) && !tty->stopped && !tty->hw_stopped)
    port->ops->start_tx(port);
}

void uart_change_speed(tty_struct* tty, uart_state* state, ktermios* old) {
  uart_port* port = state->uart_port;
  if (!tty || !port || port->type == 0) return;
  ktermios* termios = &tty->termios;
  tport_set(&state->port, TTYPORT_CTS_FLOW, termios->c_cflag & HW_FLOW);
  tport_set(&state->port, TTYPORT_CHECK_CD, !(termios->c_cflag & CLOCAL));
  port->ops->set_termios(port, termios, old);
}

int uart_port_startup(tty_struct* tty, uart_state* state, bool init_hw) {
  uart_port* uport = state->uart_port;
  if (!state->xmit.buf) {
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page) return -ENOMEM;
    state->xmit.buf = reinterpret_cast<u8*>(page);
    uart_circ_clear(&state->xmit);
  }
  int ret = uport->ops->startup(uport);
  if (ret == 0) {
    if (uart_console(uport) && uport->cons->cflag) {
      tty->termios.c_cflag = uport->cons->cflag;
      uport->cons->cflag = 0;
    }
    uart_change_speed(tty, state, nullptr);
    if (init_hw && (tty->termios.c_cflag & CBAUD)) uart_set_mctrl(uport, MODEM_RTS | MODEM_DTR);
    if (tport_flag(&state->port, TTYPORT_CTS_FLOW)) {
      u32 flags = spin_lock_irqsave(&uport->lock);
      if (!(uport->ops->get_mctrl(uport) & MODEM_CTS)) tty->hw_stopped = 1;
      spin_unlock_irqrestore(&uport->lock, flags);
    }
  }
  // An administrator may keep a line open to reconfigure it.
  if (ret && capable(CAP_SYS_ADMIN)) return 1;
  return ret;
}

int uart_startup(tty_struct* tty, uart_state* state, bool init_hw) {
  if (tport_flag(&state->port, ASYNCB_INITIALIZED)) return 0;
  set_bit(TTY_IO_ERROR, &tty->flags);
  if (state->uart_port->type == 0) return 0;  // no UART: the line stays open but fails I/O
  int ret = uart_port_startup(tty, state, init_hw);
  if (ret == 0) {
    tport_set(&state->port, ASYNCB_INITIALIZED, true);
    clear_bit(TTY_IO_ERROR, &tty->flags);
  } else if (ret > 0) {
    ret = 0;
  }
  return ret;
}

void uart_port_shutdown(tty_port* port) {
  auto* state = container_of(port, uart_state, port);
  uart_port* uport = state->uart_port;
  wake_up_interruptible(&port->delta_msr_wait);
  uport->ops->shutdown(uport);
  if (uport->irq) synchronize_irq(uport->irq);
}

void uart_shutdown(tty_struct* tty, uart_state* state) {
  uart_port* uport = state->uart_port;
  tty_port* port = &state->port;
  if (tty) set_bit(TTY_IO_ERROR, &tty->flags);
  if (tport_flag(port, ASYNCB_INITIALIZED)) {
    tport_set(port, ASYNCB_INITIALIZED, false);
    if (!tty || (tty->termios.c_cflag & HUPCL)) uart_clear_mctrl(uport, MODEM_DTR | MODEM_RTS);
    uart_port_shutdown(port);
  }
  tport_set(port, TTYPORT_SUSPENDED, false);
  if (state->xmit.buf) {
    free_page(reinterpret_cast<unsigned long>(state->xmit.buf));
    state->xmit.buf = nullptr;
  }
}

// ---- Terminal operations -------------------------------------------------------------

int uart_open(tty_struct* tty, file* filp) {
  auto* drv = static_cast<uart_driver*>(tty->driver->driver_state);
  int line = tty->index;
  uart_state* state = drv->state + line;
  tty_port* port = &state->port;
  if (mutex_lock_interruptible(&port->mutex_)) return -ERESTARTSYS;
  port->count++;
  if (!state->uart_port || (state->uart_port->flags & PORTF_DEAD)) {
    port->count--;
    mutex_unlock(&port->mutex_);
    return -ENXIO;
  }
  tty->driver_data = state;
  state->uart_port->state = state;
  port->low_latency = (state->uart_port->flags & PORTF_LOW_LATENCY) ? 1 : 0;
  tty_port_tty_set(port, tty);
  if (tty_hung_up_p(filp)) {
    port->count--;
    mutex_unlock(&port->mutex_);
    return -EAGAIN;
  }
  if (port->count == 1) uart_change_pm(state, UART_PM_ON);
  int ret = uart_startup(tty, state, false);
  mutex_unlock(&port->mutex_);
  if (ret == 0) ret = tty_port_block_til_ready(port, tty, filp);
  return ret;
}

void uart_wait_until_sent(tty_struct* tty, int timeout) {
  uart_state* state = tty_state(tty);
  uart_port* port = state->uart_port;
  if (!port || port->type == 0 || port->fifo_size == 0) return;
  u32 char_time = ((port->char_timeout - 20) / port->fifo_size) / 5;
  if (char_time == 0) char_time = 1;
  if (timeout > 0 && static_cast<u32>(timeout) < char_time) char_time = static_cast<u32>(timeout);
  u32 limit = static_cast<u32>(timeout);
  if (timeout <= 0 || limit > 2 * port->char_timeout) limit = 2 * port->char_timeout;
  u32 expire = jiffies + limit;
  while (!port->ops->tx_empty(port)) {
    msleep_interruptible(jiffies_to_msecs(char_time));
    if (signal_pending(get_current())) break;
    if (static_cast<s32>(jiffies - expire) > 0) break;
  }
}

void uart_flush_buffer(tty_struct* tty) {
  uart_state* state = tty_state(tty);
  if (!state) {
    WARN_ON(1);
    return;
  }
  uart_port* port = state->uart_port;
  if (!port) return;
  u32 flags = spin_lock_irqsave(&port->lock);
  uart_circ_clear(&state->xmit);
  if (port->ops->flush_buffer) port->ops->flush_buffer(port);
  spin_unlock_irqrestore(&port->lock, flags);
  tty_wakeup(tty);
}

void uart_close(tty_struct* tty, file* filp) {
  uart_state* state = tty_state(tty);
  if (!state) return;
  uart_port* uport = state->uart_port;
  tty_port* port = &state->port;
  if (!tty_port_close_start(port, tty, filp)) return;
  if (tport_flag(port, ASYNCB_INITIALIZED)) {
    u32 flags = spin_lock_irqsave(&uport->lock);
    uport->ops->stop_rx(uport);
    spin_unlock_irqrestore(&uport->lock, flags);
    uart_wait_until_sent(tty, static_cast<int>(uport->char_timeout));
  }
  mutex_lock(&port->mutex_);
  uart_shutdown(tty, state);
  uart_flush_buffer(tty);
  tty_ldisc_flush(tty);
  tty_port_tty_set(port, nullptr);
  u32 flags = spin_lock_irqsave(&port->lock);
  tty->closing = 0;
  if (port->blocked_open) {
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->close_delay) msleep_interruptible(jiffies_to_msecs(port->close_delay));
    flags = spin_lock_irqsave(&port->lock);
  } else if (!uart_console(uport)) {
    spin_unlock_irqrestore(&port->lock, flags);
    uart_change_pm(state, UART_PM_OFF);
    flags = spin_lock_irqsave(&port->lock);
  }
  tport_set(port, ASYNCB_NORMAL_ACTIVE, false);
  tport_set(port, ASYNCB_CLOSING, false);
  spin_unlock_irqrestore(&port->lock, flags);
  wake_up_interruptible(&port->open_wait);
  wake_up_interruptible(&port->close_wait);
  mutex_unlock(&port->mutex_);
}

int uart_write(tty_struct* tty, const u8* buf, int count) {
  uart_state* state = tty_state(tty);
  if (!state) {
    WARN_ON(1);
    return -EL3HLT;
  }
  uart_port* port = state->uart_port;
  uart_circ* circ = &state->xmit;
  if (!circ->buf || !port) return 0;
  int ret = 0;
  u32 flags = spin_lock_irqsave(&port->lock);
  while (count > 0) {
    u32 to_end = UART_XMIT_SIZE - circ->head;
    u32 room = uart_circ_chars_free(circ);
    u32 c = room < to_end ? room : to_end;
    if (static_cast<u32>(count) < c) c = static_cast<u32>(count);
    if (c == 0) break;
    memcpy(circ->buf + circ->head, buf, c);
    circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
    buf += c;
    count -= static_cast<int>(c);
    ret += static_cast<int>(c);
  }
  spin_unlock_irqrestore(&port->lock, flags);
  flags = spin_lock_irqsave(&port->lock);
  __uart_start(tty);
  spin_unlock_irqrestore(&port->lock, flags);
  return ret;
}

int uart_put_char(tty_struct* tty, u8 ch) {
  uart_state* state = tty_state(tty);
  uart_port* port = state->uart_port;
  uart_circ* circ = &state->xmit;
  if (!circ->buf || !port) return 0;
  int ret = 0;
  u32 flags = spin_lock_irqsave(&port->lock);
  if (uart_circ_chars_free(circ) != 0) {
    circ->buf[circ->head] = ch;
    circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
    ret = 1;
  }
  spin_unlock_irqrestore(&port->lock, flags);
  return ret;
}

void uart_start(tty_struct* tty) {
  uart_state* state = tty_state(tty);
  uart_port* port = state->uart_port;
  if (!port) return;
  u32 flags = spin_lock_irqsave(&port->lock);
  __uart_start(tty);
  spin_unlock_irqrestore(&port->lock, flags);
}

void uart_flush_chars(tty_struct* tty) { uart_start(tty); }

int uart_write_room(tty_struct* tty) {
  uart_state* state = tty_state(tty);
  if (!state->uart_port) return 0;
  u32 flags = spin_lock_irqsave(&state->uart_port->lock);
  int ret = static_cast<int>(uart_circ_chars_free(&state->xmit));
  spin_unlock_irqrestore(&state->uart_port->lock, flags);
  return ret;
}

int uart_chars_in_buffer(tty_struct* tty) {
  uart_state* state = tty_state(tty);
  if (!state->uart_port) return 0;
  u32 flags = spin_lock_irqsave(&state->uart_port->lock);
  int ret = static_cast<int>(uart_circ_chars_pending(&state->xmit));
  spin_unlock_irqrestore(&state->uart_port->lock, flags);
  return ret;
}

void uart_stop(tty_struct* tty) {
  uart_port* port = tty_state(tty)->uart_port;
  if (!port) return;
  u32 flags = spin_lock_irqsave(&port->lock);
  port->ops->stop_tx(port);
  spin_unlock_irqrestore(&port->lock, flags);
}

void uart_send_xchar(tty_struct* tty, char ch) {
  uart_port* port = tty_state(tty)->uart_port;
  if (!port) return;
  if (port->ops->send_xchar) {
    port->ops->send_xchar(port, ch);
    return;
  }
  port->x_char = static_cast<u8>(ch);
  if (ch) {
    u32 flags = spin_lock_irqsave(&port->lock);
    port->ops->start_tx(port);
    spin_unlock_irqrestore(&port->lock, flags);
  }
}

void uart_throttle(tty_struct* tty) {
  uart_port* port = tty_state(tty)->uart_port;
  if (!port) return;
  u32 mask = 0;
  if (tty->termios.c_iflag & IXOFF) mask |= PORTF_SOFT_FLOW;
  if (tty->termios.c_cflag & HW_FLOW) mask |= PORTF_HARD_FLOW;
  if (port->flags & mask) {
    if (port->ops->throttle) port->ops->throttle(port);
    mask &= ~port->flags;
  }
  if (mask & PORTF_SOFT_FLOW) uart_send_xchar(tty, static_cast<char>(tty->termios.c_cc[VSTOP]));
  if (mask & PORTF_HARD_FLOW) uart_clear_mctrl(port, MODEM_RTS);
}

void uart_unthrottle(tty_struct* tty) {
  uart_port* port = tty_state(tty)->uart_port;
  if (!port) return;
  u32 mask = 0;
  if (tty->termios.c_iflag & IXOFF) mask |= PORTF_SOFT_FLOW;
  if (tty->termios.c_cflag & HW_FLOW) mask |= PORTF_HARD_FLOW;
  if (port->flags & mask) {
    if (port->ops->unthrottle) port->ops->unthrottle(port);
    mask &= ~port->flags;
  }
  if (mask & PORTF_SOFT_FLOW) {
    if (port->x_char)
      port->x_char = 0;
    else
      uart_send_xchar(tty, static_cast<char>(tty->termios.c_cc[VSTART]));
  }
  if (mask & PORTF_HARD_FLOW) uart_set_mctrl(port, MODEM_RTS);
}

void uart_set_termios(tty_struct* tty, ktermios* old) {
  uart_state* state = tty_state(tty);
  uart_port* uport = state->uart_port;
  if (!uport) return;
  u32 cflag = tty->termios.c_cflag;
  u32 iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
  bool sw_changed = false;
  if (uport->flags & PORTF_SOFT_FLOW) {
    iflag_mask |= IXANY | IXON | IXOFF;
    sw_changed = tty->termios.c_cc[VSTART] != old->c_cc[VSTART] || tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP];
  }
  if (cflag == old->c_cflag && tty->termios.c_ospeed == old->c_ospeed && tty->termios.c_ispeed == old->c_ispeed &&
      ((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask) == 0 && !sw_changed)
    return;
  uart_change_speed(tty, state, old);
  if ((old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
    uart_clear_mctrl(uport, MODEM_RTS | MODEM_DTR);
  } else if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
    u32 mask = MODEM_DTR;
    if (!(cflag & HW_FLOW) || !tty_flag(tty, TTY_THROTTLED)) mask |= MODEM_RTS;
    uart_set_mctrl(uport, mask);
  }
  if (uport->flags & PORTF_HARD_FLOW) return;
  if ((old->c_cflag & HW_FLOW) && !(cflag & HW_FLOW)) {
    u32 flags = spin_lock_irqsave(&uport->lock);
    tty->hw_stopped = 0;
    __uart_start(tty);
    spin_unlock_irqrestore(&uport->lock, flags);
  } else if (!(old->c_cflag & HW_FLOW) && (cflag & HW_FLOW)) {
    u32 flags = spin_lock_irqsave(&uport->lock);
    if (!(uport->ops->get_mctrl(uport) & MODEM_CTS)) {
      tty->hw_stopped = 1;
      uport->ops->stop_tx(uport);
    }
    spin_unlock_irqrestore(&uport->lock, flags);
  }
}

void uart_hangup(tty_struct* tty) {
  uart_state* state = tty_state(tty);
  tty_port* port = &state->port;
  mutex_lock(&port->mutex_);
  if (tport_flag(port, ASYNCB_NORMAL_ACTIVE)) {
    uart_flush_buffer(tty);
    uart_shutdown(tty, state);
    u32 flags = spin_lock_irqsave(&port->lock);
    port->count = 0;
    tport_set(port, ASYNCB_NORMAL_ACTIVE, false);
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_tty_set(port, nullptr);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
  }
  mutex_unlock(&port->mutex_);
}

void uart_set_ldisc(tty_struct* tty) {
  uart_port* port = tty_state(tty)->uart_port;
  if (port && port->ops->set_ldisc) port->ops->set_ldisc(port, tty->termios.c_line);
}

int uart_tiocmget(tty_struct* tty) {
  uart_state* state = tty_state(tty);
  uart_port* uport = state->uart_port;
  mutex_lock(&state->port.mutex_);
  int result = -EIO;
  if (uport && !tty_flag(tty, TTY_IO_ERROR)) {
    result = static_cast<int>(uport->mctrl);
    u32 flags = spin_lock_irqsave(&uport->lock);
    result |= static_cast<int>(uport->ops->get_mctrl(uport));
    spin_unlock_irqrestore(&uport->lock, flags);
  }
  mutex_unlock(&state->port.mutex_);
  return result;
}

int uart_tiocmset(tty_struct* tty, u32 set, u32 clear) {
  uart_state* state = tty_state(tty);
  uart_port* uport = state->uart_port;
  mutex_lock(&state->port.mutex_);
  int ret = -EIO;
  if (uport && !tty_flag(tty, TTY_IO_ERROR)) {
    uart_update_mctrl(uport, set, clear);
    ret = 0;
  }
  mutex_unlock(&state->port.mutex_);
  return ret;
}

int uart_break_ctl(tty_struct* tty, int break_state) {
  uart_state* state = tty_state(tty);
  uart_port* uport = state->uart_port;
  mutex_lock(&state->port.mutex_);
  if (uport && uport->type != 0) uport->ops->break_ctl(uport, break_state);
  mutex_unlock(&state->port.mutex_);
  return 0;
}

int uart_get_icount(tty_struct* tty, serial_icounter_struct* icount) {
  uart_port* uport = tty_state(tty)->uart_port;
  if (!uport) return -EIO;
  u32 flags = spin_lock_irqsave(&uport->lock);
  uart_icount cnow = uport->icount;
  spin_unlock_irqrestore(&uport->lock, flags);
  icount->cts = static_cast<s32>(cnow.cts);
  icount->dsr = static_cast<s32>(cnow.dsr);
  icount->rng = static_cast<s32>(cnow.rng);
  icount->dcd = static_cast<s32>(cnow.dcd);
  icount->rx = static_cast<s32>(cnow.rx);
  icount->tx = static_cast<s32>(cnow.tx);
  icount->frame = static_cast<s32>(cnow.frame);
  icount->overrun = static_cast<s32>(cnow.overrun);
  icount->parity = static_cast<s32>(cnow.parity);
  icount->brk = static_cast<s32>(cnow.brk);
  icount->buf_overrun = static_cast<s32>(cnow.buf_overrun);
  return 0;
}

// ---- Port operations ----------------------------------------------------------------------

int uart_carrier_raised(tty_port* port) {
  auto* state = container_of(port, uart_state, port);
  uart_port* uport = state->uart_port;
  u32 flags = spin_lock_irqsave(&uport->lock);
  uport->ops->enable_ms(uport);
  u32 mctrl = uport->ops->get_mctrl(uport);
  spin_unlock_irqrestore(&uport->lock, flags);
  return (mctrl & MODEM_CD) ? 1 : 0;
}

void uart_dtr_rts(tty_port* port, int onoff) {
  auto* state = container_of(port, uart_state, port);
  if (onoff)
    uart_set_mctrl(state->uart_port, MODEM_DTR | MODEM_RTS);
  else
    uart_clear_mctrl(state->uart_port, MODEM_DTR | MODEM_RTS);
}

int uart_port_activate(tty_port*, tty_struct*) { return 0; }

void report_port(uart_driver* drv, uart_port* port) {
  char address[64];
  switch (port->io_type) {
    case UPIO_PORT: snprintf(address, sizeof(address), "I/O 0x%lx", static_cast<unsigned long>(port->io_port)); break;
    case UPIO_HUB6:
      snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", static_cast<unsigned long>(port->io_port),
               port->hub6);
      break;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI:
      snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->phys_base));
      break;
    default: strlcpy(address, "*unknown*", sizeof(address)); break;
  }
  const char* type = port->ops->type ? port->ops->type(port) : nullptr;
  printk(KERN_INFO "%s%s%s%d at %s (irq = %d) is a %s\n", port->dev ? dev_name(port->dev) : "", port->dev ? ": " : "",
         drv->dev_name, drv->tty_driver->name_base + static_cast<int>(port->line), address, port->irq,
         type ? type : "unknown");
}

void uart_configure_port(uart_driver* drv, uart_state* state, uart_port* port) {
  if (!port->io_port && !port->phys_base && !port->mem_base) return;
  if (port->flags & PORTF_BOOT_AUTOCONF) {
    int flags = (port->flags & PORTF_AUTO_IRQ) ? UART_CONFIG_IRQ : 0;
    if (!(port->flags & PORTF_FIXED_TYPE)) {
      port->type = 0;
      flags |= UART_CONFIG_TYPE;
    }
    port->ops->config_port(port, flags);
  }
  if (port->type == 0) return;
  report_port(drv, port);
  uart_change_pm(state, UART_PM_ON);
  u32 flags = spin_lock_irqsave(&port->lock);
  port->ops->set_mctrl(port, port->mctrl & MODEM_DTR);
  spin_unlock_irqrestore(&port->lock, flags);
  if (port->cons && !(port->cons->flags & CONSOLE_ENABLED)) register_console(port->cons);
  if (!uart_console(port)) uart_change_pm(state, UART_PM_OFF);
}

}  // namespace

void uart_core_shutdown(tty_struct* tty, uart_state* state) { uart_shutdown(tty, state); }
int uart_core_startup(tty_struct* tty, uart_state* state, bool init_hw) { return uart_startup(tty, state, init_hw); }
void uart_core_change_speed(tty_struct* tty, uart_state* state, ktermios* old) { uart_change_speed(tty, state, old); }

void uart_change_pm(uart_state* state, u32 pm_state) {
  uart_port* port = state->uart_port;
  if (state->pm_state == pm_state) return;
  if (port && port->ops->pm) port->ops->pm(port, pm_state, state->pm_state);
  state->pm_state = pm_state;
}

const tty_operations uart_ops = {
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
};

const tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_port_shutdown,
    .activate = uart_port_activate,
};

int uart_register_driver(uart_driver* drv) {
  BUG_ON(drv->state);
  drv->state = static_cast<uart_state*>(kzalloc(sizeof(uart_state) * static_cast<u32>(drv->nr), GFP_KERNEL));
  if (!drv->state) return -ENOMEM;
  tty_driver* normal = alloc_tty_driver(static_cast<u32>(drv->nr));
  if (IS_ERR_OR_NULL(normal)) {
    kfree(drv->state);
    drv->state = nullptr;
    return -ENOMEM;
  }
  drv->tty_driver = normal;
  normal->driver_name = drv->driver_name;
  normal->name = drv->dev_name;
  normal->major = drv->major;
  normal->minor_start = drv->minor;
  normal->type = TTY_DRIVER_TYPE_SERIAL;
  normal->subtype = SERIAL_TYPE_NORMAL;
  normal->init_termios = tty_std_termios;
  normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
  normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
  normal->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV;
  normal->driver_state = drv;
  tty_set_operations(normal, &uart_ops);
  for (int i = 0; i < drv->nr; ++i) {
    tty_port* port = &drv->state[i].port;
    tty_port_init(port);
    port->ops = &uart_port_ops;
    port->close_delay = 500;
    port->closing_wait = 30000;
  }
  if (tty_register_driver(normal) >= 0) return 0;
  for (int i = 0; i < drv->nr; ++i) tty_port_destroy(&drv->state[i].port);
  put_tty_driver(normal);
  drv->tty_driver = nullptr;
  kfree(drv->state);
  drv->state = nullptr;
  return -ENOMEM;
}

void uart_unregister_driver(uart_driver* drv) {
  tty_driver* p = drv->tty_driver;
  tty_unregister_driver(p);
  put_tty_driver(p);
  for (int i = 0; i < drv->nr; ++i) tty_port_destroy(&drv->state[i].port);
  kfree(drv->state);
  drv->state = nullptr;
  drv->tty_driver = nullptr;
}

int uart_add_one_port(uart_driver* drv, uart_port* uport) {
  BUG_ON(in_interrupt());
  if (uport->line >= static_cast<u32>(drv->nr)) return -EINVAL;
  uart_state* state = drv->state + uport->line;
  tty_port* port = &state->port;
  mutex_lock(&port_mutex);
  mutex_lock(&port->mutex_);
  if (state->uart_port) {
    mutex_unlock(&port->mutex_);
    mutex_unlock(&port_mutex);
    return -EINVAL;
  }
  state->uart_port = uport;
  state->pm_state = UART_PM_UNSET;
  uport->cons = drv->cons;
  uport->state = state;
  // A running console keeps using the lock it already has.
  if (!(uart_console(uport) && (uport->cons->flags & CONSOLE_ENABLED))) spin_lock_init(&uport->lock);
  uart_configure_port(drv, state, uport);
  device* tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev, port, nullptr);
  if (IS_ERR_OR_NULL(tty_dev))
    printk(KERN_ERR "Cannot register tty device on line %d\n", uport->line);
  uport->flags &= ~PORTF_DEAD;
  mutex_unlock(&port->mutex_);
  mutex_unlock(&port_mutex);
  return 0;
}

int uart_remove_one_port(uart_driver* drv, uart_port* uport) {
  BUG_ON(in_interrupt());
  uart_state* state = drv->state + uport->line;
  tty_port* port = &state->port;
  if (state->uart_port != uport)
    printk(KERN_ALERT "Removing wrong port: %p != %p\n", static_cast<void*>(state->uart_port),
           static_cast<void*>(uport));
  mutex_lock(&port_mutex);
  mutex_lock(&port->mutex_);
  if (!state->uart_port) {
    mutex_unlock(&port->mutex_);
    mutex_unlock(&port_mutex);
    return -EINVAL;
  }
  uport->flags |= PORTF_DEAD;
  mutex_unlock(&port->mutex_);
  tty_unregister_device(drv->tty_driver, uport->line);
  if (tty_struct* tty = tty_port_tty_get(port)) {
    tty_vhangup(tty);
    tty_kref_put(tty);
  }
  if (uport->type != 0) uport->ops->release_port(uport);
  uport->type = 0;
  state->uart_port = nullptr;
  mutex_unlock(&port_mutex);
  return 0;
}

int uart_match_port(const uart_port* a, const uart_port* b) {
  if (a->io_type != b->io_type) return 0;
  switch (a->io_type) {
    case UPIO_PORT: return a->io_port == b->io_port;
    case UPIO_HUB6: return a->io_port == b->io_port && a->hub6 == b->hub6;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI: return a->phys_base == b->phys_base;
    default: return 0;
  }
}

}  // namespace zelvo
