// Ethernet helpers: building and parsing the 14-byte header, classifying
// received frames, hardware addresses and the set-up of Ethernet devices.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/printk.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/random.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

namespace zelvo {

int eth_header(sk_buff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, u32 len) {
  auto* eth = reinterpret_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
  if (type != ETH_P_802_3 && type != ETH_P_802_2) eth->h_proto = cpu_to_be16(type);
  else eth->h_proto = cpu_to_be16(static_cast<u16>(len));
  memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
    memset(eth->h_dest, 0, ETH_ALEN);
    return ETH_HLEN;
  }
  if (daddr) {
    memcpy(eth->h_dest, daddr, ETH_ALEN);
    return ETH_HLEN;
  }
  return -ETH_HLEN;
}

int eth_header_parse(const sk_buff* skb, u8* haddr) {
  memcpy(haddr, reinterpret_cast<const ethhdr*>(skb_mac_header(skb))->h_source, ETH_ALEN);
  return ETH_ALEN;
}

// A header built without its destination (create gave -ETH_HLEN) gets it
// before transmission: ARP resolves IPv4 next hops; for other types there
// is nothing to ask, so only the source is made right.
int eth_rebuild_header(sk_buff* skb) {
  auto* eth = reinterpret_cast<ethhdr*>(skb->data);
  net_device* dev = skb->dev;
  if (eth->h_proto == cpu_to_be16(ETH_P_IP)) return arp_find(eth->h_dest, skb);
  printk(KERN_DEBUG "%s: unable to resolve type %X addresses.\n", dev->name, be16_to_cpu(eth->h_proto));
  memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
  return 0;
}

namespace {

ethhdr* cached_header(hh_cache* hh) { return reinterpret_cast<ethhdr*>(hh->hh_data + HH_DATA_MOD - ETH_HLEN); }

}  // namespace

int eth_header_cache(const neighbour* neigh, hh_cache* hh, u16 type) {
  if (type == ETH_P_802_3) return -1;
  ethhdr* eth = cached_header(hh);
  eth->h_proto = cpu_to_be16(type);
  memcpy(eth->h_source, neigh->dev->dev_addr, ETH_ALEN);
  memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
  hh->hh_len = ETH_HLEN;
  return 0;
}

void eth_header_cache_update(hh_cache* hh, const net_device*, const u8* haddr) {
  memcpy(cached_header(hh)->h_dest, haddr, ETH_ALEN);
}

long sysfs_format_mac(char* buf, const u8* addr, int len) {
  constexpr size_t PAGE = 4096;
  size_t n = 0;
  for (int i = 0; i < len; i++) n += scnprintf(buf + n, PAGE - n, "%02x%s", addr[i], i + 1 < len ? ":" : "");
  n += scnprintf(buf + n, PAGE - n, "\n");
  return static_cast<long>(n);
}

const header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .rebuild = eth_rebuild_header,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
};

u16 eth_type_trans(sk_buff* skb, net_device* dev) {
  skb->dev = dev;
  skb_reset_mac_header(skb);
  if (skb->len < ETH_HLEN) {
    // A runt cannot carry a header: hand it on as raw 802.2.
    return cpu_to_be16(ETH_P_802_2);
  }
  skb_pull(skb, ETH_HLEN);
  const ethhdr* eth = reinterpret_cast<const ethhdr*>(skb_mac_header(skb));
  if (is_multicast_ether_addr(eth->h_dest)) {
    skb->pkt_type = is_broadcast_ether_addr(eth->h_dest) ? PACKET_BROADCAST : PACKET_MULTICAST;
  } else if (!(dev->flags & IFF_LOOPBACK) && !ether_addr_equal(eth->h_dest, dev->dev_addr)) {
    skb->pkt_type = PACKET_OTHERHOST;
  }
  if (be16_to_cpu(eth->h_proto) >= ETH_P_802_3_MIN) return eth->h_proto;
  // Raw 802.3 (Novell) frames start with 0xFFFF; others are 802.2.
  if (skb->len >= 2 && skb->data[0] == 0xFF && skb->data[1] == 0xFF) return cpu_to_be16(ETH_P_802_3);
  return cpu_to_be16(ETH_P_802_2);
}

int eth_prepare_mac_addr_change(net_device* dev, void* p) {
  auto* addr = static_cast<const sockaddr*>(p);
  if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev)) return -EBUSY;
  if (!is_valid_ether_addr(reinterpret_cast<const u8*>(addr->sa_data))) return -EADDRNOTAVAIL;
  return 0;
}

void eth_commit_mac_addr_change(net_device* dev, void* p) {
  memcpy(dev->dev_addr, static_cast<const sockaddr*>(p)->sa_data, ETH_ALEN);
}

int eth_mac_addr(net_device* dev, void* p) {
  int err = eth_prepare_mac_addr_change(dev, p);
  if (err) return err;
  eth_commit_mac_addr_change(dev, p);
  dev->addr_assign_type = 0;
  return 0;
}

int eth_change_mtu(net_device* dev, int new_mtu) {
  if (new_mtu < 68 || new_mtu > ETH_DATA_LEN) return -EINVAL;
  dev->mtu = static_cast<u32>(new_mtu);
  return 0;
}

int eth_validate_addr(net_device* dev) {
  return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

void eth_random_addr(u8* addr) {
  get_random_bytes(addr, ETH_ALEN);
  addr[0] &= 0xFE;  // clear multicast
  addr[0] |= 0x02;  // set local assignment
}

void ether_setup(net_device* dev) {
  dev->header_ops = &eth_header_ops;
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 1000;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  memset(dev->broadcast, 0xFF, ETH_ALEN);
}

net_device* alloc_etherdev_mqs(int sizeof_priv, u32 txqs, u32 rxqs) {
  return alloc_netdev_mqs(sizeof_priv, "eth%d", ether_setup, txqs, rxqs);
}

}  // namespace zelvo
