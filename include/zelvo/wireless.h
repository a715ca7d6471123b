// What the network core and /proc/net/wireless use of the wireless
// extensions: the per-device link statistics a driver reports through its
// handler description. Devices of the wireless core carry a wireless_dev.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct net;
struct net_device;
struct wireless_dev;

// Bits of iw_quality.updated: which values are new since the last read,
// and whether level and noise are in dBm (stored as 256 + dBm).
inline constexpr u8 IW_QUAL_QUAL_UPDATED = 0x01, IW_QUAL_LEVEL_UPDATED = 0x02, IW_QUAL_NOISE_UPDATED = 0x04,
                    IW_QUAL_ALL_UPDATED = 0x07, IW_QUAL_DBM = 0x08;

struct iw_quality {
  u8 qual, level, noise, updated;
};
struct iw_discarded {
  u32 nwid, code, fragment, retries, misc;
};
struct iw_missed {
  u32 beacon;
};
struct iw_statistics {
  u16 status;
  iw_quality qual;
  iw_discarded discard;
  iw_missed miss;
};

// A driver's wireless-extension handler description; only the statistics
// hook is used here.
struct iw_handler_def {
  iw_statistics* (*get_wireless_stats)(net_device* dev);
};

// /proc/net/wireless of a namespace: 0 or -ENOMEM.
int wext_proc_init(net* n);
void wext_proc_exit(net* n);

}  // namespace zelvo
