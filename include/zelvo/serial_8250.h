// The 8250 serial driver's services to the rest of the kernel.
#pragma once

namespace zelvo {

// Registers a polled boot console on the UART that the option text names:
// "uart" or "uart8250", then "mmio", "mmio32" or "io", the address and the
// line settings (for example "uart,mmio32,0x10400b00,115200n8"). Returns 0,
// or -22 when the text is not understood.
int setup_early_serial8250_console(const char* options);

}  // namespace zelvo
