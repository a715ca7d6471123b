// libFuzzer harness for packet socket rings: the suite "fuzz_ring" sets up
// each input's ring and feeds it frames.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-ring"
#define ZELVO_FUZZ_SUITE "fuzz_ring"
#include "kernel_fuzz_runner.h"
