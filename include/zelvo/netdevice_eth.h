// Ethernet helpers of the network core: headers, addresses, device set-up.
#pragma once

#include <zelvo/netdevice.h>

namespace zelvo {

inline constexpr int ETH_ALEN = 6;
inline constexpr int ETH_HLEN = 14;
inline constexpr int ETH_DATA_LEN = 1500;
inline constexpr int ETH_ZLEN = 60;
inline constexpr int VLAN_HLEN = 4;  // an 802.1Q tag
inline constexpr u16 ETH_P_IP = 0x0800;
inline constexpr u16 ETH_P_ARP = 0x0806;
inline constexpr u16 ETH_P_802_3 = 0x0001;
inline constexpr u16 ETH_P_802_2 = 0x0004;
inline constexpr u16 ETH_P_ALL = 0x0003;
inline constexpr u16 ETH_P_802_3_MIN = 0x0600;

struct ethhdr {
  u8 h_dest[ETH_ALEN];
  u8 h_source[ETH_ALEN];
  u16 h_proto;  // network order
} __attribute__((packed));
static_assert(sizeof(ethhdr) == 14);

extern const header_ops eth_header_ops;

// The protocol of a received frame (network order); sets the packet type
// and pulls the Ethernet header.
u16 eth_type_trans(sk_buff* skb, net_device* dev);
int eth_header(sk_buff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, u32 len);
int eth_header_parse(const sk_buff* skb, u8* haddr);
// The destination of a header built without one: ARP for IPv4 (its
// result), else 0 with the source rewritten.
int eth_rebuild_header(sk_buff* skb);
int eth_header_cache(const neighbour* neigh, hh_cache* hh, u16 type);
void eth_header_cache_update(hh_cache* hh, const net_device* dev, const u8* haddr);
// An address change in two steps (the socket address carries the 6 bytes
// after its family): -EBUSY for a running device that cannot change it
// live, -EADDRNOTAVAIL for an invalid address, else 0; then the copy.
int eth_prepare_mac_addr_change(net_device* dev, void* p);
void eth_commit_mac_addr_change(net_device* dev, void* p);
int eth_mac_addr(net_device* dev, void* p);
int eth_change_mtu(net_device* dev, int new_mtu);
int eth_validate_addr(net_device* dev);
void eth_random_addr(u8* addr);
// The address as lower-case hex pairs joined by ':' and a newline, within
// a sysfs page; the characters written.
long sysfs_format_mac(char* buf, const u8* addr, int len);

inline bool is_zero_ether_addr(const u8* a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
inline bool is_multicast_ether_addr(const u8* a) { return a[0] & 1; }
inline bool is_broadcast_ether_addr(const u8* a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xFF; }
inline bool is_valid_ether_addr(const u8* a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }
inline bool ether_addr_equal(const u8* a, const u8* b) {
  for (int i = 0; i < ETH_ALEN; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace zelvo
