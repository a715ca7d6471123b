// What start-up leaves of the network core and how it shows: "lo" with
// index 1 in /proc/net/dev and /sys/class/net, the net.core settings,
// NETLINK in /proc/net/protocols and the kernel sockets in /proc/net/netlink.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>

#include "../../drivers/base/ktest_sysfs_view.h"
#include "../../kernel/ktest_sysctl.h"
#include "../ktest_net.h"

namespace zelvo {
namespace {

struct text_buffer {
  static constexpr size_t SIZE = 8192;
  char* text = static_cast<char*>(kzalloc(SIZE, GFP_KERNEL));
  ~text_buffer() { kfree(text); }
};

KTEST(net_views, lo_is_index_one_everywhere) {
  ktest::net_up();
  net_device* lo = dev_get_by_index(&init_net, 1);
  KEXPECT(lo != nullptr);
  if (!lo) return;
  KEXPECT_STREQ(lo->name, "lo");
  KEXPECT_EQ(lo->mtu, 65536u);
  KEXPECT_EQ(lo->type, ARPHRD_LOOPBACK);
  KEXPECT_EQ(lo->tx_queue_len, 0u);
  KEXPECT(init_net.loopback_dev == lo);
  dev_put(lo);

  text_buffer b;
  KEXPECT(ktest::proc_net_text("dev", b.text, text_buffer::SIZE) > 0);
  KEXPECT(strstr(b.text, "Inter-|   Receive") == b.text);
  KEXPECT(strstr(b.text, "\n    lo: ") != nullptr);

  ktest::sysfs_view sys;
  KEXPECT_STREQ(sys.text("/class/net/lo/ifindex"), "1\n");
  KEXPECT_STREQ(sys.text("/class/net/lo/mtu"), "65536\n");
  KEXPECT_STREQ(sys.text("/class/net/lo/type"), "772\n");
  KEXPECT_STREQ(sys.text("/class/net/lo/tx_queue_len"), "0\n");
  KEXPECT_STREQ(sys.text("/class/net/lo/address"), "00:00:00:00:00:00\n");
  KEXPECT_STREQ(sys.text("/class/net/lo/flags"), "0x8\n");
  KEXPECT_STREQ(sys.text("/class/net/lo/operstate"), "down\n");
  KEXPECT(sys.text("/class/net/lo/statistics/rx_packets")[0] != '<');
  KEXPECT_STREQ(sys.text("/class/net/lo/carrier"), "<-22>");  // only while it runs
}

KTEST(net_views, core_sysctl_defaults) {
  ktest::net_up();
  const struct {
    const char* path;
    const char* value;
  } rows[] = {
      {"net/core/wmem_max", "163840\n"},     {"net/core/rmem_max", "163840\n"},
      {"net/core/wmem_default", "163840\n"}, {"net/core/rmem_default", "163840\n"},
      {"net/core/dev_weight", "64\n"},       {"net/core/netdev_max_backlog", "1000\n"},
      {"net/core/message_cost", "5\n"},      {"net/core/message_burst", "10\n"},
      {"net/core/optmem_max", "10240\n"},    {"net/core/netdev_budget", "300\n"},
      {"net/core/warnings", "1\n"},          {"net/core/somaxconn", "128\n"},
  };
  for (const auto& row : rows) {
    char buf[32] = {};
    ssize_t n = ktest::file_io(row.path, buf, sizeof buf - 1, 0);
    KEXPECT_EQ(n, static_cast<ssize_t>(strlen(row.value)));
    KEXPECT_STREQ(buf, row.value);
  }
  // The minimum of 1 holds for the buffer limits.
  char zero[] = "0\n";
  KEXPECT(ktest::file_io("net/core/wmem_max", zero, 2, 1) < 0 || sysctl_wmem_max == 163840);
  KEXPECT_EQ(sysctl_wmem_max, 163840);
}

KTEST(net_views, protocols_and_kernel_sockets) {
  ktest::net_up();
  text_buffer b;
  KEXPECT(ktest::proc_net_text("protocols", b.text, text_buffer::SIZE) > 0);
  KEXPECT(strstr(b.text, "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n") == b.text);
  KEXPECT(strstr(b.text, "\nNETLINK ") != nullptr);
  KEXPECT(strstr(b.text, "   -1   NI") != nullptr);

  KEXPECT(ktest::proc_net_text("netlink", b.text, text_buffer::SIZE) > 0);
  KEXPECT(strstr(b.text, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n") == b.text);
  // The kernel sockets of routing (0) and generic (16) netlink, port 0.
  KEXPECT(strstr(b.text, " 0   0      00000000 ") != nullptr);
  KEXPECT(strstr(b.text, " 16  0      00000000 ") != nullptr);
}

}  // namespace
}  // namespace zelvo
