// /proc/net/wireless: a header, then one line of link statistics per
// wireless interface of the namespace, in device-list order. A device shows
// when it has a handler description or a wireless_dev; without statistics
// its line is all zeros. Reading a line clears its "updated" marks, so the
// next read shows which values the driver has refreshed since.
#include <zelvo/errno.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/wireless.h>

namespace zelvo {

namespace {

constexpr int WIRELESS_EXT = 22;

bool is_wireless(const net_device* dev) { return dev->wireless_handlers || dev->ieee80211_ptr; }

iw_statistics* get_wireless_stats(net_device* dev) {
  if (dev->wireless_handlers && dev->wireless_handlers->get_wireless_stats)
    return dev->wireless_handlers->get_wireless_stats(dev);
  return nullptr;
}

net_device* device_at(net* n, s64 pos) {
  net_device* dev;
  for_each_netdev(n, dev)
    if (pos-- == 0) return dev;
  return nullptr;
}

void* wireless_dev_seq_start(seq_file* seq, s64* pos) {
  rtnl_lock();
  if (*pos == 0) return SEQ_START_TOKEN;
  return device_at(seq_file_net(seq), *pos - 1);
}

void* wireless_dev_seq_next(seq_file* seq, void* v, s64* pos) {
  ++*pos;
  net* n = seq_file_net(seq);
  if (v == SEQ_START_TOKEN) return device_at(n, 0);
  net_device* dev = static_cast<net_device*>(v);
  return dev->dev_list.next == &n->dev_base_head ? nullptr : list_entry(dev->dev_list.next, net_device, dev_list);
}

void wireless_dev_seq_stop(seq_file*, void*) { rtnl_unlock(); }

void wireless_seq_printf_stats(seq_file* seq, net_device* dev) {
  iw_statistics zero = {};
  iw_statistics* stats = get_wireless_stats(dev);
  iw_statistics* shown = stats ? stats : &zero;
  const iw_quality& q = shown->qual;
  int level = q.level, noise = q.noise;
  if (q.updated & IW_QUAL_DBM) {
    level -= 256;
    noise -= 256;
  }
  seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, shown->status, q.qual,
             q.updated & IW_QUAL_QUAL_UPDATED ? '.' : ' ', level, q.updated & IW_QUAL_LEVEL_UPDATED ? '.' : ' ',
             noise, q.updated & IW_QUAL_NOISE_UPDATED ? '.' : ' ', shown->discard.nwid, shown->discard.code,
             shown->discard.fragment, shown->discard.retries, shown->discard.misc, shown->miss.beacon);
  if (stats) stats->qual.updated &= static_cast<u8>(~IW_QUAL_ALL_UPDATED);
}

int wireless_dev_seq_show(seq_file* seq, void* v) {
  if (v == SEQ_START_TOKEN) {
    seq_printf(seq,
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
               WIRELESS_EXT);
  } else if (is_wireless(static_cast<net_device*>(v))) {
    wireless_seq_printf_stats(seq, static_cast<net_device*>(v));
  }
  return 0;
}

const seq_operations wireless_seq_ops = {.start = wireless_dev_seq_start,
                                         .stop = wireless_dev_seq_stop,
                                         .next = wireless_dev_seq_next,
                                         .show = wireless_dev_seq_show};

int seq_open_wireless(inode* ino, file* f) { return seq_open_net(ino, f, &wireless_seq_ops, sizeof(seq_net_private)); }

const file_operations wireless_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = seq_open_wireless, .release = seq_release_net};

}  // namespace

int wext_proc_init(net* n) {
  if (!proc_create("wireless", 0444, n->proc_net, &wireless_seq_fops)) return -ENOMEM;
  return 0;
}

void wext_proc_exit(net* n) { remove_proc_entry("wireless", n->proc_net); }

}  // namespace zelvo
