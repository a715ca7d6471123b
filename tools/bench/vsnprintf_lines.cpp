// Kernel-world half of the printing benchmark: formats typical log lines
// with the kernel's own snprintf. The host program calls these through
// plain C entry points.
#include <zelvo/kernel.h>

#include "vsnprintf_lines.h"

extern "C" int bench_format_device_line(char* buf, uint32_t size, uint32_t number) {
  return zelvo::snprintf(buf, size, "usb %d-%d: new high-speed USB device number %u using %s\n", 1, 2, number,
                         "ehci_hcd");
}

extern "C" int bench_format_network_line(char* buf, uint32_t size, const uint8_t* mac, const uint8_t* ip) {
  return zelvo::snprintf(buf, size, "eth0: link up, %d Mbps, %s duplex, address %pM, ip %pI4, lpa 0x%04X\n", 100,
                         "full", mac, ip, 0x45e1);
}
