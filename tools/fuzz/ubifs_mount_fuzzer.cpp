// libFuzzer harness for the UBIFS mount path: the suite "fuzz_ubifs" mounts
// each input and walks it.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-ubifs"
#define ZELVO_FUZZ_SUITE "fuzz_ubifs"
#include "kernel_fuzz_runner.h"
