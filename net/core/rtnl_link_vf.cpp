// The virtual-function and port-profile items of link messages: what a
// description carries for a device whose driver handles them, the room
// that needs, and the set requests handed to the driver's hooks.
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/pci.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

#include "rtnl_link_internal.h"

namespace zelvo {

namespace {

struct port_policy_rows {
  nla_policy p[IFLA_PORT_MAX + 1];
};

constexpr port_policy_rows make_port_policy() {
  port_policy_rows t{};
  t.p[IFLA_PORT_VF] = {NLA_U32, 0};
  t.p[IFLA_PORT_PROFILE] = {NLA_STRING, 40};
  t.p[IFLA_PORT_VSI_TYPE] = {NLA_BINARY, 8};
  t.p[IFLA_PORT_INSTANCE_UUID] = {NLA_BINARY, 16};
  t.p[IFLA_PORT_HOST_UUID] = {NLA_STRING, 16};
  t.p[IFLA_PORT_REQUEST] = {NLA_U8, 0};
  t.p[IFLA_PORT_RESPONSE] = {NLA_U16, 0};
  return t;
}

constexpr port_policy_rows port_policy_table = make_port_policy();

bool wants_vf(const net_device* dev, u32 ext_filter_mask) {
  return dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF);
}

// The payload each VF item is read as; -1 for an unknown item.
int vf_item_len(int type) {
  switch (type) {
    case IFLA_VF_MAC: return sizeof(ifla_vf_mac);
    case IFLA_VF_VLAN: return sizeof(ifla_vf_vlan);
    case IFLA_VF_TX_RATE: return sizeof(ifla_vf_tx_rate);
    case IFLA_VF_SPOOFCHK: return sizeof(ifla_vf_spoofchk);
    default: return -1;
  }
}

// Hands one item to the driver's hook for it.
int apply_vf_item(net_device* dev, const nlattr* item) {
  const net_device_ops* ops = dev->netdev_ops;
  int len = vf_item_len(nla_type(item));
  // An item shorter than its record is refused rather than read past.
  if (len < 0 || nla_len(item) < len) return -EINVAL;
  const void* data = nla_data(item);
  switch (nla_type(item)) {
    case IFLA_VF_MAC: {
      auto* r = static_cast<const ifla_vf_mac*>(data);
      u8 mac[sizeof r->mac];
      memcpy(mac, r->mac, sizeof mac);
      return ops->ndo_vf_mac_set ? ops->ndo_vf_mac_set(dev, static_cast<int>(r->vf), mac) : -EOPNOTSUPP;
    }
    case IFLA_VF_VLAN: {
      auto* r = static_cast<const ifla_vf_vlan*>(data);
      return ops->ndo_vf_vlan_set ? ops->ndo_vf_vlan_set(dev, static_cast<int>(r->vf), static_cast<u16>(r->vlan),
                                                         static_cast<u8>(r->qos))
                                  : -EOPNOTSUPP;
    }
    case IFLA_VF_TX_RATE: {
      auto* r = static_cast<const ifla_vf_tx_rate*>(data);
      return ops->ndo_vf_rate_set ? ops->ndo_vf_rate_set(dev, static_cast<int>(r->vf), static_cast<int>(r->rate))
                                  : -EOPNOTSUPP;
    }
    default: {
      auto* r = static_cast<const ifla_vf_spoofchk*>(data);
      return ops->ndo_vf_spoof_check_set
                 ? ops->ndo_vf_spoof_check_set(dev, static_cast<int>(r->vf), r->setting != 0)
                 : -EOPNOTSUPP;
    }
  }
}

int apply_vf_entry(net_device* dev, const nlattr* entry) {
  const nlattr* item;
  int rem;
  nla_for_each_attr(item, static_cast<const nlattr*>(nla_data(entry)), nla_len(entry), rem) {
    int err = apply_vf_item(dev, item);
    if (err < 0) return err;
  }
  return 0;
}

int parse_port(nlattr** port, const nlattr* attr) {
  return nla_parse(port, IFLA_PORT_MAX, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr),
                   port_policy_table.p);
}

int apply_vf_ports(net_device* dev, const nlattr* list, int* modified) {
  if (!dev->netdev_ops->ndo_vf_port_set) return -EOPNOTSUPP;
  const nlattr* entry;
  int rem;
  nla_for_each_attr(entry, static_cast<const nlattr*>(nla_data(list)), nla_len(list), rem) {
    if (nla_type(entry) != IFLA_VF_PORT) continue;
    nlattr* port[IFLA_PORT_MAX + 1];
    int err = parse_port(port, entry);
    if (err < 0) return err;
    if (!port[IFLA_PORT_VF]) return -EOPNOTSUPP;
    err = dev->netdev_ops->ndo_vf_port_set(dev, static_cast<int>(nla_get_u32(port[IFLA_PORT_VF])), port);
    if (err < 0) return err;
    *modified = 1;
  }
  return 0;
}

int apply_port_self(net_device* dev, const nlattr* attr, int* modified) {
  nlattr* port[IFLA_PORT_MAX + 1];
  int err = parse_port(port, attr);
  if (err < 0) return err;
  if (!dev->netdev_ops->ndo_vf_port_set) return -EOPNOTSUPP;
  err = dev->netdev_ops->ndo_vf_port_set(dev, -1, port);
  if (err < 0) return err;
  *modified = 1;
  return 0;
}

}  // namespace

size_t rtnl_vf_size(const net_device* dev, u32 ext_filter_mask) {
  size_t size = 0;
  if ((ext_filter_mask & RTEXT_FILTER_VF) && dev->dev.parent && dev->dev.parent->bus == &pci_bus_type) size += 12;
  if (dev->netdev_ops->ndo_vf_port_get && dev->dev.parent) size += 128;
  return size;
}

int rtnl_vf_fill(sk_buff* skb, net_device* dev, u32 ext_filter_mask) {
  const net_device_ops* ops = dev->netdev_ops;
  // No device here has virtual functions: the count is 0 and the list empty.
  if (wants_vf(dev, ext_filter_mask)) {
    if (nla_put_u32(skb, IFLA_NUM_VF, 0)) return -EMSGSIZE;
    if (ops->ndo_vf_config_get) {
      nlattr* list = nla_nest_start(skb, IFLA_VFINFO_LIST);
      if (!list) return -EMSGSIZE;
      nla_nest_end(skb, list);
    }
  }
  if (ops->ndo_vf_port_get && dev->dev.parent) {
    nlattr* self = nla_nest_start(skb, IFLA_PORT_SELF);
    if (!self) return -EMSGSIZE;
    int err = ops->ndo_vf_port_get(dev, -1, skb);
    if (err == -EMSGSIZE) return err;
    // The driver's other failures only leave the port out.
    if (err) nla_nest_cancel(skb, self);
    else nla_nest_end(skb, self);
  }
  return 0;
}

int rtnl_vf_setlink(net_device* dev, nlattr** tb, int* modified) {
  if (tb[IFLA_VFINFO_LIST]) {
    const nlattr* entry;
    int rem;
    nla_for_each_attr(entry, static_cast<const nlattr*>(nla_data(tb[IFLA_VFINFO_LIST])),
                      nla_len(tb[IFLA_VFINFO_LIST]), rem) {
      if (nla_type(entry) != IFLA_VF_INFO) return -EINVAL;
      int err = apply_vf_entry(dev, entry);
      if (err < 0) return err;
      *modified = 1;
    }
  }
  if (tb[IFLA_VF_PORTS]) {
    int err = apply_vf_ports(dev, tb[IFLA_VF_PORTS], modified);
    if (err < 0) return err;
  }
  if (tb[IFLA_PORT_SELF]) return apply_port_self(dev, tb[IFLA_PORT_SELF], modified);
  return 0;
}

}  // namespace zelvo
