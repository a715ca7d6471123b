// libFuzzer harness for mode parameter data from devices: the suite
// "fuzz_scsi_mode" has a disk revalidated against each input.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-scsi-mode"
#define ZELVO_FUZZ_SUITE "fuzz_scsi_mode"
#include "../fuzz/kernel_fuzz_runner.h"
