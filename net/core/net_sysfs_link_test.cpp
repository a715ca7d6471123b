// The speed and duplex files of a network device: the driver's link
// settings while the device runs, EINVAL otherwise, and a restart while
// the routing lock is busy.
#include <zelvo/ethtool.h>
#include <zelvo/ktest.h>
#include <zelvo/net_mii.h>
#include <zelvo/rtnetlink.h>

#include "../../drivers/base/ktest_sysfs_view.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

// What the fixture driver reports as its link settings.
u16 link_speed, link_speed_hi;
u8 link_duplex;

int fixture_get_settings(net_device*, ethtool_cmd* cmd) {
  cmd->speed = link_speed;
  cmd->speed_hi = link_speed_hi;
  cmd->duplex = link_duplex;
  return 0;
}

const ethtool_ops fixture_ethtool_ops = {.get_settings = fixture_get_settings};

struct link_files {
  ktest::sysfs_view sys;
  char path[64];
  const char* read(const net_device* dev, const char* file) {
    snprintf(path, sizeof path, "/class/net/%s/%s", dev->name, file);
    return sys.text(path);
  }
};

KTEST(net_sysfs_link, speed_and_duplex_from_the_driver) {
  net_device* dev = ktest::open_test_nic(41, 16);
  KASSERT(dev != nullptr);
  link_files f;
  // No link settings operation: nothing to show.
  KEXPECT_STREQ(f.read(dev, "speed"), "<-22>");
  KEXPECT_STREQ(f.read(dev, "duplex"), "<-22>");
  dev->ethtool_ops = &fixture_ethtool_ops;
  const struct {
    u16 speed, speed_hi;
    u8 duplex;
    const char* speed_text;
    const char* duplex_text;
  } cases[] = {
      {100, 0, 1, "100\n", "full\n"},
      {10, 0, 0, "10\n", "half\n"},
      {0xffff, 0xffff, 0xff, "4294967295\n", "unknown\n"},  // the unknown speed and duplex
      {0x86a0, 1, 2, "100000\n", "unknown\n"},              // speed above 16 bits
  };
  for (const auto& c : cases) {
    link_speed = c.speed;
    link_speed_hi = c.speed_hi;
    link_duplex = c.duplex;
    KEXPECT_STREQ(f.read(dev, "speed"), c.speed_text);
    KEXPECT_STREQ(f.read(dev, "duplex"), c.duplex_text);
  }
  // A busy routing lock restarts the read rather than waiting for it.
  rtnl_lock();
  KEXPECT_STREQ(f.read(dev, "speed"), "<-513>");
  KEXPECT_STREQ(f.read(dev, "duplex"), "<-513>");
  rtnl_unlock();
  // A device that is down has no link to show.
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  KEXPECT_STREQ(f.read(dev, "speed"), "<-22>");
  KEXPECT_STREQ(f.read(dev, "duplex"), "<-22>");
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
