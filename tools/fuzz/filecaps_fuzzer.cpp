// libFuzzer harness for the file capability attribute; the suite
// "fuzz_filecaps" reads each input as the attribute's value.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-filecaps"
#define ZELVO_FUZZ_SUITE "fuzz_filecaps"
#include "kernel_fuzz_runner.h"
