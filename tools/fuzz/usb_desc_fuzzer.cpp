// libFuzzer harness for USB configuration descriptor sets: the suite
// "fuzz_usb_config" parses each input as a device's configuration.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-usb-config"
#define ZELVO_FUZZ_SUITE "fuzz_usb_config"
#include "kernel_fuzz_runner.h"
