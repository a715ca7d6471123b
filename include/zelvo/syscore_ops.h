// Callbacks of core system code run with one CPU and interrupts off when
// the system goes down.
#pragma once

#include <zelvo/list.h>

namespace zelvo {

// Suspend and resume are never called: the system has no sleep states.
struct syscore_ops {
  list_head node;
  int (*suspend)();
  void (*resume)();
  void (*shutdown)();
};

void register_syscore_ops(syscore_ops* ops);
void unregister_syscore_ops(syscore_ops* ops);
// Calls every registered shutdown callback, last registered first.
void syscore_shutdown();

// Calls the shutdown method of every device, last added first.
void device_shutdown();

}  // namespace zelvo
