// Neighbour entries, proxy entries and tables as a MIPS program sees them
// through routing netlink (user/programs/rtnl_neigh.c) on an up test
// Ethernet device with IPv4, and the tables' sysctl rows and statistics.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/ktest_sysctl.h"
#include "../ipv4/ktest_inet.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

KTEST(net_neigh, netlink_sysctl_and_proc_seen_by_a_program) {
  ktest::inet_up();
  net_device* dev = ktest::add_test_nic(57);
  KASSERT(dev != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
  rtnl_unlock();
  char index[12];
  snprintf(index, sizeof index, "%d", dev->ifindex);
  const char* const cases[] = {"entries", "proxy", "tables"};
  for (const char* name : cases) {
    ktest::exec_env env;
    ktest::program_run run(env, "rtnl_neigh", name, index);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
  KEXPECT_EQ(arp_tbl.parms.queue_len_bytes, 65536);
  rtnl_lock();
  dev_change_flags(dev, dev->flags & ~IFF_UP);
  rtnl_unlock();
  ktest::remove_test_nic(dev);
}

// The sysctl rows of the ARP defaults: the pending-queue limit is shown
// and written in packets of 1898 bytes; the table-wide rows are there.
KTEST(net_neigh, sysctl_rows_and_statistics_file) {
  ktest::inet_up();
  KASSERT(arp_tbl.parms.sysctl_table != nullptr);
  char buf[64] = {};
  KEXPECT_EQ(ktest::file_io("net/ipv4/neigh/default/unres_qlen", buf, sizeof buf - 1, 0), 3);
  KEXPECT_STREQ(buf, "34\n");
  char ten[] = "10\n";
  KEXPECT_EQ(ktest::file_io("net/ipv4/neigh/default/unres_qlen", ten, 3, 1), 3);
  KEXPECT_EQ(arp_tbl.parms.queue_len_bytes, 10 * 1898);
  char too_many[] = "1131450\n";  // past the largest count that fits an int
  KEXPECT(ktest::file_io("net/ipv4/neigh/default/unres_qlen", too_many, 8, 1) < 0);
  KEXPECT_EQ(arp_tbl.parms.queue_len_bytes, 10 * 1898);
  char bytes[] = "65536\n";
  KEXPECT_EQ(ktest::file_io("net/ipv4/neigh/default/unres_qlen_bytes", bytes, 6, 1), 6);
  KEXPECT_EQ(arp_tbl.parms.queue_len_bytes, 65536);
  memset(buf, 0, sizeof buf);
  KEXPECT(ktest::file_io("net/ipv4/neigh/default/gc_thresh1", buf, sizeof buf - 1, 0) > 0);
  KEXPECT_STREQ(buf, "128\n");
  memset(buf, 0, sizeof buf);
  KEXPECT(ktest::file_io("net/ipv4/neigh/default/retrans_time_ms", buf, sizeof buf - 1, 0) > 0);
  KEXPECT_STREQ(buf, "1000\n");

  // /proc/net/stat/arp_cache: the header and a line per possible CPU.
  const size_t size = 4096;
  auto* text = static_cast<char*>(kmalloc(size, GFP_KERNEL));  // in the kernel's window
  KASSERT(text != nullptr);
  ssize_t total = -1;
  for (proc_dir_entry* de = init_net.proc_net_stat->subdir; de; de = de->next) {
    if (strcmp(de->name, "arp_cache")) continue;
    ktest::proc_open_file f(de);
    if (f.open_result) break;
    total = 0;
    for (ssize_t n; (n = f.read(text + total, size - 1 - static_cast<size_t>(total))) > 0;) total += n;
    text[total] = 0;
  }
  KEXPECT(total > 0);
  KEXPECT(!strncmp(text, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast", 79));
  int lines = 0;
  for (ssize_t i = 0; i < total; ++i) lines += text[i] == '\n';
  KEXPECT_EQ(lines, 1 + cpumask_weight(cpu_possible_mask));
  kfree(text);
}

}  // namespace
}  // namespace zelvo
