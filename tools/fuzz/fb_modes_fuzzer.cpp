// libFuzzer harness for the framebuffer's parsers of user input: mode
// strings, CVT requests and "modes" records; the suite "fuzz_fb_modes"
// takes each input.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-fb-modes"
#define ZELVO_FUZZ_SUITE "fuzz_fb_modes"
#include "kernel_fuzz_runner.h"
