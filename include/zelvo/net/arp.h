// ARP: IPv4's neighbour table and the resolution protocol that fills it.
#pragma once

#include <zelvo/net/neighbour.h>
#include <zelvo/socket.h>
#include <zelvo/types.h>

namespace zelvo {

struct pernet_operations;

inline constexpr u16 ARPOP_REQUEST = 1, ARPOP_REPLY = 2, ARPOP_RREQUEST = 3, ARPOP_RREPLY = 4;
// The link-layer type of reverse ARP frames.
inline constexpr u16 ETH_P_RARP = 0x8035;

// The fixed part of an ARP packet (network order), followed by sender
// hardware address, sender IP, target hardware address, target IP.
struct arphdr {
  u16 ar_hrd;
  u16 ar_pro;
  u8 ar_hln;
  u8 ar_pln;
  u16 ar_op;
};
static_assert(sizeof(arphdr) == 8);

extern neigh_table arp_tbl;

// The request record of the ARP ioctls, as programs pass it.
struct arpreq {
  sockaddr arp_pa;       // the IPv4 address
  sockaddr arp_ha;       // hardware type, then the hardware address
  u32 arp_flags;         // ATF_*
  sockaddr arp_netmask;  // of a published (proxy) entry
  char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68);
inline constexpr u32 ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20, ATF_DONTPUB = 0x40;
inline constexpr u32 SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;
// Deletes, reads or sets an ARP or proxy entry from the user record at arg.
int arp_ioctl(net* n, u32 cmd, u32 arg);

// The namespace record that makes /proc/net/arp.
extern pernet_operations arp_net_ops;
void arp_init();
sk_buff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                    const u8* src_hw, const u8* target_hw);
void arp_xmit(sk_buff* skb);
void arp_send(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw, const u8* src_hw,
              const u8* target_hw);
int arp_mc_map(u32 addr, u8* haddr, net_device* dev, int dir);
int arp_invalidate(net_device* dev, u32 ip);
// Forgets the neighbours learned through a device.
void arp_ifdown(net_device* dev);
// Fills haddr with the next hop's hardware address: 0, or 1 when the
// packet waits for resolution (or was dropped).
int arp_find(u8* haddr, sk_buff* skb);
// The ARP entry of a next hop on dev, created when missing; an error pointer on failure.
neighbour* __ipv4_neigh_lookup_create(net_device* dev, u32 nexthop);

}  // namespace zelvo
