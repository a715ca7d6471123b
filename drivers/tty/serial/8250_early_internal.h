// The early serial console's device record, shared with its tests: it is
// configured by the first successful set-up of a boot, so a test that needs
// a first set-up clears it.
#pragma once

#include <zelvo/serial_core.h>

namespace zelvo {

struct early_serial8250_device {
  uart_port port;
  char options[16];
  u32 baud;
};
extern early_serial8250_device early_device;

}  // namespace zelvo
