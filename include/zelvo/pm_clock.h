// The clocks of a bus's devices, switched on while a driver is bound: with
// no run-time power management, they are forced on before binding and off
// after unbinding.
#pragma once

#include <zelvo/device.h>
#include <zelvo/notifier.h>

namespace zelvo {

struct dev_power_domain;

struct bus_clk_block {
  notifier_block nb;
  dev_power_domain* pwr_domain;
  const char* const* con_ids;  // null-terminated; empty: the device's default clock
};

void pm_clk_add_notifier(bus_type* bus, bus_clk_block* clknb);

}  // namespace zelvo
