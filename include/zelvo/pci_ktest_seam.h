// Test-only seam to the board's PCI 2.3 bus model (sim/devices/pci_*):
// kernel tests put functions into slots and look at their state. The kernel
// proper never includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Puts a function built from blank-separated key=value words (the board
// file's [pci] keys, slot included) on the bus, replacing one at the same
// address. 0, or -1 when a word is malformed or the function does not hold
// together.
int zs_ktest_pci_function(const char* words);
// Takes every function the tests put on the bus off it again.
void zs_ktest_pci_clear(void);
// The function's power state (0-3) and the resets it went through, or -1
// when the address is empty.
int zs_ktest_pci_power_state(int slot, int function);
int zs_ktest_pci_resets(int slot, int function);

// Raises (asserted 1) or releases a function's interrupt pin: the SoC line
// it reaches by the board's wiring (0: none), or -1 when the address is
// empty. The wiring of the DOCSIS boards or of the others can be chosen.
int zs_ktest_pci_intx(int slot, int function, int asserted);
void zs_ktest_pci_docsis_wiring(int docsis);

// A 32-bit register in BAR 0 of the USB host controller model at slot
// (function 0), as the controller holds it; all ones when there is none.
uint32_t zs_ktest_pci_usb_reg(int slot, uint32_t offset);
// A register of the AMD chipset model at slot (function 0), behind its
// window or index/data pair; all ones when there is none.
uint32_t zs_ktest_pci_amd_reg(int slot, uint32_t index);

// Writes text to the host file that the environment variable
// ZELVO_PCI_DUMP names (nothing when it is unset): how the lspci check gets
// the configuration dump a program made.
void zs_ktest_pci_save(const char* text);

#ifdef __cplusplus
}
#endif
