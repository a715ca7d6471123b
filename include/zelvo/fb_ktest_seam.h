// Test-only seam to the board's PCI display and serial-card models
// (sim/devices/pci_display*, pci_serial*): kernel tests look at what the
// display shows and talk to the far end of a serial card. The kernel proper
// never includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A register of the display in slot (function 0), or all ones when there is
// none there.
uint32_t zs_ktest_pci_display_reg(int slot, uint32_t offset);
// Its palette entry 0x00RRGGBB at index.
uint32_t zs_ktest_pci_display_palette(int slot, int index);
// Bytes for the receiver of the serial card in slot; 0, or -1 without one.
int zs_ktest_pci_serial_feed(int slot, const char* bytes, uint32_t len);
// Makes the far end of the card answer each byte with it in upper case (1)
// or stay silent (0); 0, or -1 without a card.
int zs_ktest_pci_serial_echo(int slot, int on);
// What the card transmitted since the last call, up to size bytes; the
// count, or -1 without a card.
int zs_ktest_pci_serial_take(int slot, char* buf, uint32_t size);

#ifdef __cplusplus
}
#endif
