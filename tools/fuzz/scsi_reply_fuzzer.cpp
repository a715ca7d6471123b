// libFuzzer harness for the answers of SCSI targets: the suite
// "fuzz_scsi_reply" scans a target that answers with each input.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-scsi-reply"
#define ZELVO_FUZZ_SUITE "fuzz_scsi_reply"
#include "kernel_fuzz_runner.h"
