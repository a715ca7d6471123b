#include <zelvo/clk.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>

namespace zelvo {
namespace {

KTEST(clk_devres, clocks_are_held_until_released) {
  device dev{};
  device_initialize(&dev);
  clk* enet = devm_clk_get(&dev, "enet");
  KASSERT(!IS_ERR(enet));
  KEXPECT(enet == clk_get(nullptr, "enet"));
  KEXPECT_EQ(PTR_ERR(devm_clk_get(&dev, "no-such-clock")), -ENOENT);  // nothing recorded
  devm_clk_get(&dev, "sata");
  KEXPECT_EQ(devres_release_all(&dev), 2);
}

KTEST(clk_devres, put_releases_only_that_clock_and_warns_for_others) {
  device dev{};
  device_initialize(&dev);
  clk* enet = devm_clk_get(&dev, "enet");
  devm_clk_get(&dev, "sata");
  devm_clk_put(&dev, enet);
  KEXPECT_EQ(devres_release_all(&dev), 1);

  u64 mark = ktest::log_mark();
  devm_clk_put(&dev, enet);  // no longer held
  KEXPECT(ktest::log_mark() > mark);
}

}  // namespace
}  // namespace zelvo
