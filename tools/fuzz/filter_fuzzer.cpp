// libFuzzer harness for the socket filter checker and interpreter: the
// suite "fuzz_filter" checks each input's program and runs it on its packet.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-filter"
#define ZELVO_FUZZ_SUITE "fuzz_filter"
#include "kernel_fuzz_runner.h"
