// The registers of a PCI function's configuration space that the core reads
// and writes, and the bits it tests.
#pragma once

namespace zelvo {

inline constexpr int PCI_VENDOR_ID = 0x00;
inline constexpr int PCI_DEVICE_ID = 0x02;
inline constexpr int PCI_COMMAND = 0x04;
inline constexpr int PCI_STATUS = 0x06;
inline constexpr int PCI_CLASS_REVISION = 0x08;
inline constexpr int PCI_REVISION_ID = 0x08;
inline constexpr int PCI_CLASS_PROG = 0x09;
inline constexpr int PCI_CLASS_DEVICE = 0x0A;
inline constexpr int PCI_CACHE_LINE_SIZE = 0x0C;
inline constexpr int PCI_LATENCY_TIMER = 0x0D;
inline constexpr int PCI_HEADER_TYPE = 0x0E;
inline constexpr int PCI_BASE_ADDRESS_0 = 0x10;
inline constexpr int PCI_SUBSYSTEM_VENDOR_ID = 0x2C;
inline constexpr int PCI_SUBSYSTEM_ID = 0x2E;
inline constexpr int PCI_ROM_ADDRESS = 0x30;
inline constexpr int PCI_CAPABILITY_LIST = 0x34;
inline constexpr int PCI_INTERRUPT_LINE = 0x3C;
inline constexpr int PCI_INTERRUPT_PIN = 0x3D;
inline constexpr int PCI_ROM_ADDRESS1 = 0x38;  // a bridge's ROM BAR
inline constexpr int PCI_CB_SUBSYSTEM_VENDOR_ID = 0x40;
inline constexpr int PCI_CB_SUBSYSTEM_ID = 0x42;

inline constexpr unsigned PCI_COMMAND_IO = 0x1;
inline constexpr unsigned PCI_COMMAND_MEMORY = 0x2;
inline constexpr unsigned PCI_COMMAND_FAST_BACK = 0x200;
inline constexpr unsigned PCI_COMMAND_INVALIDATE = 0x10;
inline constexpr unsigned PCI_COMMAND_MASTER = 0x4;
inline constexpr unsigned PCI_COMMAND_PARITY = 0x40;
inline constexpr unsigned PCI_COMMAND_SERR = 0x100;
inline constexpr unsigned PCI_COMMAND_INTX_DISABLE = 0x400;
inline constexpr unsigned PCI_STATUS_CAP_LIST = 0x10;

inline constexpr unsigned PCI_HEADER_TYPE_NORMAL = 0;
inline constexpr unsigned PCI_HEADER_TYPE_BRIDGE = 1;
inline constexpr unsigned PCI_HEADER_TYPE_CARDBUS = 2;

inline constexpr unsigned PCI_BASE_ADDRESS_SPACE_IO = 0x01;
inline constexpr unsigned PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x04;
inline constexpr unsigned PCI_BASE_ADDRESS_MEM_PREFETCH = 0x08;
inline constexpr unsigned PCI_ROM_ADDRESS_ENABLE = 0x01;
inline constexpr unsigned PCI_ROM_ADDRESS_MASK = 0xFFFFF800u;

// Capability IDs.
inline constexpr int PCI_CAP_ID_PM = 0x01;
inline constexpr int PCI_CAP_ID_VPD = 0x03;
inline constexpr int PCI_CAP_ID_MSI = 0x05;
inline constexpr int PCI_CAP_ID_PCIX = 0x07;
inline constexpr int PCI_CAP_ID_SSVID = 0x0D;
inline constexpr int PCI_CAP_ID_EXP = 0x10;
inline constexpr int PCI_CAP_ID_MSIX = 0x11;
// Advanced features: capabilities, control and status bytes.
inline constexpr int PCI_CAP_ID_AF = 0x13;
inline constexpr int PCI_AF_CAP = 3, PCI_AF_CTRL = 4, PCI_AF_STATUS = 5;
inline constexpr unsigned PCI_AF_CAP_TP = 0x01, PCI_AF_CAP_FLR = 0x02, PCI_AF_CTRL_FLR = 0x01, PCI_AF_STATUS_TP = 0x01;
// MSI and MSI-X message control words and their enable bits.
inline constexpr int PCI_MSI_FLAGS = 2, PCI_MSIX_FLAGS = 2;
inline constexpr unsigned PCI_MSI_FLAGS_ENABLE = 0x0001, PCI_MSIX_FLAGS_ENABLE = 0x8000;
inline constexpr int PCI_CAP_LIST_ID = 0;
inline constexpr int PCI_CAP_LIST_NEXT = 1;

// Power management capability.
inline constexpr int PCI_PM_PMC = 2;
inline constexpr int PCI_PM_CTRL = 4;
inline constexpr unsigned PCI_PM_CAP_D1 = 0x0200;
inline constexpr unsigned PCI_PM_CAP_D2 = 0x0400;
inline constexpr unsigned PCI_PM_CAP_PME_MASK = 0xF800;
inline constexpr unsigned PCI_PM_CTRL_STATE_MASK = 0x0003;
inline constexpr unsigned PCI_PM_CTRL_NO_SOFT_RESET = 0x0008;

// PCI Express capability.
inline constexpr int PCI_EXP_FLAGS = 2;
inline constexpr int PCI_EXP_DEVCAP = 4;
inline constexpr int PCI_EXP_DEVCTL = 8;
inline constexpr int PCI_EXP_DEVSTA = 10;
inline constexpr unsigned PCI_EXP_DEVSTA_TRPND = 0x20;
inline constexpr int PCI_CAP_ID_VNDR = 0x09;
inline constexpr unsigned PCI_EXP_DEVCAP_FLR = 1u << 28;
inline constexpr unsigned PCI_EXP_DEVCTL_BCR_FLR = 0x8000;
inline constexpr unsigned PCI_EXP_FLAGS_SLOT = 0x0100;
inline constexpr int PCI_EXP_LNKCTL = 0x10;
inline constexpr int PCI_EXP_SLTCAP = 0x14;
inline constexpr unsigned PCI_EXP_SLTCAP_HPC = 0x40;
inline constexpr int PCI_EXP_SLTCTL = 0x18;
inline constexpr int PCI_EXP_SLTSTA = 0x1a;
inline constexpr unsigned PCI_EXP_SLTSTA_PDS = 0x40;
inline constexpr int PCI_EXP_RTCTL = 0x1c;
inline constexpr int PCI_EXP_RTCAP = 0x1e;
inline constexpr int PCI_EXP_RTSTA = 0x20;
inline constexpr int PCI_EXP_DEVCAP2 = 0x24;
inline constexpr int PCI_EXP_DEVCTL2 = 0x28;
inline constexpr int PCI_EXP_LNKCAP2 = 0x2c;
inline constexpr int PCI_EXP_LNKCTL2 = 0x30;
inline constexpr int PCI_EXP_LNKSTA2 = 0x32;
inline constexpr int PCI_EXP_SLTCTL2 = 0x38;
// Port types (bits 4-7 of the capabilities word).
inline constexpr int PCI_EXP_TYPE_ENDPOINT = 0, PCI_EXP_TYPE_LEG_END = 1, PCI_EXP_TYPE_ROOT_PORT = 4,
                     PCI_EXP_TYPE_UPSTREAM = 5, PCI_EXP_TYPE_DOWNSTREAM = 6, PCI_EXP_TYPE_PCI_BRIDGE = 7,
                     PCI_EXP_TYPE_RC_EC = 10;
// HyperTransport capability and its types (byte 3).
inline constexpr int PCI_CAP_ID_HT = 0x08;
inline constexpr int HT_CAPTYPE_SLAVE = 0x00, HT_CAPTYPE_HOST = 0x20, HT_CAPTYPE_IRQ = 0x80, HT_CAPTYPE_MSI_MAPPING = 0xa8;
// PCI-X command register.
inline constexpr int PCI_X_CMD = 2;

// Class codes (class >> 8).
inline constexpr unsigned PCI_CLASS_STORAGE_IDE = 0x0101;
inline constexpr unsigned PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr unsigned PCI_CLASS_BRIDGE_HOST = 0x0600;
inline constexpr unsigned PCI_CLASS_BRIDGE_PCI = 0x0604;
inline constexpr unsigned PCI_CLASS_BRIDGE_CARDBUS = 0x0607;

// Type 1 (PCI-to-PCI) and type 2 (CardBus) headers.
inline constexpr int PCI_PRIMARY_BUS = 0x18;  // primary, secondary, subordinate, latency
inline constexpr int PCI_SUBORDINATE_BUS = 0x1a;
inline constexpr int PCI_IO_BASE = 0x1c;  // base and limit bytes
inline constexpr int PCI_MEMORY_BASE = 0x20;
inline constexpr int PCI_PREF_MEMORY_BASE = 0x24;
inline constexpr int PCI_PREF_BASE_UPPER32 = 0x28;
inline constexpr int PCI_PREF_LIMIT_UPPER32 = 0x2c;
inline constexpr int PCI_IO_BASE_UPPER16 = 0x30;
inline constexpr int PCI_BRIDGE_CONTROL = 0x3e;
inline constexpr unsigned PCI_BRIDGE_CTL_VGA = 0x08;
inline constexpr unsigned PCI_BRIDGE_CTL_MASTER_ABORT = 0x20;
inline constexpr unsigned PCI_BRIDGE_CTL_BUS_RESET = 0x40;
inline constexpr int PCI_CB_IO_BASE_0 = 0x2c;
inline constexpr int PCI_CB_MEMORY_BASE_0 = 0x1c;
inline constexpr unsigned PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 = 0x100;
inline constexpr unsigned PCI_CB_BRIDGE_CTL_PREFETCH_MEM1 = 0x200;
inline constexpr int PCI_CB_LATENCY_TIMER = 0xb0;
inline constexpr int PCI_CAP_ID_AGP = 0x02;
inline constexpr int PCI_CAP_ID_AGP3 = 0x0e;
inline constexpr int PCI_EXP_LNKCAP = 0x0c;
inline constexpr int PCI_EXP_LNKSTA = 0x12;
inline constexpr int PCI_X_BRIDGE_SSTATUS = 2;
inline constexpr unsigned PCI_CLASS_BRIDGE_OTHER = 0x0680;
inline constexpr unsigned PCI_CLASS_NOT_DEFINED = 0x0000;
inline constexpr unsigned PCI_CLASS_SYSTEM_PIC = 0x0800;

// Bus speeds of a bus (max_bus_speed, cur_bus_speed).
enum pci_bus_speed : unsigned char {
  PCI_SPEED_33MHz = 0, PCI_SPEED_66MHz = 1, PCIX_SPEED_66MHz = 2, PCIX_SPEED_100MHz = 3, PCIX_SPEED_133MHz = 4,
  PCIX_SPEED_66MHz_ECC = 5, PCIX_SPEED_100MHz_ECC = 6, PCIX_SPEED_133MHz_ECC = 7, PCIX_SPEED_66MHz_266 = 9,
  PCIX_SPEED_100MHz_266 = 10, PCIX_SPEED_133MHz_266 = 11, AGP_UNKNOWN = 12, AGP_1X = 13, AGP_2X = 14, AGP_4X = 15,
  AGP_8X = 16, PCIX_SPEED_66MHz_533 = 17, PCIX_SPEED_100MHz_533 = 18, PCIX_SPEED_133MHz_533 = 19,
  PCIE_SPEED_2_5GT = 20, PCIE_SPEED_5_0GT = 21, PCIE_SPEED_8_0GT = 22, PCI_SPEED_UNKNOWN = 0xff,
};

}  // namespace zelvo
