// Device files under /proc/net: "dev" (the counters of every device),
// "softnet_stat" (the receive state of each CPU), "ptype" (the registered
// packet-type handlers), "wireless" (made by the wireless extensions) and
// "dev_mcast".
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/wireless.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

void dev_seq_printf_stats(seq_file* seq, net_device* dev) {
  rtnl_link_stats64 temp;
  const rtnl_link_stats64* stats = dev_get_stats(dev, &temp);
  auto u = [](u64 v) { return static_cast<unsigned long long>(v); };
  seq_printf(seq,
             "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
             dev->name, u(stats->rx_bytes), u(stats->rx_packets), u(stats->rx_errors),
             u(stats->rx_dropped + stats->rx_missed_errors), u(stats->rx_fifo_errors),
             u(stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors),
             u(stats->rx_compressed), u(stats->multicast), u(stats->tx_bytes), u(stats->tx_packets),
             u(stats->tx_errors), u(stats->tx_dropped), u(stats->tx_fifo_errors), u(stats->collisions),
             u(stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
               stats->tx_heartbeat_errors),
             u(stats->tx_compressed));
}

int dev_seq_show(seq_file* seq, void*) {
  net* n = static_cast<net*>(seq->priv);
  seq_puts(seq,
           "Inter-|   Receive                            |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
           "carrier compressed\n");
  read_lock(&dev_base_lock);
  net_device* dev;
  for_each_netdev(n, dev) dev_seq_printf_stats(seq, dev);
  read_unlock(&dev_base_lock);
  return 0;
}

int softnet_seq_show(seq_file* seq, void*) {
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    softnet_data* sd = softnet_data_of(cpu);
    seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
               sd->time_squeeze, 0u, 0u, 0u, 0u, 0u, sd->cpu_collision, sd->received_rps);
  }
  return 0;
}

void ptype_seq_line(packet_type* pt, void* arg) {
  seq_file* seq = static_cast<seq_file*>(arg);
  if (pt->type == cpu_to_be16(ETH_P_ALL)) seq_puts(seq, "ALL ");
  else seq_printf(seq, "%04x", be16_to_cpu(pt->type));
  seq_printf(seq, " %-8s %pF\n", pt->dev ? pt->dev->name : "", reinterpret_cast<void*>(pt->func));
}

int ptype_seq_show(seq_file* seq, void*) {
  seq_puts(seq, "Type Device      Function\n");
  ptype_walk(ptype_seq_line, seq);
  return 0;
}

// One line per multicast entry of each device, read under the device's
// address-list lock so that entries cannot go while they are printed.
int dev_mc_seq_show(seq_file* seq, void*) {
  net* n = static_cast<net*>(seq->priv);
  read_lock(&dev_base_lock);
  net_device* dev;
  for_each_netdev(n, dev) {
    spin_guard_bh guard(&dev->addr_list_lock);
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &dev->mc.list, list) {
      seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use ? 1 : 0);
      for (int i = 0; i < dev->addr_len; ++i) seq_printf(seq, "%02x", ha->addr[i]);
      seq_putc(seq, '\n');
    }
  }
  read_unlock(&dev_base_lock);
  return 0;
}

int dev_seq_open(inode* ino, file* f) { return single_open_net(ino, f, dev_seq_show); }
int softnet_seq_open(inode* ino, file* f) { return single_open_net(ino, f, softnet_seq_show); }
int ptype_seq_open(inode* ino, file* f) { return single_open_net(ino, f, ptype_seq_show); }
int dev_mc_seq_open(inode* ino, file* f) { return single_open_net(ino, f, dev_mc_seq_show); }

const file_operations dev_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = dev_seq_open, .release = single_release};
const file_operations softnet_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = softnet_seq_open, .release = single_release};
const file_operations ptype_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = ptype_seq_open, .release = single_release};
const file_operations dev_mc_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = dev_mc_seq_open, .release = single_release};

int dev_proc_net_init(net* n) {
  if (!n->proc_net) return 0;
  if (!proc_create("dev", 0444, n->proc_net, &dev_seq_fops)) return -ENOMEM;
  if (!proc_create("softnet_stat", 0444, n->proc_net, &softnet_seq_fops)) {
    remove_proc_entry("dev", n->proc_net);
    return -ENOMEM;
  }
  if (!proc_create("ptype", 0444, n->proc_net, &ptype_seq_fops)) {
    remove_proc_entry("softnet_stat", n->proc_net);
    remove_proc_entry("dev", n->proc_net);
    return -ENOMEM;
  }
  if (wext_proc_init(n)) {
    remove_proc_entry("ptype", n->proc_net);
    remove_proc_entry("softnet_stat", n->proc_net);
    remove_proc_entry("dev", n->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void dev_proc_net_exit(net* n) {
  if (!n->proc_net) return;
  wext_proc_exit(n);
  remove_proc_entry("ptype", n->proc_net);
  remove_proc_entry("softnet_stat", n->proc_net);
  remove_proc_entry("dev", n->proc_net);
}

int dev_mc_net_init(net* n) {
  if (!n->proc_net) return 0;
  return proc_create("dev_mcast", 0, n->proc_net, &dev_mc_seq_fops) ? 0 : -ENOMEM;
}

void dev_mc_net_exit(net* n) {
  if (n->proc_net) remove_proc_entry("dev_mcast", n->proc_net);
}

pernet_operations dev_proc_ops = {.init = dev_proc_net_init, .exit = dev_proc_net_exit};

}  // namespace

pernet_operations dev_mc_net_ops = {.init = dev_mc_net_init, .exit = dev_mc_net_exit};

int dev_proc_init() {
  int err = register_pernet_subsys(&dev_proc_ops);
  if (!err) err = register_pernet_subsys(&dev_mc_net_ops);
  return err;
}

}  // namespace zelvo
