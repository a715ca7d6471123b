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
// The same hub with port indicator lights. 0 or -1.
int zs_ktest_usb_hub_with_indicators(int controller);
// The hub with or without indicator lights, self- or bus-powered. 0 or -1.
int zs_ktest_usb_hub_built(int controller, int indicators, int bus_powered);
// The plain hub with another vendor id in its device descriptor. 0 or -1.
int zs_ktest_usb_hub_from_vendor(int controller, uint16_t vendor);
// A second hub (no indicators; self- or bus-powered) on downstream port
// 1..4 of the hub there, replacing what was on it. 0 or -1.
int zs_ktest_usb_hub_behind_hub(int controller, int port, int bus_powered);
// Whether the hub's downstream port 1..4 has power: 1 or 0; -1 without a
// hub or for another port.
int zs_ktest_usb_hub_port_powered(int controller, int port);
// The INDICATOR requests the hub has taken, in order: copies the first max
// of them as pairs of bytes (port, selector 0 automatic, 1 amber, 2 green,
// 3 off) and returns how many there were; -1 without a hub.
int zs_ktest_usb_hub_indicators(int controller, uint8_t* records, int max);
void zs_ktest_usb_hub_unplug(int controller, int port);
// The CLEAR_TT_BUFFER requests the hub there has accepted, and the last
// one's endpoint word; -1 without a hub.
int zs_ktest_usb_hub_tt_clears(int controller, uint16_t* last_devinfo);
// Drives the hub's own inputs: its local power supply (on = lost) or its
// over-current input (on = over-current, every port loses power while it
// lasts). -1 without a hub.
int zs_ktest_usb_hub_local_power_lost(int controller, int on);
int zs_ktest_usb_hub_over_current(int controller, int on);
// Drives the over-current input of the hub's downstream port 1..4.
int zs_ktest_usb_hub_port_over_current(int controller, int port, int on);
// Where the calls below take a controller for a stick (faults, counters,
// address, image), a stick behind the hub is named by
// ZS_USB_BEHIND_HUB(controller, hub port).
#define ZS_USB_BEHIND_HUB(controller, port) ((controller) + 2 * (port))
// Plugs the loopback test device (bulk, interrupt and isochronous
// endpoints), high or full speed, at a seam place: the root port of
// controller 0 or 1, or behind the hub there (ZS_USB_BEHIND_HUB). 0 or -1.
int zs_ktest_usb_testdev(int where, int high_speed);
// The high-speed test device whose interface also has altsetting 1 (the
// bulk pair alone), at a seam place. 0 or -1.
int zs_ktest_usb_testdev_with_altsetting(int where);
// The high-speed test device with other vendor and product numbers, with
// or without altsetting 1, at a seam place. 0 or -1.
int zs_ktest_usb_testdev_ids(int where, uint16_t vendor, uint16_t product, int second_altsetting);
// The full-speed test device that describes itself as high-speed capable
// (it answers for its device qualifier), at a seam place. 0 or -1.
int zs_ktest_usb_testdev_high_speed_capable(int where);
// How many standard control requests with that bRequest the device at a
// seam place has seen; -1 without a device.
int zs_ktest_usb_standard_requests(int where, int request);
// The isochronous packets the test device there has received and sent,
// and its interrupt polls; -1 without one.
int zs_ktest_usb_testdev_counts(int where, uint32_t* iso_out, uint32_t* iso_in, uint32_t* polls);
// EHCI controller 0 or 1 answers its next count async-advance doorbells
// without the interrupt (lost interrupts); returns how many of an earlier
// request were still to be dropped, or -1 for no such controller.
int zs_ktest_usb_ehci_drop_iaa(int controller, int count);
// EHCI controller 0 or 1 leaves its next count QH transactions unanswered
// (transaction errors, counted down by each descriptor's error counter);
// returns how many of an earlier request were still to come, or -1 for no
// such controller.
int zs_ktest_usb_ehci_xact_errors(int controller, int count);
// Whether EHCI controller 0 or 1 has its root port suspended (1, 0, or -1
// for no such controller); and the device there signalling a remote
// wake-up (0, or -1 when the port is not suspended).
int zs_ktest_usb_ehci_port_suspended(int controller);
int zs_ktest_usb_ehci_remote_wakeup(int controller);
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
// Gives the stick another release number (bcdDevice) and serial number,
// as new firmware would; 0 or -1 without a stick.
int zs_ktest_usb_stick_firmware(int controller, uint16_t release, const char* serial);
// The READ CAPACITY(16) commands the stick has refused; -1 without a stick.
int zs_ktest_usb_long_capacity_reads(int controller);
// The MODE SENSE commands for the caching page alone the stick has seen.
int zs_ktest_usb_caching_page_reads(int controller);
// Copies len bytes of the stick's image at offset into buf; 0 or -1.
int zs_ktest_usb_image(int controller, uint64_t offset, void* buf, uint32_t len);
// Writes len bytes from buf into the stick's image at offset; 0 or -1.
int zs_ktest_usb_write_image(int controller, uint64_t offset, const void* buf, uint32_t len);

// The OHCI companion of controller 0 or 1: firmware keeps interrupt
// routing until asked (firmware_owned), or never lets go (refuses); its
// frame registers read 0 after a reset (broken_frames).
void zs_ktest_usb_ohci_quirks(int controller, int firmware_owned, int refuses, int broken_frames);
// The next done queue that companion writes is corrupt: "loop" (its last
// TD links back to the first), "length" (the first TD's buffer pointer
// lies past its end), "stray" (the head points at no TD), or "none".
// 0, or -1 for an unknown mode.
int zs_ktest_usb_ohci_done_fault(int controller, const char* mode);
// Damages the next done queue that companion writes: records of five
// bytes, a selector (0: the head pointer; 1 to 4: word 0 to 3 of the head
// TD; 5 to 8: of the TD after it) and a little-endian word XORed into it.
int zs_ktest_usb_ohci_done_damage(int controller, const uint8_t* records, uint32_t len);
// Records the traffic of every USB device model from now on as a pcap file
// (link type 249) of that name in the directory ZELVO_KTEST_OUT names, for
// checks on the host; a null name ends the capture. 0, or -1 when there is
// no such directory or the file cannot be written.
int zs_ktest_usb_capture(const char* name);

#ifdef __cplusplus
}
#endif
