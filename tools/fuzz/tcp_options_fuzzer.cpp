// libFuzzer harness for the TCP option parser; the suite
// "fuzz_tcp_options" parses each input.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-tcp-options"
#define ZELVO_FUZZ_SUITE "fuzz_tcp_options"
#include "kernel_fuzz_runner.h"
