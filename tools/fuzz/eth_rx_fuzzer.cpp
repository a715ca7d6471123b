// libFuzzer harness for Ethernet receive through the EMAC: the engine's
// descriptor statuses and length fields as the driver reads them, then ARP
// and IPv4 on the frames it passes up; the suite "fuzz_eth_rx" feeds each
// input to the board's MAC 0 model with the driver bound to it.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-eth-rx"
#define ZELVO_FUZZ_SUITE "fuzz_eth_rx"
#include "kernel_fuzz_runner.h"
