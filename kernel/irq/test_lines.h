// For kernel tests: the interrupt core brought up once, and a controller
// that records what the flow handlers ask of it, on numbers without a
// hardware source.
#pragma once

#include <asm/irq.h>
#include <asm/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>

namespace zelvo::irq_test {

inline void init_once() {
  static bool done;
  if (done) return;
  done = true;
  early_irq_init();
  softirq_init();
}

// The core and the board's controllers, as start-up leaves them, once.
inline void init_arch_once() {
  static bool done;
  init_once();
  if (done) return;
  done = true;
  init_IRQ();
}

struct chip_log {
  int mask, unmask, ack, eoi, retrigger;
};
inline chip_log log;

inline void log_mask(irq_data*) { ++log.mask; }
inline void log_unmask(irq_data*) { ++log.unmask; }
inline void log_ack(irq_data*) { ++log.ack; }
inline void log_eoi(irq_data*) { ++log.eoi; }
inline int log_retrigger(irq_data*) { return ++log.retrigger; }

inline irq_chip plain_chip = {.name = "test", .irq_ack = log_ack, .irq_mask = log_mask, .irq_unmask = log_unmask,
                              .irq_eoi = log_eoi};
inline irq_chip retrigger_chip = {.name = "test-rt", .irq_ack = log_ack, .irq_mask = log_mask,
                                  .irq_unmask = log_unmask, .irq_eoi = log_eoi, .irq_retrigger = log_retrigger};

// A fresh line n (105..127) with chip and flow, and a clean log.
inline void fresh_line(unsigned int n, irq_chip* chip, irq_flow_handler_t flow) {
  init_once();
  irq_free_desc(n);
  irq_set_chip_and_handler(n, chip, flow);
  log = {};
}

// The line's interrupt, as the dispatcher runs it: interrupts off.
inline void fire(unsigned int n) {
  u32 flags = arch_local_irq_save();
  generic_handle_irq(n);
  arch_local_irq_restore(flags);
}

}  // namespace zelvo::irq_test
