// Test-only seam to the board's USB models (sim/devices/ehci*, usb_*):
// kernel tests plug and unplug devices on the root ports, make them
// misbehave and look at what reached them. The kernel proper never includes
// it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Plugs a mass-storage stick built from blank-separated key=value words
// (image, size, speed = high|full, vendor, product, luns) into the root port
// of EHCI controller 0 or 1, replacing what was there. 0, or -1 when a word
// is malformed or the image cannot be opened.
int zs_ktest_usb_stick(int controller, const char* words);
// Plugs a four-port hub into the root port of EHCI controller 0 or 1,
// replacing what was there; then plugs a stick (words as above) into its
// downstream port 1..4, or unplugs what is there. 0 or -1.
int zs_ktest_usb_hub(int controller);
int zs_ktest_usb_hub_stick(int controller, int port, const char* words);
void zs_ktest_usb_hub_unplug(int controller, int port);
// Unplugs the device on the controller's root port (nothing when empty).
void zs_ktest_usb_unplug(int controller);
// Makes the stick misbehave: "none", "stall", "phase", "signature", "tag",
// "residue", "zlp", "silent" (no answer), "busy" (NAK for ever). -1 for an unknown mode or no stick.
int zs_ktest_usb_fault(int controller, const char* mode);
// Drives the root port's over-current input.
void zs_ktest_usb_over_current(int controller, int on);
// The SYNCHRONIZE CACHE commands and class resets the stick has seen, the
// address it answers on; -1 without a stick.
int zs_ktest_usb_syncs(int controller);
int zs_ktest_usb_class_resets(int controller);
int zs_ktest_usb_address(int controller);
// Copies len bytes of the stick's image at offset into buf; 0 or -1.
int zs_ktest_usb_image(int controller, uint64_t offset, void* buf, uint32_t len);
// Writes len bytes from buf into the stick's image at offset; 0 or -1.
int zs_ktest_usb_write_image(int controller, uint64_t offset, const void* buf, uint32_t len);

// The OHCI companion of controller 0 or 1: firmware keeps interrupt
// routing until asked (firmware_owned), or never lets go (refuses); its
// frame registers read 0 after a reset (broken_frames).
void zs_ktest_usb_ohci_quirks(int controller, int firmware_owned, int refuses, int broken_frames);

#ifdef __cplusplus
}
#endif
