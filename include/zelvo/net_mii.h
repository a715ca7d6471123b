// MII management: link settings, auto-negotiation, link tests and the MII
// ioctls over a PHY's clause-22 registers, for Ethernet drivers.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct net_device;

// The ethtool settings record.
struct ethtool_cmd {
  u32 cmd;
  u32 supported;
  u32 advertising;
  u16 speed;
  u8 duplex;
  u8 port;
  u8 phy_address;
  u8 transceiver;
  u8 autoneg;
  u8 mdio_support;
  u32 maxtxpkt;
  u32 maxrxpkt;
  u16 speed_hi;
  u8 eth_tp_mdix;
  u8 reserved2;
  u32 lp_advertising;
  u32 reserved[2];
};
static_assert(sizeof(ethtool_cmd) == 44);

inline u32 ethtool_cmd_speed(const ethtool_cmd* ep) { return static_cast<u32>(ep->speed_hi) << 16 | ep->speed; }
inline void ethtool_cmd_speed_set(ethtool_cmd* ep, u32 speed) {
  ep->speed = static_cast<u16>(speed);
  ep->speed_hi = static_cast<u16>(speed >> 16);
}

inline constexpr u8 DUPLEX_HALF = 0, DUPLEX_FULL = 1;
inline constexpr u8 PORT_MII = 2;
inline constexpr u8 XCVR_INTERNAL = 0;
inline constexpr u8 AUTONEG_DISABLE = 0, AUTONEG_ENABLE = 1;
inline constexpr u8 ETH_MDIO_SUPPORTS_C22 = 1;

inline constexpr u32 SUPPORTED_10baseT_Half = 0x1, SUPPORTED_10baseT_Full = 0x2, SUPPORTED_100baseT_Half = 0x4,
                     SUPPORTED_100baseT_Full = 0x8, SUPPORTED_1000baseT_Half = 0x10,
                     SUPPORTED_1000baseT_Full = 0x20, SUPPORTED_Autoneg = 0x40, SUPPORTED_TP = 0x80,
                     SUPPORTED_MII = 0x200, SUPPORTED_Pause = 0x2000, SUPPORTED_Asym_Pause = 0x4000;

// Clause-22 registers and bits.
enum : int { MII_BMCR = 0, MII_BMSR = 1, MII_ADVERTISE = 4, MII_LPA = 5, MII_CTRL1000 = 9, MII_STAT1000 = 10, MII_ESTATUS = 15 };
inline constexpr u16 BMCR_RESET = 0x8000, BMCR_SPEED100 = 0x2000, BMCR_ANENABLE = 0x1000, BMCR_ANRESTART = 0x0200,
                     BMCR_FULLDPLX = 0x0100, BMCR_SPEED1000 = 0x0040;
inline constexpr u16 BMSR_ESTATEN = 0x0100, BMSR_ANEGCOMPLETE = 0x0020, BMSR_LSTATUS = 0x0004;
inline constexpr u16 ADVERTISE_10HALF = 0x0020, ADVERTISE_10FULL = 0x0040, ADVERTISE_100HALF = 0x0080,
                     ADVERTISE_100FULL = 0x0100, ADVERTISE_100BASE4 = 0x0200, ADVERTISE_PAUSE_CAP = 0x0400,
                     ADVERTISE_PAUSE_ASYM = 0x0800, LPA_LPACK = 0x4000;
inline constexpr u16 ADVERTISE_ALL = ADVERTISE_10HALF | ADVERTISE_10FULL | ADVERTISE_100HALF | ADVERTISE_100FULL;
inline constexpr u16 ADVERTISE_1000HALF = 0x0100, ADVERTISE_1000FULL = 0x0200;
inline constexpr u16 LPA_1000HALF = 0x0400, LPA_1000FULL = 0x0800;
inline constexpr u16 ESTATUS_1000_THALF = 0x1000, ESTATUS_1000_TFULL = 0x2000;

struct mii_interface {
  int phy_id;
  int advertising;
  int phy_id_mask;
  int reg_num_mask;
  unsigned int full_duplex : 1;
  unsigned int force_media : 1;
  unsigned int supports_gmii : 1;
  net_device* dev;
  int (*mdio_read)(net_device* dev, int phy_id, int location);
  void (*mdio_write)(net_device* dev, int phy_id, int location, int val);
};

// The MII ioctl record.
struct mii_ioctl_data {
  u16 phy_id;
  u16 reg_num;
  u16 val_in;
  u16 val_out;
};

int mii_ethtool_gset(mii_interface* mii, ethtool_cmd* ecmd);
int mii_ethtool_sset(mii_interface* mii, ethtool_cmd* ecmd);
int mii_link_ok(mii_interface* mii);
int mii_nway_restart(mii_interface* mii);
void mii_check_link(mii_interface* mii);
int mii_check_gmii_support(mii_interface* mii);
unsigned int mii_check_media(mii_interface* mii, unsigned int ok_to_print, unsigned int init_media);
int generic_mii_ioctl(mii_interface* mii, mii_ioctl_data* data, int cmd, unsigned int* duplex_changed);

}  // namespace zelvo
