// Bridge and forwarding-database messages from a MIPS program, against a
// bridge port and its master made of test devices: hostile requests, the
// flags choosing master or port, short and lying items, the dumps.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/netlink.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/time/posix_timers_ktest.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

struct calls {
  int fdb_add, fdb_del, setlink, dellink;
} master_calls, port_calls;

int master_fdb_add(ndmsg*, nlattr**, net_device*, const u8*, u16) { return ++master_calls.fdb_add, 0; }
int master_fdb_del(ndmsg*, nlattr**, net_device*, const u8*) { return ++master_calls.fdb_del, 0; }
int port_fdb_add(ndmsg*, nlattr**, net_device*, const u8*, u16) { return ++port_calls.fdb_add, 0; }
int master_setlink(net_device*, nlmsghdr*) { return ++master_calls.setlink, 0; }
int master_dellink(net_device*, nlmsghdr*) { return ++master_calls.dellink, 0; }
int dflt_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u32) {
  return ndo_dflt_bridge_getlink(skb, pid, seq, dev, 0);
}

net_device_ops master_ops, port_ops;

KTEST(rtnl_bridge, entries_and_bridge_links_from_a_program) {
  ktest::net_up();
  net_device* master = ktest::add_test_nic(31);
  net_device* port = ktest::add_test_nic(32);
  KASSERT(master && port);
  master_ops = ktest::test_nic_ops;
  master_ops.ndo_fdb_add = master_fdb_add;
  master_ops.ndo_fdb_del = master_fdb_del;
  master_ops.ndo_fdb_dump = ndo_dflt_fdb_dump;
  master_ops.ndo_bridge_setlink = master_setlink;
  master_ops.ndo_bridge_dellink = master_dellink;
  master_ops.ndo_bridge_getlink = dflt_getlink;
  port_ops = ktest::test_nic_ops;
  port_ops.ndo_fdb_add = port_fdb_add;
  port_ops.ndo_bridge_getlink = dflt_getlink;
  master->netdev_ops = &master_ops;
  port->netdev_ops = &port_ops;
  rtnl_lock();
  port->master = master;
  port->priv_flags |= IFF_BRIDGE_PORT;
  const u8 uc1[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1}, uc2[ETH_ALEN] = {0x02, 0, 0, 0, 0, 2};
  KEXPECT_EQ(dev_uc_add(port, uc1), 0);
  KEXPECT_EQ(dev_uc_add(port, uc2), 0);
  rtnl_unlock();
  master_calls = port_calls = {};
  {
    ktest::timers_fixture timers;
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    ktest::exec_env env;
    char port_index[12], master_index[12];
    snprintf(port_index, sizeof port_index, "%d", port->ifindex);
    snprintf(master_index, sizeof master_index, "%d", master->ifindex);
    ktest::program_run run(env, "rtnl_bridge", port_index, master_index);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "rtnl_bridge: ok\n");
    KEXPECT_EQ(run.status, 0);
  }
  KEXPECT_EQ(master_calls.fdb_add, 2);
  KEXPECT_EQ(master_calls.fdb_del, 1);
  KEXPECT_EQ(port_calls.fdb_add, 1);
  KEXPECT_EQ(master_calls.setlink, 4);
  KEXPECT_EQ(master_calls.dellink, 1);
  rtnl_lock();
  dev_uc_del(port, uc1);
  dev_uc_del(port, uc2);
  port->master = nullptr;
  port->priv_flags &= ~IFF_BRIDGE_PORT;
  port->netdev_ops = &ktest::test_nic_ops;
  master->netdev_ops = &ktest::test_nic_ops;
  rtnl_unlock();
  ktest::remove_test_nic(port);
  ktest::remove_test_nic(master);
}

}  // namespace
}  // namespace zelvo
