// Old-style probe lists: the first driver that finds the unit ends the
// search; an autoprobe remembers failures and does not ask those drivers
// again, a configured probe always asks.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>

#include "space.h"

namespace zelvo {
namespace {

int calls[3];
net_device found;

net_device* absent(int) {
  calls[0]++;
  return static_cast<net_device*>(ERR_PTR(-ENODEV));
}
net_device* busy(int) {
  calls[1]++;
  return static_cast<net_device*>(ERR_PTR(-EBUSY));
}
net_device* present(int) {
  calls[2]++;
  return &found;
}

KTEST(net_olddevs, probe_lists_stop_at_the_first_find_and_skip_known_failures) {
  devprobe2 finds[] = {{absent, 0}, {present, 0}, {busy, 0}, {nullptr, 0}};
  KEXPECT_EQ(probe_list2(0, finds, true), 0);
  KEXPECT(calls[0] == 1 && calls[2] == 1 && calls[1] == 0);
  KEXPECT_EQ(finds[0].status, -ENODEV);

  devprobe2 none[] = {{absent, 0}, {busy, 0}, {nullptr, 0}};
  calls[0] = calls[1] = 0;
  KEXPECT_EQ(probe_list2(1, none, true), -ENODEV);
  KEXPECT(none[0].status == -ENODEV && none[1].status == -EBUSY);
  // Known failures are not asked again by an autoprobe...
  KEXPECT_EQ(probe_list2(2, none, true), -ENODEV);
  KEXPECT(calls[0] == 1 && calls[1] == 1);
  // ...but are by a probe at a configured address, which records nothing.
  none[0].status = 0;
  KEXPECT_EQ(probe_list2(3, none, false), -ENODEV);
  KEXPECT(calls[0] == 2 && calls[1] == 2);
  KEXPECT_EQ(none[0].status, 0);

  // Start-up probing of this board finds nothing and succeeds.
  KEXPECT_EQ(net_olddevs_init(), 0);
}

}  // namespace
}  // namespace zelvo
