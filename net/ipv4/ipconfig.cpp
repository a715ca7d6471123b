// Boot-time IP configuration: the "ip=", "nfsaddrs=" and "dhcpclass="
// options, and a late start-up step that opens the candidate interfaces,
// asks a DHCP or BOOTP server for an address, configures the chosen
// interface and its default route, and reports the result in /proc/net/pnp.
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/udp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/random.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/utsname.h>

namespace zelvo {

inline constexpr u32 NONE = 0xFFFFFFFF;
inline constexpr u32 IC_BOOTP = 1, IC_RARP = 2, IC_USE_DHCP = 0x100, IC_PROTO = 0xFF;

u32 ic_myaddr = NONE, ic_netmask = NONE, ic_gateway = NONE, ic_servaddr = NONE, ic_addrservaddr = NONE,
    root_server_addr = NONE;
u32 ic_nameservers[3] = {NONE, NONE, NONE};
char ic_domain[64];
char root_server_path[256];
char user_dev_name[IFNAMSIZ];
char vendor_class_identifier[253];
int ic_enable, ic_set_manually, ic_host_name_set, ic_dev_mtu;
u32 ic_proto_enabled = IC_PROTO | IC_USE_DHCP, ic_proto_used, ic_got_reply;
u8 ic_dhcp_msgtype;

namespace {

struct ic_device {
  ic_device* next;
  net_device* dev;
  u32 flags;
  u32 able;
  u32 xid;
};

ic_device* ic_first_dev;
net_device* ic_dev;
u32 ic_dev_xid;
u32 ic_proto_have_if;
spinlock ic_recv_lock;
u32 ic_bootp_start;

constexpr u8 MAGIC[4] = {99, 130, 83, 99};
constexpr u32 BOOTP_MIN_MTU = 364;

struct bootp_pkt {
  iphdr iph;
  udphdr udph;
  u8 op, htype, hlen, hops;
  u32 xid;
  u16 secs, flags;
  u32 client_ip, your_ip, server_ip, relay_ip;
  u8 hw_addr[16];
  u8 serv_name[64];
  u8 boot_file[128];
  u8 exten[312];
} __attribute__((packed));
static_assert(sizeof(bootp_pkt) == 576);

u32 in_aton(const char* s) {
  u32 l = 0;
  for (int i = 0; i < 4; ++i) {
    u32 v = 0;
    while (isdigit(*s)) v = v * 10 + static_cast<u32>(*s++ - '0');
    l = l << 8 | (v & 0xFF);
    if (*s == '.') ++s;
  }
  return cpu_to_be32(l);
}

// A protocol name: 1 when it enables configuration.
int ic_proto_name(const char* name) {
  if (!strcmp(name, "on") || !strcmp(name, "any")) return 1;
  if (!strcmp(name, "off") || !strcmp(name, "none")) return 0;
  if (!strcmp(name, "dhcp")) {
    ic_proto_enabled &= ~IC_RARP;
    return 1;
  }
  if (!strcmp(name, "bootp")) {
    ic_proto_enabled &= ~(IC_RARP | IC_USE_DHCP);
    return 1;
  }
  if (!strcmp(name, "rarp")) {
    ic_proto_enabled &= ~(IC_BOOTP | IC_USE_DHCP);
    return 1;
  }
  if (!strcmp(name, "both")) {
    ic_proto_enabled &= ~IC_USE_DHCP;
    return 1;
  }
  return 0;
}

void text_opt(char* dst, u32 size, const u8* src, u32 len) {
  if (!len) return;
  if (len >= size) len = size - 1;
  memcpy(dst, src, len);
  dst[len] = 0;
}

// One option of a reply.
void ic_do_bootp_ext(const u8* ext) {
  u8 tag = ext[0], len = ext[1];
  const u8* v = ext + 2;
  switch (tag) {
    case 1:
      if (ic_netmask == NONE && len >= 4) memcpy(&ic_netmask, v, 4);
      break;
    case 3:
      if (ic_gateway == NONE && len >= 4) memcpy(&ic_gateway, v, 4);
      break;
    case 6:
      for (int i = 0, j = 0; i < len / 4 && j < 3; ++i) {
        while (j < 3 && ic_nameservers[j] != NONE) ++j;
        if (j < 3) memcpy(&ic_nameservers[j++], v + 4 * i, 4);
      }
      break;
    case 12:
      if (len) {
        text_opt(utsname()->nodename, 64, v, len);
        ic_host_name_set = 1;
      }
      break;
    case 15:
      text_opt(ic_domain, sizeof ic_domain, v, len);
      break;
    case 17:
      if (!root_server_path[0]) text_opt(root_server_path, sizeof root_server_path, v, len);
      break;
    case 26:
      if (len >= 2) ic_dev_mtu = v[0] << 8 | v[1];
      break;
    case 40:
      text_opt(utsname()->domainname, 64, v, len);
      break;
  }
}

ic_device* ic_find(net_device* dev) {
  for (ic_device* d = ic_first_dev; d; d = d->next)
    if (d->dev == dev) return d;
  return nullptr;
}

int ic_bootp_recv(sk_buff* skb, net_device* dev, packet_type*, net_device*) {
  if (skb->pkt_type == PACKET_OTHERHOST) goto drop;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return 1;
  {
    if (skb->len < sizeof(iphdr) + sizeof(udphdr)) goto drop;
    auto* b = reinterpret_cast<bootp_pkt*>(skb->data);
    u32 tot = be16_to_cpu(b->iph.tot_len);
    if (b->iph.ihl_version != 0x45 || b->iph.protocol != 17) goto drop;
    if (b->iph.frag_off & cpu_to_be16(0x3FFF)) {
      printk(KERN_ERR "DHCP/BOOTP: Ignoring fragmented reply\n");
      goto drop;
    }
    if (skb->len < tot || ip_fast_csum(&b->iph, 5)) goto drop;
    if (b->udph.source != cpu_to_be16(67) || b->udph.dest != cpu_to_be16(68)) goto drop;
    u32 ulen = be16_to_cpu(b->udph.len);
    if (ulen > tot - sizeof(iphdr)) goto drop;
    // The fixed BOOTP fields must be there before any is read.
    if (ulen < 244 || tot < sizeof(iphdr) + 244) goto drop;
    u32 ext_len = ulen - 244;
    spin_lock(&ic_recv_lock);
    ic_device* d = ic_find(dev);
    if (ic_got_reply || !d) goto unlock;
    if (b->op != 2 || b->xid != d->xid) {
      printk(KERN_ERR "DHCP/BOOTP: Reply not for us, op[%x] xid[%x]\n", b->op, b->xid);
      goto unlock;
    }
    if (b->xid != ic_dev_xid) {
      printk(KERN_ERR "DHCP/BOOTP: Ignoring delayed packet\n");
      goto unlock;
    }
    {
      // Options end where the IP datagram does, never past the buffer.
      const u8* end = skb->data + tot;
      const u8* ext = b->exten;
      if (ext_len >= 4 && !memcmp(ext, MAGIC, 4)) {
        if (ic_proto_enabled & IC_USE_DHCP) {
          u8 mt = 0;
          u32 server_id = NONE;
          for (const u8* p = ext + 4; p < end;) {
            if (*p == 0) {
              ++p;
              continue;
            }
            if (*p == 255 || p + 1 >= end || p + 2 + p[1] >= end) break;
            if (p[0] == 53 && p[1]) mt = p[2];
            if (p[0] == 54 && p[1] >= 4) memcpy(&server_id, p + 2, 4);
            p += 2 + p[1];
          }
          if (mt == 2) {
            if (ic_myaddr != NONE) goto unlock;
            ic_myaddr = b->your_ip;
            ic_servaddr = server_id;
            if (server_id != NONE && server_id != b->server_ip) b->server_ip = server_id;
          } else if (mt == 5) {
            if (memcmp(dev->dev_addr, b->hw_addr, dev->addr_len)) goto unlock;
          } else {
            ic_myaddr = NONE;
            ic_servaddr = NONE;
            goto unlock;
          }
          ic_dhcp_msgtype = mt;
        }
        for (const u8* p = ext + 4; p < end;) {
          if (*p == 0) {
            ++p;
            continue;
          }
          if (*p == 255 || p + 1 >= end || p + 2 + p[1] >= end) break;
          ic_do_bootp_ext(p);
          p += 2 + p[1];
        }
      }
      ic_dev = dev;
      ic_myaddr = b->your_ip;
      ic_servaddr = b->server_ip;
      ic_addrservaddr = b->iph.saddr;
      if (ic_gateway == NONE && b->relay_ip) ic_gateway = b->relay_ip;
      if (ic_nameservers[0] == NONE) ic_nameservers[0] = ic_servaddr;
      ic_got_reply = IC_BOOTP;
    }
  unlock:
    spin_unlock(&ic_recv_lock);
  }
drop:
  kfree_skb(skb);
  return 0;
}

packet_type bootp_packet_type = {.type = cpu_to_be16(ETH_P_IP), .dev = nullptr, .func = ic_bootp_recv};

// A reverse ARP reply: the server tells the device (the target hardware
// address) its address (the target IP); the sender IP is the server.
int ic_rarp_recv(sk_buff* skb, net_device* dev, packet_type*, net_device*) {
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return 1;
  if (pskb_may_pull(skb, sizeof(arphdr))) {
    const auto* rarp = reinterpret_cast<const arphdr*>(skb_network_header(skb));
    const u32 body = sizeof(arphdr) + 2 * (dev->addr_len + 4u);
    if (rarp->ar_hln == dev->addr_len && be16_to_cpu(rarp->ar_hrd) == dev->type &&
        rarp->ar_op == cpu_to_be16(ARPOP_RREPLY) && rarp->ar_pro == cpu_to_be16(ETH_P_IP) &&
        pskb_may_pull(skb, body)) {
      // The pull may have moved the data.
      const u8* sha = skb_network_header(skb) + sizeof(arphdr);
      const u8* tha = sha + dev->addr_len + 4;
      u32 sip, tip;
      memcpy(&sip, sha + dev->addr_len, 4);
      memcpy(&tip, tha + dev->addr_len, 4);
      spin_lock(&ic_recv_lock);
      if (!ic_got_reply && ic_find(dev) && !memcmp(tha, dev->dev_addr, dev->addr_len) &&
          (ic_servaddr == NONE || ic_servaddr == sip)) {
        ic_dev = dev;
        if (ic_myaddr == NONE) ic_myaddr = tip;
        ic_servaddr = ic_addrservaddr = sip;
        ic_got_reply = IC_RARP;
      }
      spin_unlock(&ic_recv_lock);
    }
  }
  kfree_skb(skb);
  return 0;
}

packet_type rarp_packet_type = {.type = cpu_to_be16(ETH_P_RARP), .dev = nullptr, .func = ic_rarp_recv};

// Asks who we are: a broadcast naming our hardware address twice.
void ic_rarp_send_if(ic_device* d) {
  net_device* dev = d->dev;
  arp_send(ARPOP_RREQUEST, ETH_P_RARP, 0, dev, 0, nullptr, dev->dev_addr, dev->dev_addr);
}

void ic_bootp_send_if(ic_device* d, u32 jiffies_diff) {
  net_device* dev = d->dev;
  u32 hlen = ll_reserved_space(dev);
  sk_buff* skb = alloc_skb(sizeof(bootp_pkt) + hlen + 15 + dev->needed_tailroom, GFP_KERNEL);
  if (!skb) return;
  skb_reserve(skb, static_cast<int>(hlen));
  skb_reset_network_header(skb);
  auto* b = reinterpret_cast<bootp_pkt*>(skb_put(skb, sizeof(bootp_pkt)));
  memset(b, 0, sizeof *b);
  b->iph.ihl_version = 0x45;
  b->iph.tot_len = cpu_to_be16(sizeof(bootp_pkt));
  b->iph.frag_off = cpu_to_be16(0x4000);
  b->iph.ttl = 64;
  b->iph.protocol = 17;
  b->iph.daddr = 0xFFFFFFFF;
  b->iph.check = ip_fast_csum(&b->iph, 5);
  b->udph.source = cpu_to_be16(68);
  b->udph.dest = cpu_to_be16(67);
  b->udph.len = cpu_to_be16(sizeof(bootp_pkt) - sizeof(iphdr));
  b->op = 1;
  b->htype = dev->type < 256 ? static_cast<u8>(dev->type) : dev->type == 774 ? 1 : static_cast<u8>(dev->type);
  b->hlen = dev->addr_len;
  memcpy(b->hw_addr, dev->dev_addr, dev->addr_len);
  b->secs = cpu_to_be16(static_cast<u16>(jiffies_diff / 1000));
  b->xid = d->xid;
  memcpy(b->exten, MAGIC, 4);
  u8* e = b->exten + 4;
  if (ic_proto_enabled & IC_USE_DHCP) {
    *e++ = 53;
    *e++ = 1;
    *e++ = ic_servaddr == NONE ? 1 : 3;
    if (ic_servaddr != NONE) {
      *e++ = 54;
      *e++ = 4;
      memcpy(e, &ic_servaddr, 4);
      e += 4;
      *e++ = 50;
      *e++ = 4;
      memcpy(e, &ic_myaddr, 4);
      e += 4;
    }
    static const u8 params[8] = {1, 3, 6, 12, 15, 17, 26, 40};
    *e++ = 55;
    *e++ = 8;
    memcpy(e, params, 8);
    e += 8;
    if (ic_host_name_set) {
      u32 n = static_cast<u32>(strlen(utsname()->nodename));
      *e++ = 12;
      *e++ = static_cast<u8>(n);
      memcpy(e, utsname()->nodename, n);
      e += n;
    }
    if (vendor_class_identifier[0]) {
      u32 n = static_cast<u32>(strlen(vendor_class_identifier));
      if (n > 60) n = 60;  // keeps the options inside their area
      printk(KERN_INFO "DHCP: sending class identifier \"%s\"\n", vendor_class_identifier);
      *e++ = 60;
      *e++ = static_cast<u8>(n);
      memcpy(e, vendor_class_identifier, n);
      e += n;
    }
  } else {
    static const u8 fixed[][2] = {{1, 4}, {3, 4}, {5, 8}, {12, 32}, {40, 32}, {17, 40}};
    for (auto& f : fixed) {
      *e++ = f[0];
      *e++ = f[1];
      e += f[1];
    }
    *e++ = 57;
    *e++ = 2;
    *e++ = 1;
    *e++ = 150;
  }
  *e = 255;
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_IP);
  if (dev->header_ops && dev->header_ops->create &&
      dev->header_ops->create(skb, dev, ETH_P_IP, dev->broadcast, dev->dev_addr, skb->len) < 0) {
    kfree_skb(skb);
    printk("E");
    return;
  }
  if (dev_queue_xmit(skb) < 0) printk("E");
}

bool ic_is_init_dev(net_device* dev) {
  if (dev->flags & IFF_LOOPBACK) return false;
  if (user_dev_name[0]) return !strcmp(dev->name, user_dev_name);
  return (dev->flags & (IFF_BROADCAST | IFF_POINTOPOINT)) && strncmp(dev->name, "dummy", 5);
}

int ic_open_devs() {
  rtnl_lock();
  net_device* dev;
  for_each_netdev(&init_net, dev) {
    if (!(dev->flags & IFF_LOOPBACK)) continue;
    if (dev_change_flags(dev, dev->flags | IFF_UP) < 0) printk(KERN_ERR "IP-Config: Failed to open %s\n", dev->name);
  }
  ic_device** last = &ic_first_dev;
  for_each_netdev(&init_net, dev) {
    if (!ic_is_init_dev(dev)) continue;
    u32 able = 0;
    if (dev->mtu >= BOOTP_MIN_MTU) able |= IC_BOOTP;
    else printk(KERN_WARNING "DHCP/BOOTP: Ignoring device %s, MTU %d too small", dev->name, dev->mtu);
    if (!(dev->flags & IFF_NOARP)) able |= IC_RARP;
    able &= ic_proto_enabled;
    if (ic_proto_enabled && !able) continue;
    u32 oflags = dev->flags;
    if (dev_change_flags(dev, oflags | IFF_UP) < 0) {
      printk(KERN_ERR "IP-Config: Failed to open %s\n", dev->name);
      continue;
    }
    auto* d = static_cast<ic_device*>(kzalloc(sizeof(ic_device), GFP_KERNEL));
    if (!d) {
      rtnl_unlock();
      return -ENOMEM;
    }
    d->dev = dev;
    d->flags = oflags;
    d->able = able;
    if (able & IC_BOOTP) get_random_bytes(&d->xid, sizeof d->xid);
    *last = d;
    last = &d->next;
    ic_proto_have_if |= able;
  }
  rtnl_unlock();
  if (!ic_first_dev) {
    if (user_dev_name[0]) printk(KERN_ERR "IP-Config: Device `%s' not found\n", user_dev_name);
    else printk(KERN_ERR "IP-Config: No network devices available\n");
    return -ENODEV;
  }
  for (u32 waited = 0; waited < 120000; ++waited) {
    for (ic_device* d = ic_first_dev; d; d = d->next)
      if (netif_carrier_ok(d->dev)) return 0;
    msleep(1);
  }
  return 0;
}

void ic_close_devs() {
  rtnl_lock();
  while (ic_device* d = ic_first_dev) {
    ic_first_dev = d->next;
    if (d->dev != ic_dev) dev_change_flags(d->dev, d->flags);
    kfree(d);
  }
  rtnl_unlock();
}

int ic_dynamic() {
  bool do_bootp = ic_proto_have_if & IC_BOOTP;
  bool do_rarp = ic_proto_have_if & IC_RARP;
  if (!ic_proto_enabled) {
    printk(KERN_ERR "IP-Config: Incomplete network configuration information\n");
    return -1;
  }
  if ((ic_proto_enabled & IC_BOOTP) && !do_bootp) printk(KERN_ERR "DHCP/BOOTP: No suitable device found\n");
  if ((ic_proto_enabled & IC_RARP) && !do_rarp) printk(KERN_ERR "RARP: No suitable device found\n");
  if (!do_bootp && !do_rarp) return -1;
  if (do_bootp) {
    for (u32& ns : ic_nameservers) ns = NONE;
    dev_add_pack(&bootp_packet_type);
  }
  if (do_rarp) dev_add_pack(&rarp_packet_type);
  printk(KERN_NOTICE "Sending %s%s%s requests .",
         do_bootp ? (ic_proto_enabled & IC_USE_DHCP ? "DHCP" : "BOOTP") : "", do_bootp && do_rarp ? " and " : "",
         do_rarp ? "RARP" : "");
  ic_bootp_start = jiffies;
  u32 r;
  get_random_bytes(&r, sizeof r);
  u32 timeout = 2000 + r % 1000;
  int cycles = 6;
  ic_device* d = ic_first_dev;
  for (;;) {
    ic_dev_xid = d->xid;
    if (do_bootp && (d->able & IC_BOOTP)) ic_bootp_send_if(d, jiffies - ic_bootp_start);
    if (do_rarp && (d->able & IC_RARP)) ic_rarp_send_if(d);
    u32 wait = d->next ? 500 : timeout;
    u32 start = jiffies;
    while (static_cast<s32>(jiffies - (start + wait)) < 0 && !ic_got_reply) schedule_timeout_uninterruptible(1);
    if (ic_got_reply == IC_BOOTP && (ic_proto_enabled & IC_USE_DHCP) && ic_dhcp_msgtype != 5) {
      ic_got_reply = 0;
      printk(",");
      continue;
    }
    if (ic_got_reply) {
      printk(" OK\n");
      break;
    }
    if ((d = d->next)) continue;
    if (!--cycles) {
      printk(" timed out!\n");
      break;
    }
    d = ic_first_dev;
    timeout = timeout * 7 / 4;
    if (timeout > 30000) timeout = 30000;
    printk(".");
  }
  if (do_bootp) dev_remove_pack(&bootp_packet_type);
  if (do_rarp) dev_remove_pack(&rarp_packet_type);
  if (!ic_got_reply) {
    ic_myaddr = NONE;
    return -1;
  }
  printk("IP-Config: Got %s answer from %pI4, ",
         ic_got_reply == IC_RARP ? "RARP" : ic_proto_enabled & IC_USE_DHCP ? "DHCP" : "BOOTP", &ic_addrservaddr);
  printk("my address is %pI4\n", &ic_myaddr);
  return 0;
}

int ic_setup_if() {
  in_device* in_dev = __in_dev_get_rtnl(ic_dev);
  if (!in_dev) {
    printk(KERN_ERR "IP-Config: Unable to set interface address (%d)\n", -ENODEV);
    return -1;
  }
  inet_ifaddr* ifa = inet_alloc_ifa();
  if (!ifa) {
    printk(KERN_ERR "IP-Config: Unable to set interface address (%d)\n", -ENOBUFS);
    return -1;
  }
  ifa->ifa_local = ifa->ifa_address = ic_myaddr;
  ifa->ifa_mask = ic_netmask;
  ifa->ifa_prefixlen = static_cast<u8>(inet_mask_len(ic_netmask));
  ifa->ifa_broadcast = ic_myaddr | ~ic_netmask;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  memcpy(ifa->ifa_label, ic_dev->name, IFNAMSIZ);
  set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  rtnl_lock();
  int err = __inet_insert_ifa(ifa, nullptr, 0);
  if (!err && ic_dev_mtu) {
    int merr = dev_set_mtu(ic_dev, ic_dev_mtu);
    if (merr < 0) printk(KERN_ERR "IP-Config: Unable to set interface mtu to %d (%d)\n", ic_dev_mtu, merr);
  }
  rtnl_unlock();
  if (err) {
    printk(KERN_ERR "IP-Config: Unable to set interface address (%d)\n", err);
    return -1;
  }
  return 0;
}

int ic_defaults() {
  if (!ic_host_name_set) snprintf(utsname()->nodename, 65, "%pI4", &ic_myaddr);
  if (root_server_addr == NONE) root_server_addr = ic_servaddr;
  if (ic_netmask == NONE) {
    u32 a = be32_to_cpu(ic_myaddr);
    if (!(a & 0x80000000)) ic_netmask = cpu_to_be32(0xFF000000);
    else if ((a & 0xC0000000) == 0x80000000) ic_netmask = cpu_to_be32(0xFFFF0000);
    else if ((a & 0xE0000000) == 0xC0000000) ic_netmask = cpu_to_be32(0xFFFFFF00);
    else {
      printk(KERN_ERR "IP-Config: Unable to guess netmask for address %pI4\n", &ic_myaddr);
      return -1;
    }
    printk("IP-Config: Guessing netmask %pI4\n", &ic_netmask);
  }
  return 0;
}

int ic_set_default_route() {
  if (ic_gateway == NONE) return 0;
  if ((ic_gateway ^ ic_myaddr) & ic_netmask) {
    printk(KERN_ERR "IP-Config: Gateway not on directly connected network\n");
    return -1;
  }
  fib_config cfg = {};
  cfg.fc_table = RT_TABLE_MAIN;
  cfg.fc_protocol = RTPROT_BOOT;
  cfg.fc_scope = RT_SCOPE_UNIVERSE;
  cfg.fc_type = RTN_UNICAST;
  cfg.fc_gw = ic_gateway;
  cfg.fc_nlflags = 0x400;
  cfg.fc_nlinfo_net = &init_net;
  rtnl_lock();
  fib_table* tb = fib_new_table(&init_net, RT_TABLE_MAIN);
  int err = tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
  if (!err) rt_cache_flush(&init_net);
  rtnl_unlock();
  if (err) {
    printk(KERN_ERR "IP-Config: Cannot add default route (%d)\n", err);
    return -1;
  }
  return 0;
}

int pnp_seq_show(seq_file* seq, void*) {
  if (ic_proto_used & IC_PROTO)
    seq_printf(seq, "#PROTO: %s\n",
               (ic_proto_used & IC_RARP) ? "RARP" : (ic_proto_used & IC_USE_DHCP) ? "DHCP" : "BOOTP");
  else seq_puts(seq, "#MANUAL\n");
  if (ic_domain[0]) seq_printf(seq, "domain %s\n", ic_domain);
  for (u32 ns : ic_nameservers)
    if (ns != NONE) seq_printf(seq, "nameserver %pI4\n", &ns);
  if (ic_servaddr != NONE) seq_printf(seq, "bootserver %pI4\n", &ic_servaddr);
  return 0;
}

int pnp_seq_open(inode*, file* f) { return single_open(f, pnp_seq_show, nullptr); }

const file_operations pnp_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = pnp_seq_open, .release = single_release};

}  // namespace

u32 root_nfs_parse_addr(char* name) {
  int octets = 0;
  char* cp = name;
  while (octets < 4) {
    char* start = cp;
    while (isdigit(*cp)) ++cp;
    if (cp == start || cp - start > 3) break;
    ++octets;
    if (*cp == '.' && octets < 4) ++cp;
    else break;
  }
  if (octets == 4 && (*cp == ':' || *cp == 0)) {
    u32 addr;
    if (*cp == ':') *cp++ = 0;
    addr = in_aton(name);
    memmove(name, cp, strlen(cp) + 1);
    return addr;
  }
  return NONE;
}

int ip_auto_config_setup(char* addrs) {
  ic_set_manually = 1;
  ic_enable = 1;
  if (ic_proto_name(addrs)) return 1;
  if (!*addrs || !strcmp(addrs, "off") || !strcmp(addrs, "none")) {
    ic_enable = 0;
    return 1;
  }
  for (u32& ns : ic_nameservers) ns = NONE;
  char* ip = addrs;
  for (int num = 0; ip && num <= 8; ++num) {
    char* cp = strchr(ip, ':');
    if (cp) *cp++ = 0;
    if (*ip) {
      switch (num) {
        case 0: ic_myaddr = in_aton(ip) ? in_aton(ip) : NONE; break;
        case 1: ic_servaddr = in_aton(ip) ? in_aton(ip) : NONE; break;
        case 2: ic_gateway = in_aton(ip) ? in_aton(ip) : NONE; break;
        case 3: ic_netmask = in_aton(ip) ? in_aton(ip) : NONE; break;
        case 4: {
          char* dot = strchr(ip, '.');
          if (dot) {
            *dot = 0;
            strlcpy(utsname()->domainname, dot + 1, 65);
          }
          strlcpy(utsname()->nodename, ip, 65);
          ic_host_name_set = 1;
          break;
        }
        case 5: strlcpy(user_dev_name, ip, sizeof user_dev_name); break;
        case 6:
          if (!ic_proto_name(ip) && ic_myaddr == NONE) ic_enable = 0;
          break;
        case 7: ic_nameservers[0] = in_aton(ip) ? in_aton(ip) : NONE; break;
        case 8: ic_nameservers[1] = in_aton(ip) ? in_aton(ip) : NONE; break;
      }
    }
    ip = cp;
  }
  return 1;
}
__setup("ip=", ip_auto_config_setup);

int nfsaddrs_config_setup(char* addrs) { return ip_auto_config_setup(addrs); }
__setup("nfsaddrs=", nfsaddrs_config_setup);

int vendor_class_identifier_setup(char* addrs) {
  if (strlcpy(vendor_class_identifier, addrs, sizeof vendor_class_identifier) >= sizeof vendor_class_identifier)
    printk(KERN_WARNING "DHCP: vendorclass too long, truncated to \"%s\"", vendor_class_identifier);
  return 1;
}
__setup("dhcpclass=", vendor_class_identifier_setup);

int ip_auto_config() {
  static bool proc_made;
  if (!proc_made && init_net.proc_net) proc_made = proc_create("pnp", 0444, init_net.proc_net, &pnp_seq_fops);
  if (!ic_enable) return 0;
  int retries = 1;
  for (;;) {
    int err = 0;
    for (int tries = 0; tries < 12; ++tries) {
      bool found = false;
      rtnl_lock();
      net_device* dev;
      for_each_netdev(&init_net, dev) found = found || ic_is_init_dev(dev);
      rtnl_unlock();
      if (found) break;
      if (tries == 11) return -ENODEV;
      msleep(1000);
    }
    err = ic_open_devs();
    if (err) return err;
    msleep(10);
    if (ic_myaddr == NONE || ic_first_dev->next) {
      if (ic_dynamic() < 0) {
        ic_close_devs();
        if (retries-- > 0) {
          printk(KERN_ERR "IP-Config: Reopening network devices...\n");
          continue;
        }
        printk(KERN_ERR "IP-Config: Auto-configuration of network failed\n");
        return -1;
      }
    } else {
      ic_dev = ic_first_dev->dev;
    }
    break;
  }
  u32 addr = root_nfs_parse_addr(root_server_path);
  if (root_server_addr == NONE) root_server_addr = addr;
  if (ic_defaults() < 0) return -1;
  ic_close_devs();
  if (ic_setup_if() < 0 || ic_set_default_route() < 0) return -1;
  ic_proto_used = ic_got_reply | (ic_proto_enabled & IC_USE_DHCP);
  printk(KERN_INFO "IP-Config: Complete:\n");
  printk(KERN_INFO "     device=%s, hwaddr=%*phC, ipaddr=%pI4, mask=%pI4, gw=%pI4\n", ic_dev->name,
         ic_dev->addr_len, ic_dev->dev_addr, &ic_myaddr, &ic_netmask, &ic_gateway);
  printk(KERN_INFO "     host=%s, domain=%s, nis-domain=%s\n", utsname()->nodename, ic_domain,
         utsname()->domainname);
  printk(KERN_INFO "     bootserver=%pI4, rootserver=%pI4, rootpath=%s", &ic_servaddr, &root_server_addr,
         root_server_path);
  if (ic_dev_mtu) printk(", mtu=%d", ic_dev_mtu);
  bool first = true;
  for (int i = 0; i < 3; ++i) {
    if (ic_nameservers[i] == NONE) continue;
    if (first) printk("     nameserver%u=%pI4", i, &ic_nameservers[i]);
    else printk(", nameserver%u=%pI4", i, &ic_nameservers[i]);
    first = false;
  }
  printk("\n");
  return 0;
}
late_initcall(ip_auto_config);

}  // namespace zelvo
