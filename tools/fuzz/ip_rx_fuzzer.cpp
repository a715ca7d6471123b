// libFuzzer harness for IPv4 receive: headers, fragment reassembly, ICMP,
// UDP and raw delivery; the suite "fuzz_ip_rx" receives each input on lo.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-ip-rx"
#define ZELVO_FUZZ_SUITE "fuzz_ip_rx"
#include "kernel_fuzz_runner.h"
