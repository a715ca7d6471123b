// libFuzzer harness for ext4 mounting: the suite "fuzz_ext4" mounts each
// input's damaged image read-only and walks it.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-ext4"
#define ZELVO_FUZZ_SUITE "fuzz_ext4"
#include "kernel_fuzz_runner.h"
