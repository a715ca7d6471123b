// libFuzzer harness for routing and generic netlink request parsing: the
// suite "fuzz_rtnl" sends each input as a netlink packet.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-rtnl"
#define ZELVO_FUZZ_SUITE "fuzz_rtnl"
#include "kernel_fuzz_runner.h"
