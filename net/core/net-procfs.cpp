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
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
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

// The device walk of "dev" and "dev_mcast" goes through the namespace's
// name hash, so a read continues from a saved position without a lock
// held between reads: the position holds the bucket in its high bits and,
// below, the place (from 1) of the device in that bucket's chain; 0 is the
// header.
constexpr u32 BUCKET_SHIFT = 23;
constexpr u64 OFFSET_MASK = (1ull << BUCKET_SHIFT) - 1;

u64 bucket_of(s64 pos) { return static_cast<u64>(pos) >> BUCKET_SHIFT; }
u64 offset_of(s64 pos) { return static_cast<u64>(pos) & OFFSET_MASK; }
s64 position(u64 bucket, u64 offset) { return static_cast<s64>(bucket << BUCKET_SHIFT | offset); }

net_device* dev_from_same_bucket(net* n, s64 pos) {
  u64 count = 0;
  net_device* dev;
  hlist_for_each_entry_rcu(dev, &n->dev_name_head[bucket_of(pos)], name_hlist) {
    if (++count == offset_of(pos)) return dev;
  }
  return nullptr;
}

// The device at the position or, past the end of its bucket, the first of
// the next non-empty bucket (the position then moves there).
net_device* dev_from_bucket(seq_file* seq, s64* pos) {
  net* n = seq_file_net(seq);
  if (!n->dev_name_head) return nullptr;
  while (bucket_of(*pos) < NETDEV_HASHENTRIES) {
    if (net_device* dev = dev_from_same_bucket(n, *pos)) return dev;
    *pos = position(bucket_of(*pos) + 1, 1);
  }
  return nullptr;
}

void* dev_seq_start(seq_file* seq, s64* pos) {
  rcu_read_lock();
  if (!*pos) return SEQ_START_TOKEN;
  if (bucket_of(*pos) >= NETDEV_HASHENTRIES) return nullptr;
  return dev_from_bucket(seq, pos);
}

void* dev_seq_next(seq_file* seq, void*, s64* pos) {
  ++*pos;
  return dev_from_bucket(seq, pos);
}

void dev_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int dev_seq_show(seq_file* seq, void* v) {
  if (v == SEQ_START_TOKEN)
    seq_puts(seq,
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
             "colls carrier compressed\n");
  else dev_seq_printf_stats(seq, static_cast<net_device*>(v));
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

// One line per multicast entry of the device, read under its address-list
// lock so that entries cannot go while they are printed. No header.
int dev_mc_seq_show(seq_file* seq, void* v) {
  if (v == SEQ_START_TOKEN) return 0;
  auto* dev = static_cast<net_device*>(v);
  spin_guard_bh guard(&dev->addr_list_lock);
  netdev_hw_addr* ha;
  list_for_each_entry(ha, &dev->mc.list, list) {
    seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use ? 1 : 0);
    for (int i = 0; i < dev->addr_len; ++i) seq_printf(seq, "%02x", ha->addr[i]);
    seq_putc(seq, '\n');
  }
  return 0;
}

const seq_operations dev_seq_ops = {
    .start = dev_seq_start, .stop = dev_seq_stop, .next = dev_seq_next, .show = dev_seq_show};
const seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start, .stop = dev_seq_stop, .next = dev_seq_next, .show = dev_mc_seq_show};

int dev_seq_open(inode* ino, file* f) { return seq_open_net(ino, f, &dev_seq_ops, sizeof(seq_net_private)); }
int softnet_seq_open(inode* ino, file* f) { return single_open_net(ino, f, softnet_seq_show); }
int ptype_seq_open(inode* ino, file* f) { return single_open_net(ino, f, ptype_seq_show); }
int dev_mc_seq_open(inode* ino, file* f) { return seq_open_net(ino, f, &dev_mc_seq_ops, sizeof(seq_net_private)); }

const file_operations dev_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = dev_seq_open, .release = seq_release_net};
const file_operations softnet_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = softnet_seq_open, .release = single_release};
const file_operations ptype_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = ptype_seq_open, .release = single_release};
const file_operations dev_mc_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = dev_mc_seq_open, .release = seq_release_net};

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
