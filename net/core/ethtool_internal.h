// Command numbers of the ethtool records and what the dispatcher shares
// with the feature commands.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct net_device;

enum : u32 {
  ETHTOOL_GSET = 0x01, ETHTOOL_SSET = 0x02, ETHTOOL_GDRVINFO = 0x03, ETHTOOL_GREGS = 0x04,
  ETHTOOL_GWOL = 0x05, ETHTOOL_SWOL = 0x06, ETHTOOL_GMSGLVL = 0x07, ETHTOOL_SMSGLVL = 0x08,
  ETHTOOL_NWAY_RST = 0x09, ETHTOOL_GLINK = 0x0A, ETHTOOL_GEEPROM = 0x0B, ETHTOOL_SEEPROM = 0x0C,
  ETHTOOL_GCOALESCE = 0x0E, ETHTOOL_SCOALESCE = 0x0F, ETHTOOL_GRINGPARAM = 0x10, ETHTOOL_SRINGPARAM = 0x11,
  ETHTOOL_GPAUSEPARAM = 0x12, ETHTOOL_SPAUSEPARAM = 0x13, ETHTOOL_GRXCSUM = 0x14, ETHTOOL_SRXCSUM = 0x15,
  ETHTOOL_GTXCSUM = 0x16, ETHTOOL_STXCSUM = 0x17, ETHTOOL_GSG = 0x18, ETHTOOL_SSG = 0x19, ETHTOOL_TEST = 0x1A,
  ETHTOOL_GSTRINGS = 0x1B, ETHTOOL_PHYS_ID = 0x1C, ETHTOOL_GSTATS = 0x1D, ETHTOOL_GTSO = 0x1E,
  ETHTOOL_STSO = 0x1F, ETHTOOL_GPERMADDR = 0x20, ETHTOOL_GUFO = 0x21, ETHTOOL_SUFO = 0x22, ETHTOOL_GGSO = 0x23,
  ETHTOOL_SGSO = 0x24, ETHTOOL_GFLAGS = 0x25, ETHTOOL_SFLAGS = 0x26, ETHTOOL_GPFLAGS = 0x27,
  ETHTOOL_SPFLAGS = 0x28, ETHTOOL_GRXFH = 0x29, ETHTOOL_SRXFH = 0x2A, ETHTOOL_GGRO = 0x2B, ETHTOOL_SGRO = 0x2C,
  ETHTOOL_GRXRINGS = 0x2D, ETHTOOL_GRXCLSRLCNT = 0x2E, ETHTOOL_GRXCLSRULE = 0x2F, ETHTOOL_GRXCLSRLALL = 0x30,
  ETHTOOL_SRXCLSRLDEL = 0x31, ETHTOOL_SRXCLSRLINS = 0x32, ETHTOOL_FLASHDEV = 0x33, ETHTOOL_RESET = 0x34,
  ETHTOOL_GSSET_INFO = 0x37, ETHTOOL_GRXFHINDIR = 0x38, ETHTOOL_SRXFHINDIR = 0x39, ETHTOOL_GFEATURES = 0x3A,
  ETHTOOL_SFEATURES = 0x3B, ETHTOOL_GCHANNELS = 0x3C, ETHTOOL_SCHANNELS = 0x3D, ETHTOOL_SET_DUMP = 0x3E,
  ETHTOOL_GET_DUMP_FLAG = 0x3F, ETHTOOL_GET_DUMP_DATA = 0x40, ETHTOOL_GET_TS_INFO = 0x41,
  ETHTOOL_GMODULEINFO = 0x42, ETHTOOL_GMODULEEEPROM = 0x43, ETHTOOL_GEEE = 0x44, ETHTOOL_SEEE = 0x45,
};

// Time-stamping capability bits.
enum : u32 {
  SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 1,
  SOF_TIMESTAMPING_RX_SOFTWARE = 1u << 3,
  SOF_TIMESTAMPING_SOFTWARE = 1u << 4,
};

// Port identification for the seconds of the value record at useraddr
// (0: until a signal); called and returning with the routing lock held,
// which it lets go meanwhile.
int ethtool_phys_id(net_device* dev, u32 useraddr);

// The feature commands (strings, string-set information, feature query and
// setting, the legacy switches and the flag word); -EOPNOTSUPP for any
// other command.
int ethtool_feature_command(net_device* dev, u32 ethcmd, u32 useraddr);
// The receive classification commands (flow hashing and rules, the
// indirection table) and the dump data; the feature commands otherwise.
int ethtool_rx_command(net_device* dev, u32 ethcmd, u32 useraddr);

}  // namespace zelvo
