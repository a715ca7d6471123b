// Port identification: the port's light blinks for a number of seconds,
// or until the caller is interrupted, while other commands go on.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/timer.h>

#include "ethtool_internal.h"

namespace zelvo {

namespace {

// One identification at a time, system-wide.
bool identify_busy;

// Waits the identification out while the driver blinks by itself.
void wait_identification(u32 seconds) {
  s32 timeout = seconds && seconds < static_cast<u32>(MAX_SCHEDULE_TIMEOUT / HZ) ? static_cast<s32>(seconds * HZ)
                                                                                  : MAX_SCHEDULE_TIMEOUT;
  schedule_timeout_interruptible(timeout);
}

// Blinks the light cycles times a second for the given seconds (0: until
// a signal comes); the driver's last answer. A driver failing to switch
// the light ends the identification: retrying at once would only spin.
int blink(net_device* dev, int cycles, u32 seconds) {
  // At most one change of the light per tick.
  if (cycles > static_cast<int>(HZ / 2)) cycles = HZ / 2;
  int changes = 2 * cycles;
  s32 interval = static_cast<s32>(HZ) / changes;
  int rc = 0;
  for (u32 second = 0; !seconds || second < seconds; ++second) {
    for (int i = changes; i > 0; --i) {
      rtnl_lock();
      rc = dev->ethtool_ops->set_identify(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
      rtnl_unlock();
      if (rc) return rc;
      schedule_timeout_interruptible(interval);
      if (signal_pending(get_current())) return rc;
    }
  }
  return rc;
}

}  // namespace

int ethtool_phys_id(net_device* dev, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->set_identify) return -EOPNOTSUPP;
  if (identify_busy) return -EBUSY;
  ethtool_value id;
  if (copy_from_user(&id, useraddr, sizeof id)) return -EFAULT;
  int rc = ops->set_identify(dev, ETHTOOL_ID_ACTIVE);
  if (rc < 0) return rc;
  // The routing lock is let go for the duration; the reference keeps the
  // device meanwhile.
  identify_busy = true;
  dev_hold(dev);
  rtnl_unlock();
  if (rc == 0) wait_identification(id.data);
  else rc = blink(dev, rc, id.data);
  rtnl_lock();
  dev_put(dev);
  identify_busy = false;
  ops->set_identify(dev, ETHTOOL_ID_INACTIVE);
  return rc;
}

}  // namespace zelvo
