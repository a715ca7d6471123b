// libFuzzer harness for IPv4's routing-netlink requests (addresses, routes,
// route queries); the suite "fuzz_inet_rtnl" sends each input as a packet.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-inet-rtnl"
#define ZELVO_FUZZ_SUITE "fuzz_inet_rtnl"
#include "kernel_fuzz_runner.h"
