// The EMAC's data path: receive buffers posted in the receive ring and
// handed up from the NAPI poll, frames placed in the transmit ring and
// reclaimed once the DMA engine gave their descriptors back, the interrupt,
// open and close, and the transmit calls offered to modules.
#include "svtemac.h"

#include <asm/bitops.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/interrupt.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

using namespace svtemac;

dma_addr_t map_single(svtemac_devctrl* p, void* ptr, u32 len, dma_data_direction dir) {
  return get_dma_ops(p->dma_dev)->map_page(p->dma_dev, virt_to_page(ptr), offset_in_page(ptr), len, dir);
}

void unmap_single(svtemac_devctrl* p, dma_addr_t addr, u32 len, dma_data_direction dir) {
  get_dma_ops(p->dma_dev)->unmap_page(p->dma_dev, addr, len, dir);
}

u32 rx_desc(int n) { return RX_RING + 8 * static_cast<u32>(n); }
u32 tx_desc(int n) { return TX_RING + 8 * static_cast<u32>(n); }

// The DMA engine sees the rings at the window's physical address.
u32 ring_phys(const svtemac_devctrl* p, u32 off) { return (p->start + off) & 0x1FFFFFFF; }

// Waits for a self-clearing configuration bit.
void config_pulse(svtemac_devctrl* p, u32 value, u32 bit) {
  emac_write(p, CONFIG, value);
  for (int i = 0; i < 100000 && (emac_read(p, CONFIG) & bit); ++i) udelay(1);
}

void tx_free_push(svtemac_devctrl* p, svtemac_cb* cb) {
  cb->next = nullptr;
  if (p->tx_free_tail) p->tx_free_tail->next = cb;
  else p->tx_free_head = cb;
  p->tx_free_tail = cb;
}

svtemac_cb* tx_free_pop(svtemac_devctrl* p) {
  svtemac_cb* cb = p->tx_free_head;
  if (!cb) return nullptr;
  p->tx_free_head = cb->next;
  if (!p->tx_free_head) p->tx_free_tail = nullptr;
  cb->next = nullptr;
  return cb;
}

void tx_inflight_push(svtemac_devctrl* p, svtemac_cb* cb) {
  cb->next = nullptr;
  if (p->tx_inflight_tail) p->tx_inflight_tail->next = cb;
  else p->tx_inflight_head = cb;
  p->tx_inflight_tail = cb;
}

// Gives back the head of the in-flight list: its buffer, its descriptor.
void tx_retire_head(svtemac_devctrl* p) {
  svtemac_cb* cb = p->tx_inflight_head;
  p->tx_inflight_head = cb->next;
  if (!p->tx_inflight_head) p->tx_inflight_tail = nullptr;
  p->tx_free_desc += cb->nr_desc;
  if (cb->dma_len) unmap_single(p, cb->dma_addr, cb->dma_len, DMA_TO_DEVICE);
  if (cb->skb) dev_kfree_skb_any(cb->skb);
  cb->skb = nullptr;
  cb->dma_len = 0;
  tx_free_push(p, cb);
}

// Reclaims finished frames; the transmit lock is held.
int tx_reclaim_locked(svtemac_devctrl* p) {
  int was_free = p->tx_free_desc;
  int n = 0;
  while (p->tx_inflight_head && !(emac_read(p, tx_desc(p->tx_inflight_head->desc)) & DESC_OWN)) {
    tx_retire_head(p);
    ++n;
  }
  if (p->tx_free_desc && !was_free) netif_wake_queue(p->dev);
  return n;
}

// Fills the next descriptor with a mapped buffer; the transmit lock is held
// and a descriptor is free.
void tx_fill(svtemac_devctrl* p, svtemac_cb* cb, dma_addr_t addr, u32 map_len, u32 desc_len, u32 flags) {
  int d = p->tx_next;
  cb->desc = d;
  cb->nr_desc = 1;
  cb->dma_addr = addr;
  cb->dma_len = map_len;
  emac_write(p, tx_desc(d) + 4, addr);
  u32 status = desc_len << 16;
  if (d == NR_TX_DESC - 1) {
    status |= DESC_WRAP;
    p->tx_next = 0;
  } else {
    p->tx_next = d + 1;
  }
  emac_write(p, tx_desc(d), status | flags);
  p->tx_free_desc--;
  tx_inflight_push(p, cb);
  emac_write(p, TX_CHAN + CH_CFG, 1);
}

// A frame shorter than the minimum goes out padded with zeros, never with
// whatever follows it in memory. False when no room could be made.
bool pad_short_frame(sk_buff* skb) {
  if (skb->len >= ETH_ZLEN) return true;
  u32 pad = ETH_ZLEN - skb->len;
  if (skb_tailroom(skb) < static_cast<int>(pad) && pskb_expand_head(skb, 0, static_cast<int>(pad), GFP_ATOMIC))
    return false;
  memset(skb->data + skb->len, 0, pad);
  return true;
}

}  // namespace

void svtemac_set_rx_irq(svtemac_devctrl* p, bool on) {
  u32 flags = spin_lock_irqsave(&p->lock);
  u32 mask = emac_read(p, DMA_INTMASK);
  emac_write(p, DMA_INTMASK, on ? mask | DMA_INT_RX : mask & ~DMA_INT_RX);
  spin_unlock_irqrestore(&p->lock, flags);
}

int assign_rx_buffers(svtemac_devctrl* p) {
  if (atomic_add_return(-1, &p->rxbuf_fill_lock) != 0) {
    atomic_inc(&p->rxbuf_fill_lock);
    return 0;
  }
  int posted = 0;
  while (!emac_read(p, rx_desc(p->rx_refill) + 4)) {
    sk_buff* skb = alloc_skb(RX_BUF_SIZE + 256, GFP_ATOMIC);
    if (!skb) break;
    skb->dev = p->dev;
    u32 misalign = static_cast<u32>(reinterpret_cast<uintptr_t>(skb->data)) & 255;
    if (misalign) skb_reserve(skb, static_cast<int>(256 - misalign));
    svtemac_cb* cb = &p->rx_cbs[p->rx_refill];
    cb->skb = skb;
    cb->dma_len = RX_BUF_SIZE;
    cb->dma_addr = map_single(p, skb->data, RX_BUF_SIZE, DMA_FROM_DEVICE);
    skb_reserve(skb, 2);  // the MAC's pad
    emac_write(p, rx_desc(p->rx_refill) + 4, cb->dma_addr);
    u32 status = RX_BUF_SIZE << 16 | DESC_OWN;
    if (p->rx_refill == NR_RX_DESC - 1) {
      status |= DESC_WRAP;
      p->rx_refill = 0;
    } else {
      p->rx_refill++;
    }
    emac_write(p, rx_desc(cb->desc) + 0, status);
    ++posted;
  }
  emac_write(p, RX_CHAN + CH_CFG, 1);
  atomic_inc(&p->rxbuf_fill_lock);
  return posted;
}

int svtemac_xmit_check(net_device* dev) {
  svtemac_devctrl* p = svtemac_priv(dev);
  u32 flags = spin_lock_irqsave(&p->lock);
  int n = tx_reclaim_locked(p);
  spin_unlock_irqrestore(&p->lock, flags);
  return n;
}

int svtemac_enet_poll(napi_struct* napi, int budget) {
  svtemac_devctrl* p = container_of(napi, svtemac_devctrl, napi);
  net_device* dev = p->dev;
  emac_write(p, RX_CHAN + CH_INTSTAT, CH_FRAME_DONE);
  emac_write(p, TX_CHAN + CH_INTSTAT, CH_FRAME_DONE);
  int done = 0;
  while (done < budget) {
    u32 status = emac_read(p, rx_desc(p->rx_read));
    if ((status & DESC_OWN) || !emac_read(p, rx_desc(p->rx_read) + 4)) break;
    if (!(status & DESC_EOP)) printk(KERN_WARNING "svtemac: fragments not supported\n");
    svtemac_cb* cb = &p->rx_cbs[p->rx_read];
    emac_write(p, rx_desc(p->rx_read) + 4, 0);
    p->rx_read = p->rx_read == NR_RX_DESC - 1 ? 0 : p->rx_read + 1;
    unmap_single(p, cb->dma_addr, cb->dma_len, DMA_FROM_DEVICE);
    sk_buff* skb = cb->skb;
    cb->skb = nullptr;
    u32 len = (status >> 16) & 0xFFF;
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += len;
    // The length field is the engine's word: one outside the buffer, or too
    // short for pad, header and FCS, is a length error, never a length.
    u32 errors = status & RX_ERR_MASK;
    if (len < RX_LEN_MIN || len > RX_BUF_SIZE) errors |= RX_ERR_LENGTH;
    if (!errors) {
      skb_put(skb, len - 6);
      skb->protocol = eth_type_trans(skb, dev);
      netif_receive_skb(skb);
    } else {
      dev->stats.rx_errors++;
      dev->stats.rx_dropped++;
      if (errors & RX_ERR_OVERFLOW) dev->stats.rx_over_errors++;
      if (errors & RX_ERR_CRC) dev->stats.rx_crc_errors++;
      if (errors & RX_ERR_FRAME) dev->stats.rx_frame_errors++;
      if (errors & RX_ERR_LENGTH) dev->stats.rx_length_errors++;
      dev_kfree_skb_any(skb);
    }
    ++done;
  }
  assign_rx_buffers(p);
  int reclaimed = svtemac_xmit_check(dev);
  if (done >= budget || reclaimed) return done >= budget ? budget : done;
  napi_complete(napi);
  svtemac_set_rx_irq(p, true);
  return done;
}

irqreturn_t svtemac_net_isr(int, void* data) {
  auto* p = static_cast<svtemac_devctrl*>(data);
  u32 status = emac_read(p, DMA_INTSTAT);
  if (status & DMA_INT_RX) {
    svtemac_set_rx_irq(p, false);
    napi_schedule(&p->napi);
  }
  if (emac_read(p, INTSTAT) & INT_MDIO) {
    emac_write(p, INTSTAT, INT_MDIO);
    complete(&p->mdio_done);
  }
  return IRQ_HANDLED;
}

int svtemac_net_xmit(sk_buff* skb, net_device* dev) {
  svtemac_devctrl* p = svtemac_priv(dev);
  if (!pad_short_frame(skb)) {
    dev->stats.tx_dropped++;
    dev_kfree_skb_any(skb);
    return NETDEV_TX_OK;
  }
  u32 flags = spin_lock_irqsave(&p->lock);
  // Traffic that only sends never runs the poll: reclaim here before
  // giving up for want of a block or descriptor.
  if (!p->tx_free_head || !p->tx_free_desc) tx_reclaim_locked(p);
  svtemac_cb* cb = tx_free_pop(p);
  if (!cb || !p->tx_free_desc) {
    if (cb) tx_free_push(p, cb);
    netif_stop_queue(dev);
    spin_unlock_irqrestore(&p->lock, flags);
    return NETDEV_TX_BUSY;
  }
  u32 len = skb->len < ETH_ZLEN ? ETH_ZLEN : skb->len;
  cb->skb = skb;
  tx_fill(p, cb, map_single(p, skb->data, len, DMA_TO_DEVICE), len, len, DESC_OWN | DESC_SOP | DESC_EOP | DESC_APPEND_CRC);
  // The engine raises no interrupt when it has sent: a queue stopped now
  // waits for the next received frame, or the watchdog. Take back what it
  // has finished first, and stop only when the ring is still full.
  if (!p->tx_free_desc || !p->tx_free_head) tx_reclaim_locked(p);
  if (!p->tx_free_desc || !p->tx_free_head) netif_stop_queue(dev);
  dev->stats.tx_packets++;
  dev->stats.tx_bytes += len + 4;
  netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
  spin_unlock_irqrestore(&p->lock, flags);
  return NETDEV_TX_OK;
}

int svtemac_xmit_fragment(int, u8* buf, u32 len, u32 flags, net_device* dev) {
  svtemac_devctrl* p = svtemac_priv(dev);
  svtemac_cb* cb = tx_free_pop(p);
  if (!cb || !p->tx_free_desc) {
    if (cb) tx_free_push(p, cb);
    return 1;
  }
  cb->skb = nullptr;
  tx_fill(p, cb, map_single(p, buf, len, DMA_TO_DEVICE), len, len, DESC_OWN | DESC_APPEND_CRC | flags);
  dev->stats.tx_packets++;
  dev->stats.tx_bytes += len + 4;
  netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
  return 0;
}

int svtemac_xmit_multibuf(int channel, u8* head, u32 head_len, u8* body, u32 body_len, u8* tail, u32 tail_len,
                          net_device* dev) {
  svtemac_devctrl* p = svtemac_priv(dev);
  while (svtemac_xmit_check(dev)) {
  }
  u32 flags = spin_lock_irqsave(&p->lock);
  if (head_len > 0 && head) {
    struct {
      u8* buf;
      u32 len;
      u32 flags;
    } frags[3];
    int n = 0;
    if (body && body_len > 0 && tail && tail_len > 0) {
      frags[n++] = {head, head_len, DESC_SOP};
      frags[n++] = {body, body_len, 0};
      frags[n++] = {tail, tail_len, DESC_EOP};
    } else if (body && body_len > 0) {
      frags[n++] = {head, head_len, DESC_SOP};
      frags[n++] = {body, body_len, DESC_EOP};
    } else {
      frags[n++] = {head, head_len, DESC_SOP | DESC_EOP};
    }
    for (int i = 0; i < n; ++i)
      while (svtemac_xmit_fragment(channel, frags[i].buf, frags[i].len, frags[i].flags, dev)) tx_reclaim_locked(p);
  }
  spin_unlock_irqrestore(&p->lock, flags);
  return 0;
}

int svtemac_get_free_txdesc(net_device* dev) { return svtemac_priv(dev)->tx_free_desc; }

net_device* svtemac_get_device() { return eth_root_dev; }

int svtemac_net_open(net_device* dev) {
  svtemac_devctrl* p = svtemac_priv(dev);
  config_pulse(p, emac_read(p, CONFIG) | CONFIG_DISABLE, CONFIG_DISABLE);
  emac_write(p, CONFIG, emac_read(p, CONFIG) | CONFIG_ENABLE);
  emac_write(p, DMA_CFG, emac_read(p, DMA_CFG) | 1);
  emac_write(p, DMA_RB_SELECT, 0x100);
  u32 flags = spin_lock_irqsave(&p->lock);
  p->tx_next = static_cast<int>((emac_read(p, DMA_READBACK) >> 17) & 0xFF) % NR_TX_DESC;
  emac_write(p, TX_CHAN + CH_RING, ring_phys(p, TX_RING));
  spin_unlock_irqrestore(&p->lock, flags);
  emac_write(p, RXCTL, RXCTL_SETUP);
  emac_write(p, RX_CHAN + CH_CFG, 1);
  svtemac_set_rx_irq(p, true);
  mod_timer(&p->link_timer, jiffies);
  netif_start_queue(dev);
  napi_enable(&p->napi);
  return 0;
}

int svtemac_net_close(net_device* dev) {
  svtemac_devctrl* p = svtemac_priv(dev);
  napi_disable(&p->napi);
  netif_stop_queue(dev);
  emac_write(p, RX_CHAN + CH_CFG, 0);
  config_pulse(p, emac_read(p, CONFIG) | CONFIG_DISABLE, CONFIG_DISABLE);
  svtemac_set_rx_irq(p, false);
  del_timer_sync(&p->link_timer);
  cancel_work_sync(&p->link_work);
  // The transmit channel stops before the in-flight buffers are freed, and
  // their descriptors are cleared: after reopening, the engine must not
  // send freed memory.
  u32 flags = spin_lock_irqsave(&p->lock);
  emac_write(p, TX_CHAN + CH_CFG, 0);
  while (p->tx_inflight_head) {
    int d = p->tx_inflight_head->desc;
    emac_write(p, tx_desc(d), d == NR_TX_DESC - 1 ? DESC_WRAP : 0);
    emac_write(p, tx_desc(d) + 4, 0);
    tx_retire_head(p);
  }
  p->tx_next = 0;
  spin_unlock_irqrestore(&p->lock, flags);
  return 0;
}

void svtemac_net_timeout(net_device* dev) {
  svtemac_devctrl* p = svtemac_priv(dev);
  svtemac_xmit_check(dev);
  netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
  netif_wake_queue(p->dev);
}

int svtemac_init_rings(svtemac_devctrl* p) {
  p->tx_cbs = static_cast<svtemac_cb*>(kzalloc(sizeof(svtemac_cb) * NR_TX_DESC, GFP_KERNEL));
  p->rx_cbs = static_cast<svtemac_cb*>(kzalloc(sizeof(svtemac_cb) * NR_RX_DESC, GFP_KERNEL));
  if (!p->tx_cbs || !p->rx_cbs) {
    kfree(p->tx_cbs);
    kfree(p->rx_cbs);
    p->tx_cbs = p->rx_cbs = nullptr;
    return -ENODEV;
  }
  for (int i = 0; i < NR_RX_DESC; ++i) {
    p->rx_cbs[i].desc = i;
    emac_write(p, rx_desc(i), RX_BUF_SIZE << 16 | (i == NR_RX_DESC - 1 ? DESC_WRAP : 0));
    emac_write(p, rx_desc(i) + 4, 0);
  }
  for (int i = 0; i < NR_TX_DESC; ++i) {
    emac_write(p, tx_desc(i), i == NR_TX_DESC - 1 ? DESC_WRAP : 0);
    emac_write(p, tx_desc(i) + 4, 0);
  }
  p->tx_next = p->rx_refill = p->rx_read = 0;
  p->tx_inflight_head = p->tx_inflight_tail = p->tx_free_head = p->tx_free_tail = nullptr;
  p->tx_free_desc = NR_TX_DESC;
  atomic_set(&p->rxbuf_fill_lock, 1);
  assign_rx_buffers(p);
  emac_write(p, DMA_FC_ALLOC, 0x80000068);
  for (int i = 0; i < NR_TX_DESC; ++i) tx_free_push(p, &p->tx_cbs[i]);
  return 0;
}

void svtemac_uninit_dev(svtemac_devctrl* p) {
  emac_write(p, TX_CHAN + CH_CFG, 0);
  emac_write(p, RX_CHAN + CH_CFG, 0);
  emac_write(p, DMA_INTMASK, 0);
  if (p->tx_cbs)
    while (p->tx_inflight_head) tx_retire_head(p);
  if (p->rx_cbs) {
    for (int i = 0; i < NR_RX_DESC; ++i) {
      svtemac_cb* cb = &p->rx_cbs[i];
      if (!cb->skb) continue;
      unmap_single(p, cb->dma_addr, cb->dma_len, DMA_FROM_DEVICE);
      dev_kfree_skb_any(cb->skb);
      cb->skb = nullptr;
      emac_write(p, rx_desc(i) + 4, 0);
    }
  }
  kfree(p->tx_cbs);
  kfree(p->rx_cbs);
  p->tx_cbs = p->rx_cbs = nullptr;
}

const net_device_ops svtemac_netdev_ops = {
    .ndo_open = svtemac_net_open,
    .ndo_stop = svtemac_net_close,
    .ndo_start_xmit = svtemac_net_xmit,
    .ndo_set_rx_mode = svt_set_multicast_list,
    .ndo_set_mac_address = svt_set_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = svtemac_enet_ioctl,
    .ndo_tx_timeout = svtemac_net_timeout,
};

}  // namespace zelvo
