// The EMAC outside the data path: the platform driver and its probe and
// removal, MDIO access to the PHY, the once-a-second link supervision, the
// perfect-match address filter with its promiscuous and all-multicast
// fallbacks, address changes, ethtool and the MII ioctls.
#include "svtemac.h"

#include <asm/srvt_board.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/ioport.h>
#include <zelvo/delay.h>
#include <zelvo/jiffies.h>
#include <zelvo/kaddr.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

namespace zelvo {

irqreturn_t svtemac_net_isr(int irq, void* data);

net_device* eth_root_dev;

namespace {

using namespace svtemac;

constexpr int PHY_NONE = -2, PHY_SEARCH = -1;
constexpr int PHY_INTERNAL = 1;
// An MDIO transfer takes microseconds; a MAC that never reports it done
// must not hang its caller. The bound is generous: with the board's time
// following a busy host's clock, ticks pass while the interrupt that ends
// a transfer waits its turn.
constexpr u32 MDIO_TIMEOUT = HZ / 4;

// Runs one MDIO command and waits for it; false when it never completed.
// The completion was set up once at probe: setting it up again here could
// race with the interrupt handler completing a late transfer. A late
// completion of an earlier transfer that timed out is taken first, so that
// it does not end this one.
bool mdio_transfer(svtemac_devctrl* p, u32 command) {
  while (try_wait_for_completion(&p->mdio_done)) {
  }
  emac_write(p, MDIO_DATA, command);
  return wait_for_completion_timeout(&p->mdio_done, MDIO_TIMEOUT) != 0;
}

void config_wait(svtemac_devctrl* p, u32 value, u32 bit) {
  emac_write(p, CONFIG, value);
  for (int i = 0; i < 100000 && (emac_read(p, CONFIG) & bit); ++i) udelay(1);
}

void write_pm_entry(svtemac_devctrl* p, int n, const u8* a, bool valid) {
  emac_write(p, PM_LOW + 8 * static_cast<u32>(n),
             static_cast<u32>(a[2]) << 24 | static_cast<u32>(a[3]) << 16 | static_cast<u32>(a[4]) << 8 | a[5]);
  emac_write(p, PM_HIGH + 8 * static_cast<u32>(n),
             (valid ? PM_VALID : 0) | static_cast<u32>(a[0]) << 8 | a[1]);
}

}  // namespace

int svtemac_mdio_read(net_device* dev, int phy, int reg) {
  if (phy == PHY_NONE) return 0xFFFF;
  svtemac_devctrl* p = svtemac_priv(dev);
  mutex_lock(&p->mdio_mutex);
  u32 command = 0x60020000u | static_cast<u32>(phy & 0x1F) << 23 | static_cast<u32>(reg & 0x1F) << 18;
  int value = 0xFFFF;
  if (mdio_transfer(p, command)) value = static_cast<int>(emac_read(p, MDIO_DATA) & 0xFFFF);
  else printk(KERN_WARNING "svtemac: %s MDIO read of PHY %d register %d timed out\n", dev->name, phy, reg);
  mutex_unlock(&p->mdio_mutex);
  return value;
}

void svtemac_mdio_write(net_device* dev, int phy, int reg, int value) {
  if (phy == PHY_NONE) return;
  svtemac_devctrl* p = svtemac_priv(dev);
  mutex_lock(&p->mdio_mutex);
  u32 command = 0x50020000u | static_cast<u32>(phy & 0x1F) << 23 | static_cast<u32>(reg & 0x1F) << 18 |
                (static_cast<u32>(value) & 0xFFFF);
  if (!mdio_transfer(p, command))
    printk(KERN_WARNING "svtemac: %s MDIO write of PHY %d register %d timed out\n", dev->name, phy, reg);
  mutex_unlock(&p->mdio_mutex);
}

void svtemac_link_timer(unsigned long data) {
  auto* p = reinterpret_cast<svtemac_devctrl*>(data);
  schedule_work(&p->link_work);
  mod_timer(&p->link_timer, jiffies + 1000);
}

void svtemac_link_status(work_struct* work) {
  svtemac_devctrl* p = container_of(work, svtemac_devctrl, link_work);
  net_device* dev = p->dev;
  bool full;
  if (p->mii.phy_id == PHY_NONE) {
    full = true;
    if (!netif_carrier_ok(dev)) {
      printk(KERN_INFO "svtemac: %s NIC Link is Up %s Mbps %s Duplex\n", dev->name, "100", "Full");
      netif_carrier_on(dev);
    }
  } else {
    ethtool_cmd cmd = {};
    mii_ethtool_gset(&p->mii, &cmd);
    full = cmd.duplex == DUPLEX_FULL;
    bool up = mii_link_ok(&p->mii);
    if (up && !netif_carrier_ok(dev)) {
      printk(KERN_INFO "svtemac: %s NIC Link is Up %s Mbps %s Duplex\n", dev->name,
             ethtool_cmd_speed(&cmd) == 100 ? "100" : "10", full ? "Full" : "Half");
      netif_carrier_on(dev);
    } else if (!up && netif_carrier_ok(dev)) {
      printk(KERN_INFO "svtemac: %s NIC Link is Down\n", dev->name);
      netif_carrier_off(dev);
    }
  }
  u32 txctl = emac_read(p, TXCTL);
  emac_write(p, TXCTL, full ? txctl | 1 : txctl & ~1u);
}

void perfectmatch_update(svtemac_devctrl* p, const u8* addr) {
  int slot = -1;
  for (int i = 0; i < 8; ++i) {
    if (p->pm[i].valid && !memcmp(p->pm[i].addr, addr, ETH_ALEN)) {
      p->pm[i].ref_count++;
      return;
    }
    if (slot < 0 && !p->pm[i].valid) slot = i;
  }
  if (slot < 0) {
    slot = 0;
    for (int i = 1; i < 8; ++i)
      if (p->pm[i].ref_count < p->pm[slot].ref_count) slot = i;
  }
  write_pm_entry(p, slot, addr, true);
  p->pm[slot].valid = 1;
  p->pm[slot].ref_count = 1;
  memcpy(p->pm[slot].addr, addr, ETH_ALEN);
}

void perfectmatch_clean(svtemac_devctrl* p, const u8* own) {
  for (int i = 0; i < 8; ++i) {
    if (!p->pm[i].valid || !memcmp(p->pm[i].addr, own, ETH_ALEN)) continue;
    emac_write(p, PM_HIGH + 8 * static_cast<u32>(i), static_cast<u32>(p->pm[i].addr[0]) << 8 | p->pm[i].addr[1]);
    p->pm[i].valid = 0;
  }
}

void write_mac_address(net_device* dev) {
  svtemac_devctrl* p = svtemac_priv(dev);
  u32 config = emac_read(p, CONFIG);
  bool enabled = config & CONFIG_ENABLE;
  if (enabled) config_wait(p, (config & ~CONFIG_ENABLE) | CONFIG_DISABLE, CONFIG_DISABLE);
  perfectmatch_update(p, dev->dev_addr);
  if (enabled) emac_write(p, CONFIG, config);
}

int svt_set_mac_addr(net_device* dev, void* addr) {
  if (netif_running(dev)) return -EBUSY;
  auto* sa = static_cast<sockaddr*>(addr);
  memcpy(dev->dev_addr, sa->sa_data, ETH_ALEN);
  write_mac_address(dev);
  return 0;
}

void svt_set_multicast_list(net_device* dev) {
  svtemac_devctrl* p = svtemac_priv(dev);
  u32 rxctl = emac_read(p, RXCTL);
  rxctl = dev->flags & IFF_PROMISC ? rxctl | RXCTL_PROMISC : rxctl & ~RXCTL_PROMISC;
  u8 addrs[7][ETH_ALEN];
  int count = netdev_mc_addrs(dev, &addrs[0][0], 7);
  if ((dev->flags & IFF_ALLMULTI) || count > 7) {
    perfectmatch_clean(p, dev->dev_addr);
    emac_write(p, RXCTL, rxctl | RXCTL_ALLMULTI);
    return;
  }
  emac_write(p, RXCTL, rxctl & ~RXCTL_ALLMULTI);
  if (!count) return;
  perfectmatch_clean(p, dev->dev_addr);
  for (int i = 0; i < count; ++i) perfectmatch_update(p, addrs[i]);
}

namespace {

int svtemac_get_settings(net_device* dev, ethtool_cmd* cmd) { return mii_ethtool_gset(&svtemac_priv(dev)->mii, cmd); }

void svtemac_get_drvinfo(net_device*, ethtool_drvinfo* info) {
  strlcpy(info->driver, "svtemac", sizeof info->driver);
  strlcpy(info->version, "3.0", sizeof info->version);
  strlcpy(info->fw_version, "N/A", sizeof info->fw_version);
  strlcpy(info->bus_info, "platform", sizeof info->bus_info);
}

int svtemac_nway_reset(net_device* dev) { return mii_nway_restart(&svtemac_priv(dev)->mii); }

u32 svtemac_get_link(net_device* dev) { return static_cast<u32>(mii_link_ok(&svtemac_priv(dev)->mii)); }

const ethtool_ops svtemac_ethtool_ops = {
    .get_settings = svtemac_get_settings,
    .get_drvinfo = svtemac_get_drvinfo,
    .nway_reset = svtemac_nway_reset,
    .get_link = svtemac_get_link,
};

}  // namespace

int svtemac_enet_ioctl(net_device* dev, ifreq* rq, int cmd) {
  auto* data = reinterpret_cast<mii_ioctl_data*>(&rq->ifr_data);
  return generic_mii_ioctl(&svtemac_priv(dev)->mii, data, cmd, nullptr);
}

namespace {

// Finds the PHY: register 1 at addresses 1 to 31, then 0.
int phy_search(net_device* dev) {
  for (int i = 1; i <= 32; ++i) {
    int addr = i & 31;
    int status = svtemac_mdio_read(dev, addr, MII_BMSR);
    if (status != 0 && status != 0xFFFF) return addr;
  }
  return -1;
}

void dma_setup(svtemac_devctrl* p) {
  emac_write(p, DMA_CFG, 0);
  emac_write(p, DMA_FC_LOW, 5);
  emac_write(p, DMA_FC_HIGH, 0x34);
  emac_write(p, TX_CHAN + CH_CFG, 0);
  emac_write(p, TX_CHAN + CH_BURST, 0x40);
  emac_write(p, TX_CHAN + CH_INTMASK, 0);
  emac_write(p, TX_CHAN + CH_INTSTAT, 7);
  emac_write(p, TX_CHAN + CH_INTMASK, 2);
  emac_write(p, TX_CHAN + CH_RING, (p->start + TX_RING) & 0x1FFFFFFF);
  emac_write(p, RX_CHAN + CH_CFG, 0);
  emac_write(p, RX_CHAN + CH_BURST, 0x40);
  emac_write(p, RX_CHAN + CH_RING, (p->start + RX_RING) & 0x1FFFFFFF);
  emac_write(p, RX_CHAN + CH_INTMASK, 0);
  emac_write(p, RX_CHAN + CH_INTSTAT, 7);
  emac_write(p, RX_CHAN + CH_INTMASK, 2);
  u32 path = emac_read(p, DMA_PHY_PATH) & ~(3u << 12);
  if (p->phy_type == PHY_INTERNAL) {
    p->config = 0;
  } else {
    path |= 1u << 12;
    p->config = CONFIG_EXT_PHY;
  }
  emac_write(p, DMA_PHY_PATH, path);
}

void mac_setup(svtemac_devctrl* p) {
  for (int i = 0; i < RX_MIB_WORDS; ++i) emac_write(p, RX_MIB + 4 * static_cast<u32>(i), 0);
  for (int i = 0; i < TX_MIB_WORDS; ++i) emac_write(p, TX_MIB + 4 * static_cast<u32>(i), 0);
  config_wait(p, CONFIG_DISABLE, CONFIG_DISABLE);
  config_wait(p, CONFIG_RESET, CONFIG_RESET);
  emac_write(p, CONFIG, p->config);
  emac_write(p, RXCTL, RXCTL_SETUP);
  emac_write(p, RXMAX, 0x602);
  emac_write(p, TXMAX, 0x600);
  emac_write(p, TXTHRESH, 0x180);
  emac_write(p, MIBCTL, 1);
  emac_write(p, INTMASK, 0);
  emac_write(p, INTSTAT, 7);
  emac_write(p, TXCTL, 1);
  emac_write(p, DMA_RB_SELECT, 0x100);
  u32 rb = emac_read(p, DMA_READBACK);
  p->tx_next = static_cast<int>((rb >> 17) & 0xFF) % NR_TX_DESC;
  p->rx_read = p->rx_refill = static_cast<int>((rb >> 1) & 0xFF) % NR_RX_DESC;
  emac_write(p, DMA_INTMASK, DMA_INT_MAC);
  emac_write(p, INTSTAT, INT_MDIO);
  emac_write(p, INTMASK, INT_MDIO);
}

}  // namespace

int svtemac_drv_probe(platform_device* pdev) {
  auto* pd = static_cast<srvt_emac_platform_data*>(pdev->dev.platform_data);
  if (!pd) {
    printk(KERN_WARNING "svtemac: missing platform_data\n");
    return -ENODEV;
  }
  resource* mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!mem) {
    printk(KERN_WARNING "svtemac: bad resource configuration\n");
    return -ENODEV;
  }
  u32 start = static_cast<u32>(mem->start), len = static_cast<u32>(mem->end + 1 - mem->start);
  if (!__request_region(&iomem_resource, start, len, "svtemac", 0)) {
    printk(KERN_WARNING "svtemac: can't request memory\n");
    return -ENODEV;
  }
  net_device* dev = alloc_etherdev(sizeof(svtemac_devctrl));
  if (!dev) {
    printk(KERN_WARNING "svtemac: can't alloc etherdev\n");
    __release_region(&iomem_resource, start, len);
    return -ENODEV;
  }
  dev->dev.parent = &pdev->dev;
  dev_set_drvdata(&pdev->dev, dev);
  svtemac_devctrl* p = svtemac_priv(dev);
  p->dev = dev;
  p->dma_dev = &pdev->dev;
  p->irq = platform_get_irq(pdev, 0);
  p->phy_type = pd->phy_interface;
  p->mii.phy_id = pd->phy_id;
  p->mii.phy_id_mask = 0x1F;
  p->mii.reg_num_mask = 0x1F;
  p->mii.dev = dev;
  p->mii.mdio_read = svtemac_mdio_read;
  p->mii.mdio_write = svtemac_mdio_write;
  p->start = start;
  p->len = len;
  void __iomem* regs = ioremap_nocache(start, len);
  p->base = io_kaddr(regs);
  spin_lock_init(&p->lock);
  memcpy(dev->dev_addr, pd->macaddr, ETH_ALEN);

  int err = -ENODEV;
  bool irq_taken = false;
  if (svtemac_init_rings(p)) goto fail;
  dma_setup(p);
  mac_setup(p);
  init_completion(&p->mdio_done);
  mutex_init(&p->mdio_mutex);
  INIT_WORK(&p->link_work, svtemac_link_status);
  setup_timer(&p->link_timer, svtemac_link_timer, reinterpret_cast<unsigned long>(p));
  if (p->irq < 0 || request_irq(static_cast<unsigned int>(p->irq), svtemac_net_isr, 0, dev->name, p)) {
    printk(KERN_ERR "svtemac: can't request IRQ\n");
    goto fail;
  }
  irq_taken = true;
  emac_write(p, MDIO_FREQ, 0x9F);

  if (p->mii.phy_id == PHY_SEARCH) {
    p->mii.phy_id = phy_search(dev);
    if (p->mii.phy_id < 0) {
      printk(KERN_INFO "svtemac: not registering interface #%d at 0x%08x (no PHY detected)\n", pdev->id, start);
      goto fail;
    }
  }
  if (p->mii.phy_id == PHY_NONE) {
    mdelay(1);
  } else {
    svtemac_mdio_write(dev, p->mii.phy_id, MII_BMCR, BMCR_RESET);
    mdelay(1);
    svtemac_mdio_write(dev, p->mii.phy_id, MII_BMCR, BMCR_SPEED100 | BMCR_ANENABLE | BMCR_ANRESTART);
  }

  dev->netdev_ops = &svtemac_netdev_ops;
  dev->ethtool_ops = &svtemac_ethtool_ops;
  dev->watchdog_timeo = DRV_TX_TIMEOUT;
  netif_napi_add(dev, &p->napi, svtemac_enet_poll, 16);
  write_mac_address(dev);
  // No carrier until the link supervision has read the PHY (at open): the
  // stack holds its traffic and the first report is the link's real state.
  netif_carrier_off(dev);
  err = register_netdev(dev);
  if (err) {
    printk(KERN_ERR "svtemac: can't register netdev\n");
    netif_napi_del(&p->napi);
    goto fail;
  }
  printk(KERN_INFO "svtemac: registered interface #%d at 0x%08x as '%s' (%pM)\n", pdev->id, start, dev->name,
         dev->dev_addr);
  p->next_dev = eth_root_dev;
  eth_root_dev = dev;
  return 0;

fail:
  if (irq_taken) free_irq(static_cast<unsigned int>(p->irq), p);
  svtemac_uninit_dev(p);
  iounmap(regs);
  __release_region(&iomem_resource, start, len);
  dev_set_drvdata(&pdev->dev, nullptr);
  free_netdev(dev);
  return err;
}

int svtemac_drv_remove(platform_device* pdev) {
  auto* dev = static_cast<net_device*>(dev_get_drvdata(&pdev->dev));
  if (!dev) return 0;
  svtemac_devctrl* p = svtemac_priv(dev);
  unregister_netdev(dev);
  free_irq(static_cast<unsigned int>(p->irq), p);
  svtemac_uninit_dev(p);
  iounmap(from_kaddr(p->base));
  __release_region(&iomem_resource, p->start, p->len);
  for (net_device** link = &eth_root_dev; *link; link = &svtemac_priv(*link)->next_dev) {
    if (*link == dev) {
      *link = p->next_dev;
      break;
    }
  }
  netif_napi_del(&p->napi);
  dev_set_drvdata(&pdev->dev, nullptr);
  free_netdev(dev);
  return 0;
}

namespace {

platform_driver svtemac_platform_driver = {
    .probe = svtemac_drv_probe,
    .remove = svtemac_drv_remove,
    .driver = {.name = "svtemac"},
};

}  // namespace

int svtemac_module_init() {
  printk(KERN_INFO "svtemac: Sarvento STB 10/100 EMAC driver v3.0\n");
  return platform_driver_register(&svtemac_platform_driver);
}
device_initcall(svtemac_module_init);

void svtemac_module_cleanup() { platform_driver_unregister(&svtemac_platform_driver); }

}  // namespace zelvo
