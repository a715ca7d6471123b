// Devices created and deleted by new-link requests through a link kind:
// the attributes a created device takes, names from the kind, the kind's
// own data and validation, and requests that must leave nothing behind.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "../ktest_net.h"
#include "../ktest_netdev.h"
#include "ktest_link_request.h"

namespace zelvo {
namespace {

using ktest::link_request;
using ktest::send_request;

// The kind's one attribute must not be 0.
const nla_policy test_kind_policy[2] = {{}, {.type = NLA_U32}};
int test_kind_validate(nlattr* tb[], nlattr* data[]) {
  if (data && data[1] && nla_get_u32(data[1]) == 0) return -EINVAL;
  return 0;
}
void test_kind_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &ktest::test_nic_ops;
  skb_queue_head_init(&ktest::nic_of(dev)->sent);
  dev->destructor = free_netdev;
}
void test_kind_dellink(net_device* dev, list_head* head) {
  skb_queue_purge(&ktest::nic_of(dev)->sent);
  unregister_netdevice_queue(dev, head);
}

rtnl_link_kind test_kind = {
    .kind = "ztk",
    .priv_size = sizeof(ktest::test_nic),
    .setup = test_kind_setup,
    .maxtype = 1,
    .policy = test_kind_policy,
    .validate = test_kind_validate,
    .dellink = test_kind_dellink,
};

net_device* find(const char* name) {
  rtnl_lock();
  net_device* dev = __dev_get_by_name(&init_net, name);
  rtnl_unlock();
  return dev;
}

KTEST(rtnl_link, kinds_create_and_delete_devices_by_message) {
  ktest::net_up();
  KASSERT_EQ(rtnl_link_register(&test_kind), 0);
  socket* sock = nullptr;
  KASSERT_EQ(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
  const u8 mac[6] = {0x00, 0x5a, 0, 0, 1, 1};

  // No name: the kind's name and the first free unit. The request's
  // attributes and flags apply.
  {
    link_request req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    req.ifm()->ifi_flags = req.ifm()->ifi_change = IFF_UP;
    req.put_kind("ztk", 7);
    req.put_u32(IFLA_MTU, 1400);
    req.put_u32(IFLA_TXQLEN, 7);
    req.put(IFLA_ADDRESS, mac, sizeof mac);
    req.put_u32(IFLA_NUM_TX_QUEUES, 2);
    KEXPECT_EQ(send_request(sock, req), 0);
  }
  net_device* dev = find("ztk0");
  KASSERT(dev != nullptr);
  KEXPECT(dev->rtnl_link_ops == &test_kind);
  KEXPECT_EQ(dev->rtnl_link_state, RTNL_LINK_INITIALIZED);
  KEXPECT_EQ(dev->mtu, 1400u);
  KEXPECT_EQ(dev->tx_queue_len, 7u);
  KEXPECT_EQ(dev->num_tx_queues, 2u);
  KEXPECT_EQ(dev->addr_assign_type, NET_ADDR_SET);
  KEXPECT(!memcmp(dev->dev_addr, mac, sizeof mac));
  KEXPECT(dev->flags & IFF_UP);

  const struct {
    const char* name;
    u16 flags;
    const char* ifname;  // null: none
    int kind_data;       // -1: none
    u16 extra;           // an attribute that must fail the request
    u32 value;           // its value
    int error;
  } rows[] = {
      {"existing device with the exclusive flag", NLM_F_CREATE | NLM_F_EXCL, "ztk0", -1, 0, 0, -EEXIST},
      {"absent device without the create flag", 0, "ztk5", -1, 0, 0, -ENODEV},
      {"kind data its validate refuses", NLM_F_CREATE, nullptr, 0, 0, 0, -EINVAL},
      {"namespace of no process", NLM_F_CREATE, nullptr, -1, IFLA_NET_NS_PID, 99999, -ESRCH},
      {"zero transmit queues", NLM_F_CREATE, nullptr, -1, IFLA_NUM_TX_QUEUES, 0, -ENOMEM},
      // The queue array's size would not fit 32 bits on the board.
      {"more receive queues than memory", NLM_F_CREATE, nullptr, -1, IFLA_NUM_RX_QUEUES, 0x8000000, -ENOMEM},
      {"kind data for a device of no kind", 0, "lo", 1, 0, 0, -EOPNOTSUPP},
  };
  for (const auto& r : rows) {
    link_request req(RTM_NEWLINK, r.flags);
    req.put_kind("ztk", r.kind_data);
    if (r.ifname) req.put_str(IFLA_IFNAME, r.ifname);
    if (r.extra) req.put_u32(r.extra, r.value);
    int err = send_request(sock, req);
    if (err != r.error || find("ztk1")) ktest::fail(__FILE__, __LINE__, r.name);
  }
  {
    link_request req(RTM_NEWLINK, NLM_F_CREATE);
    req.put_kind("nosuchkind");
    KEXPECT_EQ(send_request(sock, req), -EOPNOTSUPP);
  }

  // Bound to its namespace, a device refuses to move; otherwise there is
  // nowhere else to go.
  rtnl_lock();
  KEXPECT_EQ(dev_change_net_namespace(dev, &init_net, "dev%d"), 0);
  dev->features |= NETIF_F_NETNS_LOCAL;
  KEXPECT_EQ(dev_change_net_namespace(dev, &init_net, "dev%d"), -EINVAL);
  dev->features &= ~NETIF_F_NETNS_LOCAL;
  rtnl_unlock();

  // Deleted through its kind; a device of no kind cannot be.
  {
    link_request req(RTM_DELLINK, 0);
    req.put_str(IFLA_IFNAME, "lo");
    KEXPECT_EQ(send_request(sock, req), -EOPNOTSUPP);
  }
  {
    link_request req(RTM_DELLINK, 0);
    req.put_str(IFLA_IFNAME, "ztk0");
    KEXPECT_EQ(send_request(sock, req), 0);
  }
  KEXPECT(find("ztk0") == nullptr);
  sock_release(sock);
  rtnl_link_unregister(&test_kind);
}

}  // namespace
}  // namespace zelvo
