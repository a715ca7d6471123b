// libFuzzer harness for TCP input; the suite "fuzz_tcp_segments" sends
// each input as a segment to a listener and to an open connection.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-tcp-segments"
#define ZELVO_FUZZ_SUITE "fuzz_tcp_segments"
#include "kernel_fuzz_runner.h"
