// The namespace's IPv4 area as its set-up records leave it: the two route
// tables in their chains (every table id but the local one picks the main
// table), the FIB-lookup socket, the settings blocks, the route files; and
// the ARP and settings records taking their files away on exit and back on
// a new set-up.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net_namespace.h>
#include <zelvo/slab.h>

#include "../../kernel/ktest_sysctl.h"
#include "ktest_inet.h"

namespace zelvo {
namespace {

KTEST(inet_netns, set_up_fills_the_namespace_ipv4_area) {
  ktest::inet_up();
  fib_table** hash = init_net.ipv4.fib_table_hash;
  KASSERT(hash != nullptr);
  KASSERT(hash[0] != nullptr && hash[1] != nullptr);
  KEXPECT_EQ(hash[0]->tb_id, RT_TABLE_LOCAL);
  KEXPECT_EQ(hash[1]->tb_id, RT_TABLE_MAIN);
  const struct {
    u32 id;
    fib_table* table;
  } picks[] = {{RT_TABLE_LOCAL, hash[0]}, {RT_TABLE_MAIN, hash[1]}, {RT_TABLE_UNSPEC, hash[1]},
               {RT_TABLE_DEFAULT, hash[1]}, {100, hash[1]}};
  for (const auto& p : picks) {
    KEXPECT(fib_get_table(&init_net, p.id) == p.table);
    KEXPECT(fib_new_table(&init_net, p.id) == p.table);
  }
  KEXPECT(init_net.ipv4.fibnl != nullptr);
  KEXPECT(init_net.ipv4.devconf_all == &ipv4_devconf_all);
  KEXPECT(init_net.ipv4.devconf_dflt == &ipv4_devconf_dflt);
  KEXPECT(init_net.ipv4.forw_hdr != nullptr);
  const size_t size = 4096;
  auto* text = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  KASSERT(text != nullptr);
  const char* const files[] = {"route", "fib_trie", "fib_triestat"};
  for (const char* file : files) KEXPECT(ktest::proc_net_text(file, text, size) >= 0);
  kfree(text);
}

KTEST(inet_netns, arp_file_leaves_with_its_record) {
  ktest::inet_up();
  const size_t size = 4096;
  auto* text = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  KASSERT(text != nullptr);
  KEXPECT(ktest::proc_net_text("arp", text, size) > 0);
  unregister_pernet_subsys(&arp_net_ops);
  KEXPECT_EQ(ktest::proc_net_text("arp", text, size), -1);
  KEXPECT_EQ(register_pernet_subsys(&arp_net_ops), 0);
  KEXPECT(ktest::proc_net_text("arp", text, size) > 0);
  kfree(text);
}

KTEST(inet_netns, settings_directories_leave_with_their_record) {
  ktest::inet_up();
  const char* const paths[] = {"net/ipv4/conf/all/forwarding", "net/ipv4/conf/default/rp_filter",
                               "net/ipv4/ip_forward"};
  char buf[16];
  unregister_pernet_subsys(&devinet_ops);
  for (const char* path : paths) KEXPECT_EQ(ktest::file_io(path, buf, sizeof buf, 0), -ENOENT);
  KEXPECT(init_net.ipv4.devconf_all == nullptr && init_net.ipv4.forw_hdr == nullptr);
  KEXPECT(ipv4_devconf_all.sysctl == nullptr && ipv4_devconf_dflt.sysctl == nullptr);

  KASSERT_EQ(register_pernet_subsys(&devinet_ops), 0);
  for (const char* path : paths) {
    memset(buf, 0, sizeof buf);
    KEXPECT_EQ(ktest::file_io(path, buf, sizeof buf, 0), 2);
  }
  KEXPECT(init_net.ipv4.devconf_all == &ipv4_devconf_all);
  KEXPECT(init_net.ipv4.forw_hdr != nullptr);
}

}  // namespace
}  // namespace zelvo
