// libFuzzer harness for sense data from devices: the suite
// "fuzz_scsi_sense" parses and classifies each input.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-scsi-sense"
#define ZELVO_FUZZ_SUITE "fuzz_scsi_sense"
#include "../fuzz/kernel_fuzz_runner.h"
