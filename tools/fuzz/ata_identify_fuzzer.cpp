// libFuzzer harness for IDENTIFY data and the SCSI-to-ATA translation: the
// suite "fuzz_ata_identify" probes a drive answering each input.
#define ZELVO_FUZZ_PROGRAM "zelvo-fuzz-ata-identify"
#define ZELVO_FUZZ_SUITE "fuzz_ata_identify"
#include "kernel_fuzz_runner.h"
