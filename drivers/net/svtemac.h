// The SoC's 10/100 Ethernet MAC ("svtemac"): register layout, the private
// record of one interface, and what its two source files share. The MAC's
// DMA engine keeps its descriptor rings inside the register window; frames
// live in socket buffers mapped for the engine.
#pragma once

#include <asm/atomic.h>
#include <asm/io.h>
#include <zelvo/completion.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/mutex.h>
#include <zelvo/net_mii.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct platform_device;

namespace svtemac {

// MAC block.
inline constexpr u32 RXCTL = 0x00, RXMAX = 0x04, TXMAX = 0x08, MDIO_FREQ = 0x10, MDIO_DATA = 0x14, INTMASK = 0x18,
                     INTSTAT = 0x1C, CONFIG = 0x2C, TXCTL = 0x30, TXTHRESH = 0x34, MIBCTL = 0x38, PM_LOW = 0x58,
                     PM_HIGH = 0x5C, RX_MIB = 0x200, TX_MIB = 0x280;
inline constexpr int RX_MIB_WORDS = 24, TX_MIB_WORDS = 23;
inline constexpr u32 RXCTL_ALLMULTI = 1u << 1, RXCTL_PROMISC = 1u << 3, RXCTL_SETUP = 0x460;
inline constexpr u32 CONFIG_ENABLE = 1u << 0, CONFIG_DISABLE = 1u << 1, CONFIG_RESET = 1u << 2,
                     CONFIG_EXT_PHY = 1u << 3;
inline constexpr u32 INT_MDIO = 1u << 0;
inline constexpr u32 PM_VALID = 1u << 16;
// DMA block and its two channels.
inline constexpr u32 DMA = 0x2400, DMA_CFG = DMA + 0x00, DMA_FC_LOW = DMA + 0x04, DMA_FC_HIGH = DMA + 0x08,
                     DMA_FC_ALLOC = DMA + 0x0C, DMA_PHY_PATH = DMA + 0x14, DMA_INTSTAT = DMA + 0x20,
                     DMA_INTMASK = DMA + 0x24, DMA_RB_SELECT = DMA + 0x28, DMA_READBACK = DMA + 0x2C;
inline constexpr u32 DMA_INT_RX = 1u << 1, DMA_INT_MAC = 1u << 2;
inline constexpr u32 RX_CHAN = 0x2500, TX_CHAN = 0x2580;
inline constexpr u32 CH_CFG = 0x00, CH_INTSTAT = 0x04, CH_INTMASK = 0x08, CH_BURST = 0x0C, CH_RING = 0x10;
inline constexpr u32 CH_FRAME_DONE = 1u << 1;
// Descriptor rings in the window.
inline constexpr u32 RX_RING = 0x2800, TX_RING = 0x2B40;
inline constexpr int NR_RX_DESC = 104, NR_TX_DESC = 152;
inline constexpr u32 DESC_OWN = 1u << 15, DESC_EOP = 1u << 14, DESC_SOP = 1u << 13, DESC_WRAP = 1u << 12,
                     DESC_APPEND_CRC = 1u << 8;
inline constexpr u32 RX_ERR_OVERFLOW = 1u << 0, RX_ERR_CRC = 1u << 1, RX_ERR_OTHER = 1u << 2, RX_ERR_FRAME = 1u << 3,
                     RX_ERR_LENGTH = 1u << 4, RX_ERR_MASK = 0x1F;
inline constexpr u32 RX_BUF_SIZE = 1538;
// The received length in a completed descriptor; what can hold at least an
// Ethernet header after the pad.
inline constexpr u32 RX_LEN_MIN = 20;
inline constexpr u32 DRV_TX_TIMEOUT = 2000;

}  // namespace svtemac

// One frame in flight (transmit) or one posted buffer (receive).
struct svtemac_cb {
  sk_buff* skb;
  int nr_desc;
  int desc;  // index in its ring
  dma_addr_t dma_addr;
  u32 dma_len;
  svtemac_cb* next;
};

struct svtemac_pm_entry {
  u8 valid;
  int ref_count;
  u8 addr[ETH_ALEN];
};

struct svtemac_devctrl {
  net_device* dev;
  net_device* next_dev;  // registered before this one
  napi_struct napi;
  mii_interface mii;
  completion mdio_done;
  mutex mdio_mutex;
  work_struct link_work;
  timer_list link_timer;
  spinlock lock;  // transmit lists and ring, and the DMA interrupt mask
  atomic_t rxbuf_fill_lock;  // 1 when no refill runs
  u32 base;  // kernel address of the mapped window
  device* dma_dev;

  svtemac_cb* tx_cbs;
  svtemac_cb *tx_inflight_head, *tx_inflight_tail, *tx_free_head, *tx_free_tail;
  int tx_next;  // next descriptor to fill
  int tx_free_desc;

  svtemac_cb* rx_cbs;
  int rx_refill, rx_read;

  svtemac_pm_entry pm[8];
  int phy_type;
  u32 start, len;
  int irq;
  u32 config;  // MAC configuration word with the PHY path bit
};

inline svtemac_devctrl* svtemac_priv(net_device* dev) { return static_cast<svtemac_devctrl*>(netdev_priv(dev)); }

inline u32 emac_read(const svtemac_devctrl* p, u32 off) { return __raw_readl(p->base + off); }
inline void emac_write(const svtemac_devctrl* p, u32 off, u32 value) { __raw_writel(value, p->base + off); }

// Data path (svtemac.cpp).
extern const net_device_ops svtemac_netdev_ops;
int svtemac_net_open(net_device* dev);
int svtemac_net_close(net_device* dev);
int svtemac_net_xmit(sk_buff* skb, net_device* dev);
void svtemac_net_timeout(net_device* dev);
int svtemac_enet_poll(napi_struct* napi, int budget);
int assign_rx_buffers(svtemac_devctrl* p);
int svtemac_xmit_check(net_device* dev);
int svtemac_xmit_fragment(int channel, u8* buf, u32 len, u32 flags, net_device* dev);
int svtemac_xmit_multibuf(int channel, u8* head, u32 head_len, u8* body, u32 body_len, u8* tail, u32 tail_len,
                          net_device* dev);
int svtemac_get_free_txdesc(net_device* dev);
net_device* svtemac_get_device();
// Rings and buffers of a new device; their release (probe failure, removal).
int svtemac_init_rings(svtemac_devctrl* p);
void svtemac_uninit_dev(svtemac_devctrl* p);
void svtemac_set_rx_irq(svtemac_devctrl* p, bool on);

// Probe, PHY and filter (svtemac_probe.cpp).
extern net_device* eth_root_dev;
int svtemac_mdio_read(net_device* dev, int phy, int reg);
void svtemac_mdio_write(net_device* dev, int phy, int reg, int value);
void svtemac_link_timer(unsigned long data);
void svtemac_link_status(work_struct* work);
int svt_set_mac_addr(net_device* dev, void* addr);
void svt_set_multicast_list(net_device* dev);
void write_mac_address(net_device* dev);
void perfectmatch_update(svtemac_devctrl* p, const u8* addr);
void perfectmatch_clean(svtemac_devctrl* p, const u8* own);
int svtemac_enet_ioctl(net_device* dev, ifreq* rq, int cmd);
int svtemac_drv_probe(platform_device* pdev);
int svtemac_drv_remove(platform_device* pdev);
int svtemac_module_init();
void svtemac_module_cleanup();

}  // namespace zelvo
