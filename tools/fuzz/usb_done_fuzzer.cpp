// libFuzzer harness for the OHCI driver's done queue: the suite
// "fuzz_usb_done" reads a stick while the controller model damages the
// done queue by each input.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-usb-done"
#define ZELVO_FUZZ_SUITE "fuzz_usb_done"
#include "kernel_fuzz_runner.h"
