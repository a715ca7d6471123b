// MII management against a PHY that is a table of registers.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/net_mii.h>
#include <zelvo/netdevice.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

#include "../../net/ktest_netdev.h"

namespace zelvo {
namespace {

struct phy_table {
  u16 regs[32];
  int reads;
  int writes;
  bool link_latched_low;  // the first status read reports the link down
};

phy_table phy;

int table_read(net_device*, int, int reg) {
  phy.reads++;
  u16 v = phy.regs[reg & 31];
  if (reg == MII_BMSR && phy.link_latched_low) {
    phy.link_latched_low = false;
    v = static_cast<u16>(v & ~BMSR_LSTATUS);
  }
  return v;
}

void table_write(net_device*, int, int reg, int val) {
  phy.writes++;
  phy.regs[reg & 31] = static_cast<u16>(val);
}

mii_interface make_mii(net_device* dev, bool gmii) {
  memset(&phy, 0, sizeof phy);
  mii_interface mii = {};
  mii.phy_id = 1;
  mii.phy_id_mask = 0x1F;
  mii.reg_num_mask = 0x1F;
  mii.supports_gmii = gmii;
  mii.dev = dev;
  mii.mdio_read = table_read;
  mii.mdio_write = table_write;
  return mii;
}

KTEST(mii, settings_and_negotiation) {
  net_device* dev = ktest::add_test_nic(70);
  KASSERT(dev != nullptr);
  mii_interface mii = make_mii(dev, false);
  // Auto-negotiation on but not complete: 10 half, no partner.
  phy.regs[MII_BMCR] = BMCR_ANENABLE;
  phy.regs[MII_ADVERTISE] = ADVERTISE_ALL;
  phy.regs[MII_LPA] = ADVERTISE_100FULL;
  ethtool_cmd cmd = {};
  KEXPECT_EQ(mii_ethtool_gset(&mii, &cmd), 0);
  KEXPECT_EQ(cmd.supported, 0x2CFu);
  KEXPECT_EQ(ethtool_cmd_speed(&cmd), 10u);
  KEXPECT_EQ(cmd.duplex, DUPLEX_HALF);
  KEXPECT_EQ(cmd.lp_advertising, 0u);
  // Complete: 100 full in common.
  phy.regs[MII_BMSR] = BMSR_ANEGCOMPLETE;
  KEXPECT_EQ(mii_ethtool_gset(&mii, &cmd), 0);
  KEXPECT_EQ(ethtool_cmd_speed(&cmd), 100u);
  KEXPECT_EQ(cmd.duplex, DUPLEX_FULL);
  // Forcing 1000 without gigabit fails; 100 full sets the control bits.
  cmd.autoneg = AUTONEG_DISABLE;
  ethtool_cmd_speed_set(&cmd, 1000);
  KEXPECT_EQ(mii_ethtool_sset(&mii, &cmd), -EINVAL);
  ethtool_cmd_speed_set(&cmd, 100);
  cmd.duplex = DUPLEX_FULL;
  phy.regs[MII_BMCR] = BMCR_ANENABLE | BMCR_SPEED1000;
  KEXPECT_EQ(mii_ethtool_sset(&mii, &cmd), 0);
  KEXPECT_EQ(phy.regs[MII_BMCR], BMCR_SPEED100 | BMCR_FULLDPLX);
  KEXPECT(mii.force_media);
  KEXPECT_EQ(mii_nway_restart(&mii), -EINVAL);
  // Back to auto-negotiation with an empty set: refused.
  cmd.autoneg = AUTONEG_ENABLE;
  cmd.advertising = SUPPORTED_Pause;
  KEXPECT_EQ(mii_ethtool_sset(&mii, &cmd), -EINVAL);
  cmd.advertising = SUPPORTED_10baseT_Full | SUPPORTED_Pause;
  KEXPECT_EQ(mii_ethtool_sset(&mii, &cmd), 0);
  KEXPECT_EQ(phy.regs[MII_ADVERTISE], ADVERTISE_10FULL | ADVERTISE_PAUSE_CAP);
  KEXPECT_EQ(phy.regs[MII_BMCR] & (BMCR_ANENABLE | BMCR_ANRESTART), BMCR_ANENABLE | BMCR_ANRESTART);
  KEXPECT(!mii.force_media);
  ktest::remove_test_nic(dev);
}

KTEST(mii, link_media_and_ioctls) {
  net_device* dev = ktest::add_test_nic(71);
  KASSERT(dev != nullptr);
  mii_interface mii = make_mii(dev, false);
  // The latched link-down read is discarded.
  phy.regs[MII_BMSR] = BMSR_LSTATUS;
  phy.link_latched_low = true;
  KEXPECT_EQ(mii_link_ok(&mii), 1);
  // A partner with only 100BASE-T4 and 10 full: 100BASE-T4, half duplex.
  netif_carrier_off(dev);
  phy.regs[MII_ADVERTISE] = ADVERTISE_ALL | ADVERTISE_100BASE4;
  phy.regs[MII_LPA] = ADVERTISE_100BASE4 | ADVERTISE_10FULL;
  mii.full_duplex = 1;
  auto mark = ktest::log_mark();
  KEXPECT_EQ(mii_check_media(&mii, 1, 0), 1u);
  KEXPECT_EQ(mii.full_duplex, 0u);
  KEXPECT(netif_carrier_ok(dev));
  char line[80];
  snprintf(line, sizeof line, "%s: link up, 100Mbps, half-duplex, lpa 0x0240\n", dev->name);
  KEXPECT_STREQ(ktest::log_since(mark), line);
  // The ioctls: reset clears forced media; 0x0100 forces full duplex.
  mii_ioctl_data d = {0x21, MII_BMCR, BMCR_RESET, 0};
  unsigned int changed = 7;
  mii.force_media = 1;
  KEXPECT_EQ(generic_mii_ioctl(&mii, &d, SIOCSMIIREG, &changed), 0);
  KEXPECT(!mii.force_media);
  KEXPECT_EQ(changed, 0u);
  d = {1, MII_BMCR, BMCR_FULLDPLX, 0};
  KEXPECT_EQ(generic_mii_ioctl(&mii, &d, SIOCSMIIREG, &changed), 0);
  KEXPECT(mii.force_media);
  KEXPECT_EQ(changed, 1u);
  d = {9, 0x25, 0, 0};
  KEXPECT_EQ(generic_mii_ioctl(&mii, &d, SIOCGMIIPHY, &changed), 0);
  KEXPECT_EQ(d.phy_id, 1);
  KEXPECT_EQ(d.val_out, phy.regs[5]);
  KEXPECT_EQ(generic_mii_ioctl(&mii, &d, 0x8950, &changed), -EOPNOTSUPP);
  // Gigabit support needs the extended status.
  KEXPECT_EQ(mii_check_gmii_support(&mii), 0);
  phy.regs[MII_BMSR] = BMSR_ESTATEN;
  phy.regs[MII_ESTATUS] = ESTATUS_1000_TFULL;
  KEXPECT_EQ(mii_check_gmii_support(&mii), 1);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
