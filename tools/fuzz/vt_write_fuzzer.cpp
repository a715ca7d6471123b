// libFuzzer harness for the console terminal emulator; the suite
// "fuzz_vt_write" writes each input to a virtual console.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-vt-write"
#define ZELVO_FUZZ_SUITE "fuzz_vt_write"
#include "kernel_fuzz_runner.h"
