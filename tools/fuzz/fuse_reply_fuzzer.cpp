// libFuzzer harness for FUSE replies: the suite "fuzz_fuse" checks each
// input as a daemon's reply and parses the directory entries it carries.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-fuse"
#define ZELVO_FUZZ_SUITE "fuzz_fuse"
#include "kernel_fuzz_runner.h"
