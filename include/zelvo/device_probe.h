// Waiting for the device probes in progress, and the device-node tree
// mounted on the root's /dev.
#pragma once

namespace zelvo {

// Sleeps until no device probe is in progress, then waits for every
// asynchronous start-up call.
void wait_for_device_probe();
// -EBUSY while a probe is in progress, else 0.
int driver_probe_done();
// Mounts the device-node tree on mntdir when automatic mounting is on and
// the tree exists; 0 or the mount's error.
int devtmpfs_mount(const char* mntdir);

}  // namespace zelvo
