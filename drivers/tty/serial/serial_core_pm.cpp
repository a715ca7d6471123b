// Suspend and resume of one serial port on behalf of its UART driver.
#include <zelvo/console.h>
#include <zelvo/device.h>
#include <zelvo/printk.h>
#include <zelvo/serial_core.h>
#include <zelvo/timer.h>

namespace zelvo {

namespace {

// Whether the line keeps running across suspend: only the console does,
// and only while console suspend is off.
bool console_suspends(uart_port* uport) { return console_suspend_enabled || !uart_console(uport); }

bool tport_flag(const tty_port* p, int bit) { return (p->flags >> bit) & 1; }

// The device model keeps no wake-up settings yet, so no serial line is a
// wake-up source: suspend always takes the powering-down path.
bool port_may_wakeup(uart_port*) { return false; }

}  // namespace

int uart_suspend_port(uart_driver* drv, uart_port* uport) {
  uart_state* state = drv->state + uport->line;
  tty_port* port = &state->port;
  mutex_lock(&port->mutex_);
  if (port_may_wakeup(uport)) {
    mutex_unlock(&port->mutex_);
    return 0;
  }
  bool suspend = console_suspends(uport);
  if (suspend) uport->suspended = 1;
  if (tport_flag(port, ASYNCB_INITIALIZED)) {
    if (suspend) {
      port->flags |= 1u << TTYPORT_SUSPENDED;
      port->flags &= ~(1u << ASYNCB_INITIALIZED);
      u32 flags = spin_lock_irqsave(&uport->lock);
      uport->ops->stop_tx(uport);
      uport->ops->set_mctrl(uport, 0);
      uport->ops->stop_rx(uport);
      spin_unlock_irqrestore(&uport->lock, flags);
    }
    int tries = 3;
    bool busy = !uport->ops->tx_empty(uport);
    while (busy && tries--) {
      msleep(10);
      busy = !uport->ops->tx_empty(uport);
    }
    if (busy)
      printk(KERN_ERR "%s%s%s%d: Unable to drain transmitter\n", uport->dev ? dev_name(uport->dev) : "",
             uport->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + static_cast<int>(uport->line));
    if (suspend) uport->ops->shutdown(uport);
  }
  if (console_suspend_enabled && uart_console(uport)) console_stop(uport->cons);
  if (suspend) uart_change_pm(state, UART_PM_OFF);
  mutex_unlock(&port->mutex_);
  return 0;
}

int uart_resume_port(uart_driver* drv, uart_port* uport) {
  uart_state* state = drv->state + uport->line;
  tty_port* port = &state->port;
  mutex_lock(&port->mutex_);
  if (!uport->suspended && port_may_wakeup(uport)) {
    mutex_unlock(&port->mutex_);
    return 0;
  }
  uport->suspended = 0;
  if (uart_console(uport)) {
    ktermios termios{};
    if (port->tty && uport->cons->cflag == 0) termios = port->tty->termios;
    termios.c_cflag = uport->cons->cflag ? uport->cons->cflag : termios.c_cflag;
    if (console_suspend_enabled) uart_change_pm(state, UART_PM_ON);
    uport->ops->set_termios(uport, &termios, nullptr);
    if (console_suspend_enabled) console_start(uport->cons);
  }
  if (tport_flag(port, TTYPORT_SUSPENDED)) {
    uart_change_pm(state, UART_PM_ON);
    u32 flags = spin_lock_irqsave(&uport->lock);
    uport->ops->set_mctrl(uport, 0);
    spin_unlock_irqrestore(&uport->lock, flags);
    if (console_suspends(uport)) {
      tty_struct* tty = port->tty;
      if (uport->ops->startup(uport) == 0) {
        if (tty) uart_core_change_speed(tty, state, nullptr);
        flags = spin_lock_irqsave(&uport->lock);
        uport->ops->set_mctrl(uport, uport->mctrl);
        uport->ops->start_tx(uport);
        spin_unlock_irqrestore(&uport->lock, flags);
        port->flags |= 1u << ASYNCB_INITIALIZED;
      } else {
        uart_core_shutdown(tty, state);
      }
    }
    port->flags &= ~(1u << TTYPORT_SUSPENDED);
  }
  mutex_unlock(&port->mutex_);
  return 0;
}

}  // namespace zelvo
