// The EMAC driver bound to the board's MAC 0 model, for kernel tests and
// the receive fuzzer: the driver registered, the device probed (as the
// board's first MAC, with the firmware's address), opened and closed, all
// from a thread that may sleep while the test ticks the clock.
#pragma once

#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <asm/srvt_board.h>
#include <zelvo/emac_ktest_seam.h>
#include <zelvo/ioport.h>
#include <zelvo/ktest.h>
#include <zelvo/platform_device.h>
#include <zelvo/rtnetlink.h>

#include "../../kernel/ktest_tasks.h"
#include "../../net/ktest_net.h"
#include "svtemac.h"

namespace zelvo {

void svtemac_test_irq_up();

namespace ktest_svtemac {

inline resource mac0_resources[2] = {
    {0x10080000, 0x100834F7, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr},
    {16, 16, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr},
};
inline srvt_emac_platform_data mac0_data = {1, -1, {0x00, 0x10, 0x18, 0x5A, 0x3C, 0x01}, {}};
inline void no_release(device*) {}
inline platform_device mac0 = {.name = "svtemac",
                        .id = 0,
                        .dev = {.platform_data = &mac0_data, .release = no_release},
                        .num_resources = 2,
                        .resource = mac0_resources};

inline void ticks(int n) {
  for (int i = 0; i < n; ++i) ktest::tick_once();
}

template <typename Body> inline bool in_thread(Body body) { return ktest::run_in_thread(body, 20000, ktest::tick_once); }

inline void bring_up() {
  // Mapping buffers for the engine does cache maintenance.
  if (!_dma_cache_inv) {
    cpu_probe();
    cpu_cache_init();
  }
  ktest::net_up();
  svtemac_test_irq_up();
  ktest::tasks_up();
  // The driver is registered for the test only, so that no other test's
  // board devices get bound to it.
  svtemac_module_init();
  arch_local_irq_enable();
}

// A fresh MAC 0 probed by the driver (mac0_data.phy_id as set): the device, or null.
inline net_device* probe_mac0(int phy_id = -1) {
  bring_up();
  zs_ktest_emac_reset(0);
  mac0_data.phy_id = phy_id;
  mac0.dev = {.platform_data = &mac0_data, .release = no_release};
  KEXPECT(in_thread([] { platform_device_register(&mac0); }));
  return static_cast<net_device*>(dev_get_drvdata(&mac0.dev));
}

inline void remove_mac0() {
  KEXPECT(in_thread([] { platform_device_unregister(&mac0); }));
  svtemac_module_cleanup();
}

inline bool open_dev(net_device* dev) {
  int err = -1;
  KEXPECT(in_thread([&] {
    rtnl_lock();
    err = dev_open(dev);
    rtnl_unlock();
  }));
  return err == 0;
}

inline void close_dev(net_device* dev) {
  KEXPECT(in_thread([&] {
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
  }));
}

}  // namespace ktest_svtemac

}  // namespace zelvo
