// Vendor and device IDs that the kernel's PCI tables match. The SoC maker's
// IDs are also what the simulated board puts into its functions'
// configuration spaces, so this header includes nothing and compiles in
// both worlds.
#pragma once

namespace zelvo {

// The SoC maker: the SATA controllers of both generations (SATA2: the
// second, 3 Gb/s capable one; SATA3: the first), the Ethernet
// functions that the quirk tables name, and the UART function.
inline constexpr unsigned short PCI_VENDOR_ID_SRVT = 0x1B7E;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_SATA2 = 0x8602;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_SATA3 = 0x8603;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_NXA_ETH0 = 0x1640;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_NXA_ETH1 = 0x1641;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_NXA_ETH2 = 0x1642;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_NXA_ETH3 = 0x1643;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_NXA_ETH4 = 0x1644;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_NXA_ETH5 = 0x1645;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_NXB_ETH = 0x1650;
inline constexpr unsigned short PCI_DEVICE_ID_SRVT_UART = 0x4250;

// Other makers whose functions the quirk tables act on.
inline constexpr unsigned short PCI_VENDOR_ID_NETMOS = 0x9710;
inline constexpr unsigned short PCI_VENDOR_ID_JMICRON = 0x197B;
inline constexpr unsigned short PCI_VENDOR_ID_MELLANOX = 0x15B3;

}  // namespace zelvo
