// libFuzzer harness for FAT mounting: the suite "fuzz_fat" mounts each
// input's damaged image as vfat, lists and reads it, and writes a little.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-fat"
#define ZELVO_FUZZ_SUITE "fuzz_fat"
#include "kernel_fuzz_runner.h"
