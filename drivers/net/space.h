// The probe lists of old-style network devices: drivers that find their
// card by probing bus addresses rather than by a device-model match.
#pragma once

#include <zelvo/netdevice.h>

namespace zelvo {

struct devprobe2 {
  // The device of the unit, or an error pointer when no card answered.
  net_device* (*probe)(int unit);
  int status;  // the error of an earlier autoprobe; such a driver is not asked again
};

// Asks each driver of the list (ended by a null probe) for the unit; 0 at
// the first that finds it, else -ENODEV. When autoprobing, drivers that
// failed before are skipped and a failure is remembered.
int probe_list2(int unit, devprobe2* list, bool autoprobe);
// Probes units eth0 to eth7 that do not exist yet; always 0.
int net_olddevs_init();

}  // namespace zelvo
