// libFuzzer harness for IPv4 options given by users; the suite
// "fuzz_ip_options" checks and uses each input.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-ip-options"
#define ZELVO_FUZZ_SUITE "fuzz_ip_options"
#include "kernel_fuzz_runner.h"
