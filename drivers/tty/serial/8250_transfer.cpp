// 8250 UARTs at work: bringing a port up and down, the interrupt handler
// with the chains of ports that share a line, the poll and backup timers,
// moving bytes between the registers and the serial core, modem lines,
// break, line settings and power states.
#include <asm/io.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/serial_8250.h>
#include <zelvo/slab.h>
#include <zelvo/tty_flip.h>

namespace zelvo {

u32 skip_txen_test;

namespace {

// One interrupt line and the circle of ports on it.
struct irq_info {
  irq_info* next;  // in its bucket
  u32 irq;
  spinlock lock;
  list_head* head;  // list link of one port of the circle; null when empty
};

constexpr u32 NR_IRQ_HASH = 32;
irq_info* irq_lists[NR_IRQ_HASH];
mutex hash_mutex;

constexpr int PASS_LIMIT = 512;
constexpr u32 BACKUP_SLACK = 200;  // jiffies added to the backup timer's period
constexpr u8 UART_ACR_TXDIS = 0x02;
constexpr int UART_CSR = 0x0c;

serial8250_port* port_of_link(list_head* l) { return container_of(l, serial8250_port, list); }

void serial_icr_write(serial8250_port* up, int offset, int value) {
  serial_out(up, UART_SCR, offset);
  serial_out(up, UART_ICR, value);
}

bool tx_stopped(uart_port* port) {
  tty_struct* tty = port->state ? port->state->port.tty : nullptr;
  return tty && (tty->stopped || tty->hw_stopped);
}

// Writes IER and, for memory-mapped ports, reads LCR so the write has landed.
void serial_port_out_sync(serial8250_port* up, int offset, int value) {
  serial_out(up, offset, value);
  if (up->port.io_type >= UPIO_MEM && up->port.io_type <= UPIO_AU) serial_in(up, UART_LCR);
}

void serial8250_set_mctrl_locked(serial8250_port* up, u32 mctrl) {
  u8 mcr = 0;
  if (mctrl & MODEM_RTS) mcr |= UART_MCR_RTS;
  if (mctrl & MODEM_DTR) mcr |= UART_MCR_DTR;
  if (mctrl & MODEM_OUT1) mcr |= UART_MCR_OUT1;
  if (mctrl & MODEM_OUT2) mcr |= UART_MCR_OUT2;
  if (mctrl & MODEM_LOOP) mcr |= UART_MCR_LOOP;
  serial_out(up, UART_MCR, (mcr & up->mcr_mask) | up->mcr_force | up->mcr);
}

// ---- Interrupt chains --------------------------------------------------------------

irqreturn_t serial8250_interrupt(int irq, void* dev_id) {
  auto* info = static_cast<irq_info*>(dev_id);
  bool handled = false;
  int passes = 0;
  spin_lock(&info->lock);
  list_head* l = info->head;
  list_head* end = nullptr;
  while (l) {
    serial8250_port* up = port_of_link(l);
    if (up->port.handle_irq(&up->port)) {
      handled = true;
      end = nullptr;
    } else if (!end) {
      end = l;
    }
    l = l->next;
    if (l == info->head && passes++ > PASS_LIMIT) {
      if (printk_ratelimit()) printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
      break;
    }
    if (l == end) break;  // a full round without work
  }
  spin_unlock(&info->lock);
  return handled ? IRQ_HANDLED : IRQ_NONE;
}

irq_info* find_irq_info(u32 irq) {
  for (irq_info* i = irq_lists[irq % NR_IRQ_HASH]; i; i = i->next)
    if (i->irq == irq) return i;
  return nullptr;
}

void free_irq_info(irq_info* info) {
  for (irq_info** p = &irq_lists[info->irq % NR_IRQ_HASH]; *p; p = &(*p)->next) {
    if (*p == info) {
      *p = info->next;
      break;
    }
  }
  kfree(info);
}

// Takes the port out of its circle; a line left without ports loses its record.
void serial_do_unlink(irq_info* info, serial8250_port* up) {
  u32 flags = spin_lock_irqsave(&info->lock);
  if (!list_empty(&up->list)) {
    if (info->head == &up->list) info->head = up->list.next;
    list_del(&up->list);
    INIT_LIST_HEAD(&up->list);
  } else {
    BUG_ON(info->head != &up->list);
    info->head = nullptr;
  }
  spin_unlock_irqrestore(&info->lock, flags);
  if (!info->head) free_irq_info(info);
}

int serial_link_irq_chain(serial8250_port* up) {
  mutex_lock(&hash_mutex);
  irq_info* info = find_irq_info(up->port.irq);
  if (!info) {
    info = static_cast<irq_info*>(kzalloc(sizeof(irq_info), GFP_KERNEL));
    if (!info) {
      mutex_unlock(&hash_mutex);
      return -ENOMEM;
    }
    info->irq = up->port.irq;
    spin_lock_init(&info->lock);
    info->next = irq_lists[info->irq % NR_IRQ_HASH];
    irq_lists[info->irq % NR_IRQ_HASH] = info;
  }
  u32 flags = spin_lock_irqsave(&info->lock);
  bool first = !info->head;
  INIT_LIST_HEAD(&up->list);
  if (first)
    info->head = &up->list;
  else
    list_add(&up->list, info->head);
  spin_unlock_irqrestore(&info->lock, flags);
  int ret = 0;
  if (first) {
    u32 irq_flags = up->port.irq_flags | ((up->port.flags & PORTF_SHARE_IRQ) ? IRQF_SHARED : 0);
    ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", info);
    if (ret < 0) serial_do_unlink(info, up);
  }
  mutex_unlock(&hash_mutex);
  return ret;
}

void serial_unlink_irq_chain(serial8250_port* up) {
  mutex_lock(&hash_mutex);
  irq_info* info = find_irq_info(up->port.irq);
  BUG_ON(!info || !info->head);
  if (list_empty(info->head)) free_irq(up->port.irq, info);
  serial_do_unlink(info, up);
  mutex_unlock(&hash_mutex);
}

// ---- Timers ----------------------------------------------------------------------------

// Chips that lose the transmitter interrupt: look for it now and then.
void serial8250_backup_timeout(unsigned long data) {
  auto* up = reinterpret_cast<serial8250_port*>(data);
  u32 flags = spin_lock_irqsave(&up->port.lock);
  u8 ier = 0;
  if (up->port.irq) {
    ier = static_cast<u8>(serial_in(up, UART_IER));
    serial_out(up, UART_IER, 0);
  }
  u32 iir = serial_in(up, UART_IIR);
  u8 lsr = static_cast<u8>(serial_in(up, UART_LSR));
  up->lsr_saved |= lsr & UART_LSR_BRK_ERROR_BITS;
  uart_state* state = up->port.state;
  bool pending = state && (!uart_circ_empty(&state->xmit) || up->port.x_char);
  if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) && pending && (lsr & UART_LSR_THRE)) {
    iir &= ~0x0fu;
    iir |= 0x02;  // as if the transmitter interrupt had been raised
  }
  if (!(iir & UART_IIR_NO_INT)) serial8250_tx_chars(up);
  if (up->port.irq) serial_out(up, UART_IER, ier);
  spin_unlock_irqrestore(&up->port.lock, flags);
  mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port) + BACKUP_SLACK);
}

// ---- Port operations -----------------------------------------------------------------------

u32 serial8250_tx_empty(uart_port* port) {
  serial8250_port* up = up_to_u8250p(port);
  u32 flags = spin_lock_irqsave(&port->lock);
  u8 lsr = static_cast<u8>(serial_in(up, UART_LSR));
  up->lsr_saved |= lsr & UART_LSR_BRK_ERROR_BITS;
  spin_unlock_irqrestore(&port->lock, flags);
  return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? 1 : 0;
}

u32 serial8250_get_mctrl(uart_port* port) {
  u32 status = serial8250_modem_status(up_to_u8250p(port));
  u32 ret = 0;
  if (status & UART_MSR_DCD) ret |= MODEM_CD;
  if (status & UART_MSR_RI) ret |= MODEM_RI;
  if (status & UART_MSR_DSR) ret |= MODEM_DSR;
  if (status & UART_MSR_CTS) ret |= MODEM_CTS;
  return ret;
}

void serial8250_set_mctrl(uart_port* port, u32 mctrl) { serial8250_set_mctrl_locked(up_to_u8250p(port), mctrl); }

void serial8250_stop_tx(uart_port* port) {
  serial8250_port* up = up_to_u8250p(port);
  if (up->ier & UART_IER_THRI) {
    up->ier &= static_cast<u8>(~UART_IER_THRI);
    serial_out(up, UART_IER, up->ier);
  }
  if (port->type == PORT_16C950) {
    up->acr |= UART_ACR_TXDIS;
    serial_icr_write(up, 0, up->acr);
  }
}

void serial8250_start_tx(uart_port* port) {
  serial8250_port* up = up_to_u8250p(port);
  if (!(up->ier & UART_IER_THRI)) {
    up->ier |= UART_IER_THRI;
    serial_out(up, UART_IER, up->ier);
    if (up->quirks & QUIRK_TXEN) {
      u8 lsr = static_cast<u8>(serial_in(up, UART_LSR));
      up->lsr_saved |= lsr & UART_LSR_BRK_ERROR_BITS;
      if (lsr & UART_LSR_TEMT) serial8250_tx_chars(up);
    }
  }
  if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
    up->acr &= static_cast<u8>(~UART_ACR_TXDIS);
    serial_icr_write(up, 0, up->acr);
  }
}

void serial8250_stop_rx(uart_port* port) {
  serial8250_port* up = up_to_u8250p(port);
  up->ier &= static_cast<u8>(~UART_IER_RLSI);
  port->read_status_mask &= ~static_cast<u32>(UART_LSR_DR);
  serial_out(up, UART_IER, up->ier);
}

void serial8250_enable_ms(uart_port* port) {
  serial8250_port* up = up_to_u8250p(port);
  if (up->quirks & QUIRK_NO_MSR) return;
  up->ier |= UART_IER_MSI;
  serial_out(up, UART_IER, up->ier);
}

void serial8250_break_ctl(uart_port* port, int state) {
  serial8250_port* up = up_to_u8250p(port);
  u32 flags = spin_lock_irqsave(&port->lock);
  if (state == -1)
    up->lcr |= UART_LCR_SBC;
  else
    up->lcr &= static_cast<u8>(~UART_LCR_SBC);
  serial_out(up, UART_LCR, up->lcr);
  spin_unlock_irqrestore(&port->lock, flags);
}

// Does a transmitter-empty interrupt come back once it has been seen?
// Some chips raise it only once.
void test_thre_reinterrupt(serial8250_port* up) {
  uart_port* port = &up->port;
  u32 flags = spin_lock_irqsave(&port->lock);
  if (port->irq_flags & IRQF_SHARED) disable_irq_nosync(port->irq);
  wait_for_xmitr(up, UART_LSR_THRE);
  serial_port_out_sync(up, UART_IER, UART_IER_THRI);
  udelay(1);
  u32 iir1 = serial_in(up, UART_IIR);
  serial_out(up, UART_IER, 0);
  serial_port_out_sync(up, UART_IER, UART_IER_THRI);
  udelay(1);
  u32 iir2 = serial_in(up, UART_IIR);
  serial_out(up, UART_IER, 0);
  if (port->irq_flags & IRQF_SHARED) enable_irq(port->irq);
  spin_unlock_irqrestore(&port->lock, flags);
  if ((!(iir1 & UART_IIR_NO_INT) && (iir2 & UART_IIR_NO_INT)) || (port->flags & PORTF_THRE_UNRELIABLE))
    up->quirks |= QUIRK_THRE;
}

void clear_pending_conditions(serial8250_port* up) {
  serial_in(up, UART_LSR);
  serial_in(up, UART_RX);
  serial_in(up, UART_IIR);
  serial_in(up, UART_MSR);
}

int serial8250_startup(uart_port* port) {
  serial8250_port* up = up_to_u8250p(port);
  if (port->type == PORT_8250_CIR) return -ENODEV;
  const serial8250_config& row = serial8250_type_config(port->type);
  if (!port->fifo_size) port->fifo_size = row.fifo_size;
  if (!up->tx_loadsz) up->tx_loadsz = row.tx_loadsz;
  if (!up->capabilities) up->capabilities = static_cast<u16>(row.flags);
  up->mcr = 0;
  if (port->io_type != up->cur_io_type) set_io_from_upio(port);

  if (port->type == PORT_16C950) {
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0x10);
    serial_out(up, UART_IER, 0);
    serial_out(up, UART_LCR, 0);
    serial_icr_write(up, UART_CSR, 0);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0x10);
    serial_out(up, UART_LCR, 0);
  }
  serial8250_clear_fifos(up);
  clear_pending_conditions(up);
  if (!(port->flags & PORTF_ACCEPT_FAILED_LOOPBACK) && serial_in(up, UART_LSR) == 0xff) {
    if (printk_ratelimit()) printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", serial8250_reg.minor - 64 + port->line);
    return -ENODEV;
  }
  if (port->type == PORT_16850) {
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    u32 fctr = serial_in(up, 1);
    serial_out(up, 1, static_cast<int>((fctr & 0x7f) | 0x30));
    serial_out(up, 0, 0x60);
    serial_out(up, 1, static_cast<int>((fctr & 0x7f) | 0xb0));
    serial_out(up, 0, 0x60);
    serial_out(up, UART_LCR, 0);
  }
  if (port->irq) test_thre_reinterrupt(up);
  if (up->quirks & QUIRK_THRE) {
    up->timer.function = serial8250_backup_timeout;
    up->timer.data = reinterpret_cast<unsigned long>(up);
    mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + BACKUP_SLACK);
  }
  if (!port->irq) {
    up->timer.data = reinterpret_cast<unsigned long>(up);
    mod_timer(&up->timer, jiffies + uart_poll_timeout(port));
  } else {
    int ret = serial_link_irq_chain(up);
    if (ret) return ret;
  }

  serial_out(up, UART_LCR, UART_LCR_WLEN8);
  u32 flags = spin_lock_irqsave(&port->lock);
  if (port->flags & PORTF_QUAD_BOARD) {
    if (!port->irq) port->mctrl |= MODEM_OUT1;
  } else if (port->irq) {
    port->mctrl |= MODEM_OUT2;
  }
  serial8250_set_mctrl_locked(up, port->mctrl);
  if (!skip_txen_test && !(port->flags & PORTF_NO_TXEN_TEST)) {
    // A transmitter interrupt that is not raised on enabling: transmit at
    // once in start_tx instead of waiting for it.
    serial_out(up, UART_IER, UART_IER_THRI);
    u8 lsr = static_cast<u8>(serial_in(up, UART_LSR));
    u32 iir = serial_in(up, UART_IIR);
    serial_out(up, UART_IER, 0);
    if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
      up->quirks |= QUIRK_TXEN;
    else
      up->quirks &= static_cast<u16>(~QUIRK_TXEN);
  }
  spin_unlock_irqrestore(&port->lock, flags);

  clear_pending_conditions(up);
  up->lsr_saved = up->msr_saved = 0;
  if (up->dma) {
    if (printk_ratelimit()) printk(KERN_WARNING "ttyS%d - failed to request DMA\n", port->line);
    up->dma = nullptr;
  }
  up->ier = UART_IER_RLSI | UART_IER_RDI;
  serial_out(up, UART_IER, up->ier);
  if (port->flags & PORTF_QUAD_BOARD) __raw_writeb(0x80, mips_io_port_base + ((port->io_port & 0xfe0) | 0x1f));
  return 0;
}

void serial8250_shutdown(uart_port* port) {
  serial8250_port* up = up_to_u8250p(port);
  up->ier = 0;
  serial_out(up, UART_IER, 0);
  u32 flags = spin_lock_irqsave(&port->lock);
  if (port->flags & PORTF_QUAD_BOARD)
    port->mctrl |= MODEM_OUT1;
  else
    port->mctrl &= ~MODEM_OUT2;
  serial8250_set_mctrl_locked(up, port->mctrl);
  spin_unlock_irqrestore(&port->lock, flags);
  serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~static_cast<u32>(UART_LCR_SBC));
  serial8250_clear_fifos(up);
  serial_in(up, UART_RX);
  del_timer_sync(&up->timer);
  up->timer.function = serial8250_timeout;
  if (port->irq) serial_unlink_irq_chain(up);
}

void serial8250_set_termios(uart_port* port, ktermios* termios, ktermios* old) {
  if (port->set_termios)
    port->set_termios(port, termios, old);
  else
    serial8250_do_set_termios(port, termios, old);
}

void serial8250_set_ldisc(uart_port* port, int new_ldisc) {
  constexpr int N_PPS = 18;
  if (new_ldisc == N_PPS) {
    port->flags |= PORTF_PULSE_CD;
    u32 flags = spin_lock_irqsave(&port->lock);
    serial8250_enable_ms(port);
    spin_unlock_irqrestore(&port->lock, flags);
  } else {
    port->flags &= ~PORTF_PULSE_CD;
  }
}

void serial8250_pm(uart_port* port, u32 state, u32 oldstate) {
  if (port->pm)
    port->pm(port, state, oldstate);
  else
    serial8250_do_pm(port, state, oldstate);
}

}  // namespace

void wait_for_xmitr(serial8250_port* up, u8 bits) {
  for (u32 tries = 10000;; --tries) {
    u8 status = static_cast<u8>(serial_in(up, UART_LSR));
    up->lsr_saved |= status & UART_LSR_BRK_ERROR_BITS;
    if ((status & bits) == bits) break;
    if (tries == 0) break;
    udelay(1);
  }
  if (up->port.flags & PORTF_CONS_FLOW) {
    for (u32 tries = 1000000; tries; --tries) {
      u8 msr = static_cast<u8>(serial_in(up, UART_MSR));
      up->msr_saved |= msr & UART_MSR_ANY_DELTA;
      if (msr & UART_MSR_CTS) break;
      udelay(1);
    }
  }
}

u32 uart_poll_timeout(uart_port* port) {
  u32 timeout = port->char_timeout;
  return timeout < 7 ? 1 : timeout / 2 - 2;
}

void serial8250_timeout(unsigned long data) {
  auto* up = reinterpret_cast<serial8250_port*>(data);
  up->port.handle_irq(&up->port);
  mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

int serial8250_handle_irq(uart_port* port, u32 iir) {
  if (iir & UART_IIR_NO_INT) return 0;
  serial8250_port* up = up_to_u8250p(port);
  u32 flags = spin_lock_irqsave(&port->lock);
  u8 status = static_cast<u8>(serial_in(up, UART_LSR));
  if (status & (UART_LSR_DR | UART_LSR_BI)) status = serial8250_rx_chars(up, status);
  serial8250_modem_status(up);
  if (status & UART_LSR_THRE) serial8250_tx_chars(up);
  spin_unlock_irqrestore(&port->lock, flags);
  return 1;
}

u8 serial8250_rx_chars(serial8250_port* up, u8 lsr) {
  uart_port* port = &up->port;
  tty_port* tport = &port->state->port;
  int max_count = 257;
  do {
    u8 ch = (lsr & UART_LSR_DR) ? static_cast<u8>(serial_in(up, UART_RX)) : 0;
    u8 flag = TTY_NORMAL;
    port->icount.rx++;
    lsr |= up->lsr_saved;
    up->lsr_saved = 0;
    if (lsr & UART_LSR_BRK_ERROR_BITS) {
      if (lsr & UART_LSR_BI) {
        lsr &= static_cast<u8>(~(UART_LSR_FE | UART_LSR_PE));
        port->icount.brk++;
        if (port->handle_break) port->handle_break(port);
        if ((port->flags & PORTF_SAK_ON_BREAK) && tport->tty) do_SAK(tport->tty);
      } else if (lsr & UART_LSR_PE) {
        port->icount.parity++;
      } else if (lsr & UART_LSR_FE) {
        port->icount.frame++;
      }
      if (lsr & UART_LSR_OE) port->icount.overrun++;
      lsr &= static_cast<u8>(port->read_status_mask);
      if (lsr & UART_LSR_BI)
        flag = TTY_BREAK;
      else if (lsr & UART_LSR_PE)
        flag = TTY_PARITY;
      else if (lsr & UART_LSR_FE)
        flag = TTY_FRAME;
    }
    uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
    lsr = static_cast<u8>(serial_in(up, UART_LSR));
  } while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && --max_count > 0);
  spin_unlock(&port->lock);
  tty_flip_buffer_push(tport);
  spin_lock(&port->lock);
  return lsr;
}

void serial8250_tx_chars(serial8250_port* up) {
  uart_port* port = &up->port;
  if (port->x_char) {
    serial_out(up, UART_TX, port->x_char);
    port->icount.tx++;
    port->x_char = 0;
    return;
  }
  if (tx_stopped(port)) {
    serial8250_stop_tx(port);
    return;
  }
  uart_circ* xmit = &port->state->xmit;
  if (uart_circ_empty(xmit)) {
    serial8250_stop_tx(port);
    return;
  }
  u32 count = up->tx_loadsz;
  do {
    serial_out(up, UART_TX, xmit->buf[xmit->tail]);
    xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
    port->icount.tx++;
    if (uart_circ_empty(xmit)) break;
    if ((up->capabilities & CAPF_CHECK_EACH_BYTE) &&
        (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
      break;
  } while (--count > 0);
  if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS) uart_write_wakeup(port);
  if (uart_circ_empty(xmit)) serial8250_stop_tx(port);
}

u32 serial8250_modem_status(serial8250_port* up) {
  uart_port* port = &up->port;
  u32 status = serial_in(up, UART_MSR) | up->msr_saved;
  up->msr_saved = 0;
  if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
    if (status & UART_MSR_TERI) port->icount.rng++;
    if (status & UART_MSR_DDSR) port->icount.dsr++;
    if (status & UART_MSR_DDCD) uart_handle_dcd_change(port, status & UART_MSR_DCD);
    if (status & UART_MSR_DCTS) uart_handle_cts_change(port, status & UART_MSR_CTS);
    wake_up_interruptible(&port->state->port.delta_msr_wait);
  }
  return status;
}

void serial8250_do_set_termios(uart_port* port, ktermios* termios, ktermios* old) {
  serial8250_port* up = up_to_u8250p(port);
  u32 cflag = termios->c_cflag;
  u8 cval = static_cast<u8>((cflag & CSIZE) >> 4);  // word length 0 to 3 for 5 to 8 bits
  bool one_byte_trigger = false;
  if (cflag & CSTOPB) cval |= UART_LCR_STOP;
  if (cflag & PARENB) {
    cval |= UART_LCR_PARITY;
    if (up->quirks & QUIRK_PARITY) one_byte_trigger = true;
  }
  if (!(cflag & 0x200)) cval |= UART_LCR_EPAR;  // even unless odd parity
  if (cflag & 0x40000000) cval |= UART_LCR_SPAR;

  u32 baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
  u32 quot = uart_get_divisor(port, baud);
  if ((up->quirks & QUIRK_DIVISOR_LOW) && (quot & 0xff) == 0) ++quot;

  u8 fcr = 0;
  if ((up->capabilities & CAPF_FIFO) && port->fifo_size > 1) {
    fcr = serial8250_type_config(port->type).fcr;
    if (baud < 2400 || one_byte_trigger) fcr &= static_cast<u8>(~UART_FCR_TRIGGER_MASK);
  }
  if ((up->capabilities & CAPF_AUTO_FLOW) && port->fifo_size >= 32) {
    up->mcr &= static_cast<u8>(~0x20);
    if (cflag & 0x80000000u) up->mcr |= 0x20;
  }

  u32 flags = spin_lock_irqsave(&port->lock);
  uart_update_timeout(port, cflag, baud);
  port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
  if (termios->c_iflag & INPCK) port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
  if (termios->c_iflag & (BRKINT | PARMRK)) port->read_status_mask |= UART_LSR_BI;
  port->ignore_status_mask = 0;
  if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
  if (termios->c_iflag & IGNBRK) {
    port->ignore_status_mask |= UART_LSR_BI;
    if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_OE;
  }
  if (!(cflag & CREAD)) port->ignore_status_mask |= UART_LSR_DR;

  up->ier &= static_cast<u8>(~UART_IER_MSI);
  if (!(up->quirks & QUIRK_NO_MSR) &&
      ((port->flags & PORTF_PULSE_CD) || (cflag & 0x80000000u) || !(cflag & CLOCAL)))
    up->ier |= UART_IER_MSI;
  if (up->capabilities & CAPF_UNIT_ENABLE) up->ier |= UART_IER_UUE;
  if (up->capabilities & CAPF_RX_TIMEOUT) up->ier |= UART_IER_SLEEP;
  serial_out(up, UART_IER, up->ier);

  if (up->capabilities & CAPF_EFR) {
    u8 efr = (cflag & 0x80000000u) ? 0x80 : 0;  // automatic CTS
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, (port->flags & PORTF_EFR_AT_9) ? 9 : UART_EFR, efr);
  }
  if (up->capabilities & CAPF_NATSEMI)
    serial_out(up, UART_LCR, 0xe0);  // bank 2 keeps the high-speed setting
  else
    serial_out(up, UART_LCR, cval | UART_LCR_DLAB);
  up->dl_write(up, static_cast<int>(quot));
  if (port->type == PORT_16750) serial_out(up, UART_FCR, fcr);  // its 64-byte mode needs DLAB
  serial_out(up, UART_LCR, cval);
  up->lcr = cval;
  if (port->type != PORT_16750) {
    if (fcr & UART_FCR_ENABLE_FIFO) serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_FCR, fcr);
  }
  serial8250_set_mctrl_locked(up, port->mctrl);
  spin_unlock_irqrestore(&port->lock, flags);
  if (tty_termios_baud_rate(termios)) tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_do_pm(uart_port* port, u32 state, u32) {
  serial8250_port* up = up_to_u8250p(port);
  bool sleep = state != 0;
  if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
    serial_out(up, 0x8b, 0xff);
    return;
  }
  if (!(up->capabilities & CAPF_SLEEP)) return;
  if (up->capabilities & CAPF_EFR) {
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0x10);
    serial_out(up, UART_LCR, 0);
  }
  serial_out(up, UART_IER, sleep ? UART_IER_SLEEP : 0);
  if (up->capabilities & CAPF_EFR) {
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0);
    serial_out(up, UART_LCR, 0);
  }
}

const uart_hw_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
};

}  // namespace zelvo
