// What an interrupt handler answers.
#pragma once

namespace zelvo {

// The results of the handlers of one line are OR-ed together.
enum irqreturn_t : int {
  IRQ_NONE = 0,         // the interrupt was not from this device
  IRQ_HANDLED = 1,      // it was, and it has been served
  IRQ_WAKE_THREAD = 2,  // wake the handler's thread function
};

// A primary handler or a thread function.
using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

}  // namespace zelvo
