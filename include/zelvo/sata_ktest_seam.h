// Test-only seam to the board's SATA controller model
// (sim/devices/sata_*): kernel tests plug and unplug drives, inject faults
// and look at what reached a drive's medium. The kernel proper never
// includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Plugs a drive built from blank-separated key=value words (the board
// file's [sata] keys; port picks the port) in, replacing one there. 0, or
// -1 when a word is malformed, the drive does not hold together or its
// image cannot be opened.
int zs_ktest_sata_plug(const char* words);
void zs_ktest_sata_unplug(int port);
// Changes faults of the drive on a port with [sata] words (hold,
// unc_lba, bmdma_error, fails_3g, reset_busy, scontrol_stuck, diag,
// ncq_hold, ncq_error_lba); -1 when the port is empty. Queued commands the drive held run once
// ncq_hold is 0.
int zs_ktest_sata_fault(int port, const char* words);
// The drive loses power: what its write cache held is gone.
void zs_ktest_sata_power_cut(int port);
// Reads one 512-byte sector of the medium itself (not the cache); -1 when
// the port is empty. lba counts 512-byte units on every drive, also on one
// of 4096-byte logical sectors.
int zs_ktest_sata_read_medium(int port, uint64_t lba, void* buf);
int zs_ktest_sata_write_medium(int port, uint64_t lba, const void* buf);
// Counters of the drive: commands, flushes, FUA writes, the last command
// byte, sectors waiting in the write cache, and its transfer mode.
struct zs_sata_counts {
  uint32_t commands, flushes, fua_writes, last_command, cached, xfer_mode, multiple;
  uint32_t dma_transfers, pio_transfers;  // reads and writes started, by kind
  uint32_t unloads;                       // head unloads
};
int zs_ktest_sata_counts(int port, struct zs_sata_counts* out);
// The PHY access engine never reports idle while set.
void zs_ktest_sata_dead_phy(int dead);
uint32_t zs_ktest_sata_sstatus(int port);
// The drive answers IDENTIFY with these 512 bytes from now on (null: with
// its own data again); -1 when the port is empty.
int zs_ktest_sata_identify(int port, const void* data);

// Drives behind a port multiplier (plugged with pmp_port=k): pull one
// from its fan-out port, and read or write its medium; -1 when no drive
// is there.
void zs_ktest_sata_pmp_unplug(int port, int pmp_port);
int zs_ktest_sata_pmp_read_medium(int port, int pmp_port, uint64_t lba, void* buf);
int zs_ktest_sata_pmp_write_medium(int port, int pmp_port, uint64_t lba, const void* buf);
// Whether device-initiated power management is on in a drive (-1: no drive).
int zs_ktest_sata_dipm(int port, int pmp_port);
// The multiplier refuses access to a fan-out port's link registers while
// unreachable is set; -1 when the port has no multiplier.
int zs_ktest_sata_pmp_unreachable(int port, int pmp_port, int unreachable);

// Drives on the channels of the PCI IDE function at slot (function 0, put
// there with model=ide): plug one by the words above (port= names the
// channel), and read or write a sector of its medium; -1 when there is no
// such function or drive.
int zs_ktest_pci_ide_plug(int slot, const char* words);
int zs_ktest_pci_ide_read_medium(int slot, int channel, uint64_t lba, void* buf);
int zs_ktest_pci_ide_write_medium(int slot, int channel, uint64_t lba, const void* buf);

#ifdef __cplusplus
}
#endif
