// Virtual-function and port items of link messages for a driver that
// handles them: what a description carries, the room reserved for it, and
// set requests reaching the driver's hooks (or refused before they do).
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/pci.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "ktest_link_request.h"

namespace zelvo {
namespace {

// What the driver's hooks were handed.
struct vf_calls {
  int calls;
  int vf;
  u8 mac0;
  u16 vlan;
  u8 qos;
  int rate;
  bool spoofchk;
  int port_vf;
  u8 port_request;
  ifmap map;
  int port_get_result;
} seen;

int vf_mac(net_device*, int vf, u8* mac) {
  seen.calls++;
  seen.vf = vf;
  seen.mac0 = mac[0];
  return 0;
}
int vf_vlan(net_device*, int vf, u16 vlan, u8 qos) {
  seen.calls++;
  seen.vf = vf;
  seen.vlan = vlan;
  seen.qos = qos;
  return 0;
}
int vf_rate(net_device*, int vf, int rate) {
  seen.calls++;
  seen.vf = vf;
  seen.rate = rate;
  return 0;
}
int vf_spoof(net_device*, int vf, bool setting) {
  seen.calls++;
  seen.vf = vf;
  seen.spoofchk = setting;
  return 0;
}
int vf_config(net_device*, int, ifla_vf_info*) { return -EINVAL; }
int port_set(net_device*, int vf, nlattr* port[]) {
  seen.calls++;
  seen.port_vf = vf;
  seen.port_request = port[IFLA_PORT_REQUEST] ? nla_get_u8(port[IFLA_PORT_REQUEST]) : 0;
  return 0;
}
int port_get(net_device*, int, sk_buff* skb) {
  if (seen.port_get_result) return seen.port_get_result;
  return nla_put_u16(skb, IFLA_PORT_RESPONSE, 0x100);
}
int set_config(net_device*, ifmap* map) {
  seen.calls++;
  seen.map = *map;
  return 0;
}

net_device_ops vf_ops() {
  net_device_ops ops = ktest::test_nic_ops;
  ops.ndo_vf_mac_set = vf_mac;
  ops.ndo_vf_vlan_set = vf_vlan;
  ops.ndo_vf_rate_set = vf_rate;
  ops.ndo_vf_spoof_check_set = vf_spoof;
  ops.ndo_vf_config_get = vf_config;
  ops.ndo_vf_port_set = port_set;
  ops.ndo_vf_port_get = port_get;
  ops.ndo_set_config = set_config;
  return ops;
}

// A device of that driver below a bus device.
struct vf_fixture {
  net_device_ops ops = vf_ops();
  device parent = {};
  net_device* dev = ktest::add_test_nic(61);
  socket* sock = nullptr;
  vf_fixture() {
    seen = {};
    if (!dev) return;
    dev->netdev_ops = &ops;
    dev->dev.parent = &parent;
    sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock);
  }
  ~vf_fixture() {
    if (sock) sock_release(sock);
    if (!dev) return;
    dev->dev.parent = nullptr;
    dev->netdev_ops = &ktest::test_nic_ops;
    ktest::remove_test_nic(dev);
  }
  // Gets the device's description with the filter mask into answer: its
  // length, or a negative error.
  int get(u32 mask, u8* answer, u32 size) {
    ktest::link_request req(RTM_GETLINK, 0);
    req.hdr()->nlmsg_flags = NLM_F_REQUEST;
    req.ifm()->ifi_index = dev->ifindex;
    req.put_u32(IFLA_EXT_MASK, mask);
    req.hdr()->nlmsg_len = req.len;
    msghdr m = {};
    kvec iov = {req.buf, req.len};
    if (kernel_sendmsg(sock, &m, &iov, 1, req.len) != static_cast<int>(req.len)) return -EIO;
    msghdr r = {};
    kvec riov = {answer, size};
    return kernel_recvmsg(sock, &r, &riov, 1, size, MSG_DONTWAIT);
  }
};

// The top-level attribute of a link message, or null.
const nlattr* attr_of(const u8* msg, int type) {
  auto* h = reinterpret_cast<const nlmsghdr*>(msg);
  return nlmsg_find_attr(h, sizeof(ifinfomsg), type);
}

KTEST(rtnl_vf, descriptions_carry_the_items_the_driver_and_mask_ask_for) {
  vf_fixture f;
  KASSERT(f.dev && f.sock);
  alignas(4) u8 msg[2048];
  // Asked for: no virtual functions, an empty list, and the driver's port.
  KASSERT(f.get(RTEXT_FILTER_VF, msg, sizeof msg) > 0);
  const nlattr* a = attr_of(msg, IFLA_NUM_VF);
  KEXPECT(a && nla_get_u32(a) == 0u);
  a = attr_of(msg, IFLA_VFINFO_LIST);
  KEXPECT(a && nla_len(a) == 0);
  a = attr_of(msg, IFLA_PORT_SELF);
  KASSERT(a != nullptr);
  KEXPECT_EQ(nla_len(a), NLA_HDRLEN + 4);
  KEXPECT_EQ(nla_type(static_cast<const nlattr*>(nla_data(a))), IFLA_PORT_RESPONSE);
  // Not asked for: only the port. A driver failing to describe its port
  // leaves the port out, not the message.
  KASSERT(f.get(0, msg, sizeof msg) > 0);
  KEXPECT(!attr_of(msg, IFLA_NUM_VF) && !attr_of(msg, IFLA_VFINFO_LIST) && attr_of(msg, IFLA_PORT_SELF));
  seen.port_get_result = -EINVAL;
  KASSERT(f.get(RTEXT_FILTER_VF, msg, sizeof msg) > 0);
  KEXPECT(attr_of(msg, IFLA_NUM_VF) && !attr_of(msg, IFLA_PORT_SELF));
  // The room reserved: 128 bytes for a port, 12 more for a VF count of a
  // device on the PCI bus; nothing of it without a parent.
  size_t plain = if_nlmsg_size(f.dev, 0);
  KEXPECT_EQ(if_nlmsg_size(f.dev, RTEXT_FILTER_VF), plain + 4);
  f.parent.bus = &pci_bus_type;
  KEXPECT_EQ(if_nlmsg_size(f.dev, RTEXT_FILTER_VF), plain + 4 + 12);
  f.parent.bus = nullptr;
  f.dev->dev.parent = nullptr;
  KEXPECT_EQ(if_nlmsg_size(f.dev, 0), plain - 128);
  KASSERT(f.get(RTEXT_FILTER_VF, msg, sizeof msg) > 0);
  KEXPECT(!attr_of(msg, IFLA_NUM_VF) && !attr_of(msg, IFLA_VFINFO_LIST) && !attr_of(msg, IFLA_PORT_SELF));
  f.dev->dev.parent = &f.parent;
}

// One entry of IFLA_VFINFO_LIST holding one item.
void put_vf_entry(ktest::link_request& req, int entry_type, int item, const void* record, u32 size) {
  u32 list = req.open(IFLA_VFINFO_LIST);
  u32 entry = req.open(static_cast<u16>(entry_type));
  req.put(static_cast<u16>(item), record, size);
  req.close(entry);
  req.close(list);
}

KTEST(rtnl_vf, set_requests_reach_the_hooks_of_their_items) {
  vf_fixture f;
  KASSERT(f.dev && f.sock);
  const ifla_vf_mac mac = {3, {0x02}};
  const ifla_vf_vlan vlan = {4, 100, 5};
  const ifla_vf_tx_rate rate = {5, 1000};
  const ifla_vf_spoofchk spoof = {6, 7};
  const struct {
    const char* name;
    int entry;
    int item;
    const void* record;
    u32 size;
    int error;
    int vf;  // the VF the hook got; -1: no hook called
  } rows[] = {
      {"MAC", IFLA_VF_INFO, IFLA_VF_MAC, &mac, sizeof mac, 0, 3},
      {"VLAN", IFLA_VF_INFO, IFLA_VF_VLAN, &vlan, sizeof vlan, 0, 4},
      {"rate", IFLA_VF_INFO, IFLA_VF_TX_RATE, &rate, sizeof rate, 0, 5},
      {"spoof check", IFLA_VF_INFO, IFLA_VF_SPOOFCHK, &spoof, sizeof spoof, 0, 6},
      {"MAC shorter than its record", IFLA_VF_INFO, IFLA_VF_MAC, &mac, sizeof mac - 1, -EINVAL, -1},
      {"VLAN shorter than its record", IFLA_VF_INFO, IFLA_VF_VLAN, &vlan, 8, -EINVAL, -1},
      {"unknown item", IFLA_VF_INFO, 9, &rate, sizeof rate, -EINVAL, -1},
      {"entry of another type", 2, IFLA_VF_MAC, &mac, sizeof mac, -EINVAL, -1},
  };
  for (const auto& r : rows) {
    seen.calls = 0;
    seen.vf = -1;
    ktest::link_request req(RTM_SETLINK, 0);
    req.ifm()->ifi_index = f.dev->ifindex;
    put_vf_entry(req, r.entry, r.item, r.record, r.size);
    int err = ktest::send_request(f.sock, req);
    if (err != r.error || seen.vf != r.vf || seen.calls != (r.vf >= 0)) ktest::fail(__FILE__, __LINE__, r.name);
  }
  KEXPECT_EQ(seen.mac0, 0x02);
  KEXPECT_EQ(seen.vlan, 100);
  KEXPECT_EQ(seen.qos, 5);
  KEXPECT_EQ(seen.rate, 1000);
  KEXPECT(seen.spoofchk);

  // Port profiles: each VF entry names its VF; the device's own port is -1.
  {
    ktest::link_request req(RTM_SETLINK, 0);
    req.ifm()->ifi_index = f.dev->ifindex;
    u32 ports = req.open(IFLA_VF_PORTS);
    u32 port = req.open(IFLA_VF_PORT);
    req.put_u32(IFLA_PORT_VF, 2);
    const u8 associate = 1;
    req.put(IFLA_PORT_REQUEST, &associate, 1);
    req.close(port);
    req.close(ports);
    seen.calls = 0;
    KEXPECT_EQ(ktest::send_request(f.sock, req), 0);
    KEXPECT_EQ(seen.calls, 1);
    KEXPECT_EQ(seen.port_vf, 2);
    KEXPECT_EQ(seen.port_request, 1);
  }
  const struct {
    const char* name;
    u16 attr;
    bool with_vf;
    u32 profile_len;  // 0: no profile
    int error;
    int port_vf;  // -2: no hook called
  } port_rows[] = {
      {"own port", IFLA_PORT_SELF, false, 0, 0, -1},
      {"VF entry naming no VF", IFLA_VF_PORTS, false, 0, -EOPNOTSUPP, -2},
      {"profile past its 40 characters", IFLA_PORT_SELF, false, 41, -ERANGE, -2},
  };
  for (const auto& r : port_rows) {
    ktest::link_request req(RTM_SETLINK, 0);
    req.ifm()->ifi_index = f.dev->ifindex;
    u32 outer = req.open(r.attr);
    u32 inner = r.attr == IFLA_VF_PORTS ? req.open(IFLA_VF_PORT) : 0;
    if (r.with_vf) req.put_u32(IFLA_PORT_VF, 1);
    char profile[48];
    memset(profile, 'p', sizeof profile);
    if (r.profile_len) {
      profile[r.profile_len] = 0;
      req.put_str(IFLA_PORT_PROFILE, profile);
    }
    if (inner) req.close(inner);
    req.close(outer);
    seen.port_vf = -2;
    int err = ktest::send_request(f.sock, req);
    if (err != r.error || seen.port_vf != r.port_vf) ktest::fail(__FILE__, __LINE__, r.name);
  }

  // The device's resources go to the driver while it is present.
  rtnl_link_ifmap map = {0x1000, 0x1fff, 0x10300, 0x109, 3, 2, {}};
  ktest::link_request req(RTM_SETLINK, 0);
  req.ifm()->ifi_index = f.dev->ifindex;
  req.put(IFLA_MAP, &map, sizeof map);
  KEXPECT_EQ(ktest::send_request(f.sock, req), 0);
  KEXPECT_EQ(seen.map.mem_start, 0x1000u);
  KEXPECT_EQ(seen.map.mem_end, 0x1fffu);
  KEXPECT_EQ(seen.map.base_addr, 0x0300);  // 16 bits
  KEXPECT_EQ(seen.map.irq, 0x09);         // 8 bits
  KEXPECT_EQ(seen.map.dma, 3);
  KEXPECT_EQ(seen.map.port, 2);
  netif_device_detach(f.dev);
  seen.calls = 0;
  KEXPECT_EQ(ktest::send_request(f.sock, req), -ENODEV);
  KEXPECT_EQ(seen.calls, 0);
  netif_device_attach(f.dev);
}

}  // namespace
}  // namespace zelvo
