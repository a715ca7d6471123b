// Entry points between the two halves of the USB stick benchmark.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: brings memory, tasks, the storage stack, the USB core
// and EHCI controller 0 up with a high-speed stick on its root port backed
// by the image bench_usb_image names, makes a device node for sda on tmpfs,
// then calls bench_usb_host_main on the kernel stack.
void bench_usb_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the benchmarks, then ends the board's run.
void bench_usb_host_main(void);
// The stick's image (a host file of BENCH_USB_DISK_BYTES bytes).
const char* bench_usb_image(void);

#define BENCH_USB_DISK_BYTES (16u << 20)
// Sequential rounds move the whole disk in 1 MiB transfers.
#define BENCH_USB_SEQ_CHUNK (1u << 20)

// 0 when the set-up worked, else its error.
long bench_usb_setup_error(void);
// Writes (write != 0) or reads the disk from start to end with O_DIRECT in
// 1 MiB transfers: the bytes moved or a negative error.
long bench_usb_sequential(int write);
// Replaces the stick by the test device on the first call; then sends
// BENCH_USB_SEQ_CHUNK bytes to its bulk loopback pair and reads them back
// through its usbfs device file: the bytes that came back or a negative
// error.
long bench_usb_loopback(void);
}
