// libFuzzer harness for control messages of Unix sockets: the suite
// "fuzz_cmsg" sends each input as the control data of a message.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-cmsg"
#define ZELVO_FUZZ_SUITE "fuzz_cmsg"
#include "kernel_fuzz_runner.h"
