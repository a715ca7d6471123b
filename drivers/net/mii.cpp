// MII management over a PHY's clause-22 registers: link settings in the
// ethtool form, auto-negotiation, link and media checks, and the MII ioctls.
#include <zelvo/errno.h>
#include <zelvo/net_mii.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/sockios.h>

namespace zelvo {

namespace {

u32 mii_get_an(mii_interface* mii, int addr) {
  int advert = mii->mdio_read(mii->dev, mii->phy_id, addr);
  u32 result = 0;
  if (advert & LPA_LPACK) result |= SUPPORTED_Autoneg;
  if (advert & ADVERTISE_10HALF) result |= SUPPORTED_10baseT_Half;
  if (advert & ADVERTISE_10FULL) result |= SUPPORTED_10baseT_Full;
  if (advert & ADVERTISE_100HALF) result |= SUPPORTED_100baseT_Half;
  if (advert & ADVERTISE_100FULL) result |= SUPPORTED_100baseT_Full;
  if (advert & ADVERTISE_PAUSE_CAP) result |= SUPPORTED_Pause;
  if (advert & ADVERTISE_PAUSE_ASYM) result |= SUPPORTED_Asym_Pause;
  return result;
}

int read(mii_interface* mii, int reg) { return mii->mdio_read(mii->dev, mii->phy_id, reg); }
void write(mii_interface* mii, int reg, int val) { mii->mdio_write(mii->dev, mii->phy_id, reg, val); }

}  // namespace

int mii_ethtool_gset(mii_interface* mii, ethtool_cmd* ecmd) {
  ecmd->supported = SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half |
                    SUPPORTED_100baseT_Full | SUPPORTED_Autoneg | SUPPORTED_TP | SUPPORTED_MII;
  if (mii->supports_gmii) ecmd->supported |= SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;
  ecmd->port = PORT_MII;
  ecmd->transceiver = XCVR_INTERNAL;
  ecmd->phy_address = static_cast<u8>(mii->phy_id);
  ecmd->mdio_support = ETH_MDIO_SUPPORTS_C22;
  ecmd->advertising = SUPPORTED_TP | SUPPORTED_MII;
  int bmcr = read(mii, MII_BMCR);
  int bmsr = read(mii, MII_BMSR);
  int ctrl1000 = 0, stat1000 = 0;
  if (mii->supports_gmii) {
    ctrl1000 = read(mii, MII_CTRL1000);
    stat1000 = read(mii, MII_STAT1000);
  }
  if (bmcr & BMCR_ANENABLE) {
    ecmd->advertising |= SUPPORTED_Autoneg;
    ecmd->autoneg = AUTONEG_ENABLE;
    ecmd->advertising |= mii_get_an(mii, MII_ADVERTISE);
    if (ctrl1000 & ADVERTISE_1000HALF) ecmd->advertising |= SUPPORTED_1000baseT_Half;
    if (ctrl1000 & ADVERTISE_1000FULL) ecmd->advertising |= SUPPORTED_1000baseT_Full;
    if (bmsr & BMSR_ANEGCOMPLETE) {
      ecmd->lp_advertising = mii_get_an(mii, MII_LPA);
      if (stat1000 & LPA_1000HALF) ecmd->lp_advertising |= SUPPORTED_1000baseT_Half;
      if (stat1000 & LPA_1000FULL) ecmd->lp_advertising |= SUPPORTED_1000baseT_Full;
    } else {
      ecmd->lp_advertising = 0;
    }
    u32 nego = ecmd->advertising & ecmd->lp_advertising;
    if (nego & (SUPPORTED_1000baseT_Full | SUPPORTED_1000baseT_Half)) {
      ethtool_cmd_speed_set(ecmd, 1000);
      ecmd->duplex = (nego & SUPPORTED_1000baseT_Full) ? DUPLEX_FULL : DUPLEX_HALF;
    } else if (nego & (SUPPORTED_100baseT_Full | SUPPORTED_100baseT_Half)) {
      ethtool_cmd_speed_set(ecmd, 100);
      ecmd->duplex = (nego & SUPPORTED_100baseT_Full) ? DUPLEX_FULL : DUPLEX_HALF;
    } else {
      ethtool_cmd_speed_set(ecmd, 10);
      ecmd->duplex = (nego & SUPPORTED_10baseT_Full) ? DUPLEX_FULL : DUPLEX_HALF;
    }
  } else {
    ecmd->autoneg = AUTONEG_DISABLE;
    u32 speed = ((bmcr & BMCR_SPEED1000) && !(bmcr & BMCR_SPEED100)) ? 1000 : (bmcr & BMCR_SPEED100) ? 100 : 10;
    ethtool_cmd_speed_set(ecmd, speed);
    ecmd->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
  }
  mii->full_duplex = ecmd->duplex;
  return 0;
}

int mii_ethtool_sset(mii_interface* mii, ethtool_cmd* ecmd) {
  u32 speed = ethtool_cmd_speed(ecmd);
  if (speed != 10 && speed != 100 && speed != 1000) return -EINVAL;
  if (ecmd->duplex != DUPLEX_HALF && ecmd->duplex != DUPLEX_FULL) return -EINVAL;
  if (ecmd->port != PORT_MII || ecmd->transceiver != XCVR_INTERNAL) return -EINVAL;
  if (ecmd->phy_address != mii->phy_id) return -EINVAL;
  if (ecmd->autoneg != AUTONEG_DISABLE && ecmd->autoneg != AUTONEG_ENABLE) return -EINVAL;
  if (speed == 1000 && !mii->supports_gmii) return -EINVAL;
  if (ecmd->autoneg == AUTONEG_ENABLE) {
    if (!(ecmd->advertising & 0x3F)) return -EINVAL;
    int advert = read(mii, MII_ADVERTISE);
    int tmp = advert & ~(ADVERTISE_ALL | ADVERTISE_100BASE4);
    int advert2 = 0, tmp2 = 0;
    if (mii->supports_gmii) {
      advert2 = read(mii, MII_CTRL1000);
      tmp2 = advert2 & ~(ADVERTISE_1000HALF | ADVERTISE_1000FULL);
    }
    if (ecmd->advertising & SUPPORTED_10baseT_Half) tmp |= ADVERTISE_10HALF;
    if (ecmd->advertising & SUPPORTED_10baseT_Full) tmp |= ADVERTISE_10FULL;
    if (ecmd->advertising & SUPPORTED_100baseT_Half) tmp |= ADVERTISE_100HALF;
    if (ecmd->advertising & SUPPORTED_100baseT_Full) tmp |= ADVERTISE_100FULL;
    if (ecmd->advertising & SUPPORTED_Pause) tmp |= ADVERTISE_PAUSE_CAP;
    if (ecmd->advertising & SUPPORTED_Asym_Pause) tmp |= ADVERTISE_PAUSE_ASYM;
    if (mii->supports_gmii) {
      if (ecmd->advertising & SUPPORTED_1000baseT_Half) tmp2 |= ADVERTISE_1000HALF;
      if (ecmd->advertising & SUPPORTED_1000baseT_Full) tmp2 |= ADVERTISE_1000FULL;
    }
    if (advert != tmp) {
      write(mii, MII_ADVERTISE, tmp);
      mii->advertising = tmp;
    }
    if (mii->supports_gmii && advert2 != tmp2) write(mii, MII_CTRL1000, tmp2);
    int bmcr = read(mii, MII_BMCR);
    write(mii, MII_BMCR, bmcr | BMCR_ANENABLE | BMCR_ANRESTART);
    mii->force_media = 0;
  } else {
    int bmcr = read(mii, MII_BMCR);
    int tmp = bmcr & ~(BMCR_ANENABLE | BMCR_SPEED100 | BMCR_SPEED1000 | BMCR_FULLDPLX);
    if (speed == 1000) tmp |= BMCR_SPEED1000;
    else if (speed == 100) tmp |= BMCR_SPEED100;
    if (ecmd->duplex == DUPLEX_FULL) {
      tmp |= BMCR_FULLDPLX;
      mii->full_duplex = 1;
    } else {
      mii->full_duplex = 0;
    }
    if (bmcr != tmp) write(mii, MII_BMCR, tmp);
    mii->force_media = 1;
  }
  return 0;
}

int mii_link_ok(mii_interface* mii) {
  // The first read clears a latched link-down.
  read(mii, MII_BMSR);
  return (read(mii, MII_BMSR) & BMSR_LSTATUS) ? 1 : 0;
}

int mii_nway_restart(mii_interface* mii) {
  int bmcr = read(mii, MII_BMCR);
  if (!(bmcr & BMCR_ANENABLE)) return -EINVAL;
  write(mii, MII_BMCR, bmcr | BMCR_ANRESTART);
  return 0;
}

void mii_check_link(mii_interface* mii) {
  int cur_link = mii_link_ok(mii);
  int prev_link = netif_carrier_ok(mii->dev);
  if (cur_link && !prev_link) netif_carrier_on(mii->dev);
  else if (prev_link && !cur_link) netif_carrier_off(mii->dev);
}

int mii_check_gmii_support(mii_interface* mii) {
  if (!(read(mii, MII_BMSR) & BMSR_ESTATEN)) return 0;
  return (read(mii, MII_ESTATUS) & (ESTATUS_1000_TFULL | ESTATUS_1000_THALF)) ? 1 : 0;
}

unsigned int mii_check_media(mii_interface* mii, unsigned int ok_to_print, unsigned int init_media) {
  if (mii->force_media) return 0;
  int old_carrier = netif_carrier_ok(mii->dev) ? 1 : 0;
  int new_carrier = mii_link_ok(mii);
  if (!init_media && old_carrier == new_carrier) return 0;
  if (!new_carrier) {
    netif_carrier_off(mii->dev);
    if (ok_to_print) printk(KERN_INFO "%s: link down\n", mii->dev->name);
    return 0;
  }
  netif_carrier_on(mii->dev);
  int advertise = (!init_media && mii->advertising) ? mii->advertising : read(mii, MII_ADVERTISE);
  mii->advertising = advertise;
  int lpa = read(mii, MII_LPA);
  int lpa2 = mii->supports_gmii ? read(mii, MII_STAT1000) : 0;
  int common = advertise & lpa;
  int media;
  if (common & ADVERTISE_100FULL) media = ADVERTISE_100FULL;
  else if (common & ADVERTISE_100BASE4) media = ADVERTISE_100BASE4;
  else if (common & ADVERTISE_100HALF) media = ADVERTISE_100HALF;
  else if (common & ADVERTISE_10FULL) media = ADVERTISE_10FULL;
  else media = ADVERTISE_10HALF;
  unsigned int duplex = (media & (ADVERTISE_100FULL | ADVERTISE_10FULL)) ? 1 : 0;
  if (lpa2 & LPA_1000FULL) duplex = 1;
  if (ok_to_print)
    printk(KERN_INFO "%s: link up, %uMbps, %s-duplex, lpa 0x%04X\n", mii->dev->name,
           (lpa2 & (LPA_1000FULL | LPA_1000HALF)) ? 1000u
           : (media & (ADVERTISE_100FULL | ADVERTISE_100HALF | ADVERTISE_100BASE4)) ? 100u
                                                                                      : 10u,
           duplex ? "full" : "half", lpa);
  if (init_media || mii->full_duplex != duplex) {
    mii->full_duplex = duplex;
    return 1;
  }
  return 0;
}

int generic_mii_ioctl(mii_interface* mii, mii_ioctl_data* data, int cmd, unsigned int* duplex_chg_out) {
  unsigned int duplex_changed = 0;
  if (duplex_chg_out) *duplex_chg_out = 0;
  data->phy_id &= static_cast<u16>(mii->phy_id_mask);
  data->reg_num &= static_cast<u16>(mii->reg_num_mask);
  switch (static_cast<u32>(cmd)) {
    case SIOCGMIIPHY:
      data->phy_id = static_cast<u16>(mii->phy_id);
      [[fallthrough]];
    case SIOCGMIIREG:
      data->val_out = static_cast<u16>(mii->mdio_read(mii->dev, data->phy_id, data->reg_num));
      return 0;
    case SIOCSMIIREG: {
      u16 val = data->val_in;
      if (data->phy_id == mii->phy_id) {
        switch (data->reg_num) {
          case MII_BMCR: {
            unsigned int new_duplex = 0;
            if (val & (BMCR_RESET | BMCR_ANENABLE)) {
              mii->force_media = 0;
            } else {
              mii->force_media = 1;
              if (val & BMCR_FULLDPLX) new_duplex = 1;
            }
            if (mii->full_duplex != new_duplex) {
              duplex_changed = 1;
              mii->full_duplex = new_duplex;
            }
            break;
          }
          case MII_ADVERTISE:
            mii->advertising = val;
            break;
          default:
            break;
        }
      }
      mii->mdio_write(mii->dev, data->phy_id, data->reg_num, val);
      if (duplex_chg_out) *duplex_chg_out = duplex_changed;
      return 0;
    }
    default:
      return -EOPNOTSUPP;
  }
}

}  // namespace zelvo
