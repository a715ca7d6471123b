// libFuzzer harness for the partition-table scan: the suite
// "fuzz_partitions" scans each input as the start of a disk.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-partitions"
#define ZELVO_FUZZ_SUITE "fuzz_partitions"
#include "../fuzz/kernel_fuzz_runner.h"
