// libFuzzer harness for the IPv6 extension-header walks; the suite
// "fuzz_ipv6_exthdrs" walks each input.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-ipv6-exthdrs"
#define ZELVO_FUZZ_SUITE "fuzz_ipv6_exthdrs"
#include "kernel_fuzz_runner.h"
