// Terminal ports: the state of a line that outlives the terminals opened
// on it, and the common open and close protocol of serial-style lines
// (count opens, start the hardware once, wait for carrier, drain on the
// last close, drop DTR/RTS under HUPCL, react to hangup).
#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>

#include "tty_internal.h"

namespace zelvo {

void tty_port_init(tty_port* port) {
  memset(port, 0, sizeof(*port));
  tty_buffer_init(port);
  init_waitqueue_head(&port->open_wait);
  init_waitqueue_head(&port->close_wait);
  init_waitqueue_head(&port->delta_msr_wait);
  mutex_init(&port->mutex_);
  mutex_init(&port->buf_mutex);
  spin_lock_init(&port->lock);
  port->close_delay = 500;
  port->closing_wait = 30000;
  kref_init(&port->kref_);
}

void tty_port_link_device(tty_port* port, tty_driver* driver, u32 index) {
  if (WARN_ON(index >= driver->num)) return;
  driver->ports[index] = port;
}

device* tty_port_register_device(tty_port* port, tty_driver* driver, u32 index, device* parent) {
  tty_port_link_device(port, driver, index);
  return tty_register_device(driver, index, parent);
}

device* tty_port_register_device_attr(tty_port* port, tty_driver* driver, u32 index, device* parent, void* drvdata,
                                      const attribute_group** groups) {
  tty_port_link_device(port, driver, index);
  return tty_register_device_attr(driver, index, parent, drvdata, groups);
}

int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty) {
  tty->port = port;
  return tty_standard_install(driver, tty);
}

int tty_port_alloc_xmit_buf(tty_port* port) {
  mutex_lock(&port->buf_mutex);
  if (!port->xmit_buf) port->xmit_buf = reinterpret_cast<u8*>(get_zeroed_page(GFP_KERNEL));
  mutex_unlock(&port->buf_mutex);
  return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port* port) {
  mutex_lock(&port->buf_mutex);
  if (port->xmit_buf) {
    free_page(reinterpret_cast<uintptr_t>(port->xmit_buf));
    port->xmit_buf = nullptr;
  }
  mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(tty_port* port) { tty_buffer_free_all(port); }

namespace {
void tty_port_destructor(kref* k) {
  tty_port* port = container_of(k, tty_port, kref_);
  if (port->xmit_buf) free_page(reinterpret_cast<uintptr_t>(port->xmit_buf));
  tty_port_destroy(port);
  if (port->ops && port->ops->destruct)
    port->ops->destruct(port);
  else
    kfree(port);
}
}  // namespace

void tty_port_put(tty_port* port) {
  if (port) kref_put(&port->kref_, tty_port_destructor);
}

tty_struct* tty_port_tty_get(tty_port* port) {
  u32 flags = spin_lock_irqsave(&port->lock);
  tty_struct* tty = tty_kref_get(port->tty);
  spin_unlock_irqrestore(&port->lock, flags);
  return tty;
}

void tty_port_tty_set(tty_port* port, tty_struct* tty) {
  u32 flags = spin_lock_irqsave(&port->lock);
  tty_struct* old = port->tty;
  port->tty = tty_kref_get(tty);
  spin_unlock_irqrestore(&port->lock, flags);
  tty_kref_put(old);
}

namespace {
void tty_port_shutdown(tty_port* port) {
  mutex_lock(&port->mutex_);
  if (port->ops && port->ops->shutdown && !port->console && test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags))
    port->ops->shutdown(port);
  mutex_unlock(&port->mutex_);
}
}  // namespace

void tty_port_hangup(tty_port* port) {
  u32 flags = spin_lock_irqsave(&port->lock);
  port->count = 0;
  clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
  tty_struct* tty = port->tty;
  if (tty) set_bit(TTY_IO_ERROR, &tty->flags);
  port->tty = nullptr;
  spin_unlock_irqrestore(&port->lock, flags);
  tty_kref_put(tty);
  wake_up_interruptible(&port->open_wait);
  wake_up_interruptible(&port->delta_msr_wait);
  tty_port_shutdown(port);
}

int tty_port_carrier_raised(tty_port* port) {
  if (!port->ops || !port->ops->carrier_raised) return 1;
  return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port* port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(tty_port* port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 0);
}

int tty_port_block_til_ready(tty_port* port, tty_struct* tty, file* filp) {
  if (tty_hung_up_p(filp) || test_bit(ASYNCB_CLOSING, &port->flags)) {
    tty_unlock(tty);
    wait_event_interruptible(&port->close_wait, [&] { return !test_bit(ASYNCB_CLOSING, &port->flags); });
    tty_lock(tty);
    return test_bit(ASYNCB_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS;
  }
  if (tty_flag(tty, TTY_IO_ERROR)) {
    set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    return 0;
  }
  if (filp->f_flags & O_NONBLOCK) {
    if (tty->termios.c_cflag & CBAUD) tty_port_raise_dtr_rts(port);
    set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    return 0;
  }
  bool do_clocal = C_FLAG(tty, CLOCAL);
  int retval = 0;
  u32 flags = spin_lock_irqsave(&port->lock);
  if (!tty_hung_up_p(filp)) port->count--;
  port->blocked_open++;
  spin_unlock_irqrestore(&port->lock, flags);
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  for (;;) {
    if (tty->termios.c_cflag & CBAUD) tty_port_raise_dtr_rts(port);
    prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
    if (tty_hung_up_p(filp) || !test_bit(ASYNCB_INITIALIZED, &port->flags)) {
      retval = test_bit(ASYNCB_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS;
      break;
    }
    if (!test_bit(ASYNCB_CLOSING, &port->flags) && (do_clocal || tty_port_carrier_raised(port))) break;
    if (signal_pending(get_current())) {
      retval = -ERESTARTSYS;
      break;
    }
    tty_unlock(tty);
    schedule();
    tty_lock(tty);
  }
  finish_wait(&port->open_wait, &wait);
  flags = spin_lock_irqsave(&port->lock);
  if (!tty_hung_up_p(filp)) port->count++;
  port->blocked_open--;
  if (retval == 0) set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
  spin_unlock_irqrestore(&port->lock, flags);
  return retval;
}

int tty_port_open(tty_port* port, tty_struct* tty, file* filp) {
  u32 flags = spin_lock_irqsave(&port->lock);
  if (!tty_hung_up_p(filp)) ++port->count;
  spin_unlock_irqrestore(&port->lock, flags);
  tty_port_tty_set(port, tty);
  mutex_lock(&port->mutex_);
  if (!test_bit(ASYNCB_INITIALIZED, &port->flags)) {
    clear_bit(TTY_IO_ERROR, &tty->flags);
    if (port->ops && port->ops->activate) {
      int retval = port->ops->activate(port, tty);
      if (retval) {
        mutex_unlock(&port->mutex_);
        return retval;
      }
    }
    set_bit(ASYNCB_INITIALIZED, &port->flags);
  }
  mutex_unlock(&port->mutex_);
  return tty_port_block_til_ready(port, tty, filp);
}

int tty_port_close_start(tty_port* port, tty_struct* tty, file* filp) {
  u32 flags = spin_lock_irqsave(&port->lock);
  if (tty_hung_up_p(filp)) {
    spin_unlock_irqrestore(&port->lock, flags);
    return 0;
  }
  if (tty->count == 1 && port->count != 1) {
    printk(KERN_WARNING "tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
    port->count = 1;
  }
  if (--port->count < 0) {
    printk(KERN_WARNING "tty_port_close_start: count = %d\n", port->count);
    port->count = 0;
  }
  if (port->count) {
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->ops && port->ops->drop) port->ops->drop(port);
    return 0;
  }
  set_bit(ASYNCB_CLOSING, &port->flags);
  tty->closing = 1;
  spin_unlock_irqrestore(&port->lock, flags);
  if (tty->flow_stopped) tty_driver_flush_buffer(tty);
  if (test_bit(ASYNCB_INITIALIZED, &port->flags) && port->closing_wait != 65535) {
    tty_unlock(tty);
    tty_wait_until_sent(tty, static_cast<s32>(port->closing_wait));
    tty_lock(tty);
  }
  if (port->drain_delay) {
    u32 bps = tty_get_baud_rate(tty);
    s32 timeout;
    if (bps > 1200) {
      timeout = static_cast<s32>(10000u * static_cast<u32>(port->drain_delay) / bps);
      if (timeout < 100) timeout = 100;
    } else {
      timeout = 2000;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
  }
  tty_ldisc_flush(tty);
  if (C_FLAG(tty, HUPCL)) tty_port_lower_dtr_rts(port);
  return 1;
}

void tty_port_close_end(tty_port* port, tty_struct* tty) {
  u32 flags = spin_lock_irqsave(&port->lock);
  tty->closing = 0;
  if (port->blocked_open) {
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->close_delay) {
      set_current_state(TASK_INTERRUPTIBLE);
      schedule_timeout(static_cast<s32>(msecs_to_jiffies(jiffies_to_msecs(port->close_delay))));
      __set_current_state(TASK_RUNNING);
    }
    flags = spin_lock_irqsave(&port->lock);
    wake_up_interruptible(&port->open_wait);
  }
  port->flags &= ~((1u << ASYNCB_NORMAL_ACTIVE) | (1u << ASYNCB_CLOSING));
  wake_up_interruptible(&port->close_wait);
  spin_unlock_irqrestore(&port->lock, flags);
}

void tty_port_close(tty_port* port, tty_struct* tty, file* filp) {
  if (tty_port_close_start(port, tty, filp) == 0) return;
  tty_port_shutdown(port);
  set_bit(TTY_IO_ERROR, &tty->flags);
  tty_port_close_end(port, tty);
  tty_port_tty_set(port, nullptr);
}

}  // namespace zelvo
