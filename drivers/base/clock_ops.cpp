// The bus clock notifier: a bus's devices have their clocks enabled when a
// driver is about to be bound and disabled once it has been unbound.
#include <zelvo/clk.h>
#include <zelvo/err.h>
#include <zelvo/pm_clock.h>

namespace zelvo {

namespace {

void switch_clock(device* dev, const char* con_id, bool on) {
  clk* c = clk_get(dev, con_id);
  if (IS_ERR(c)) return;
  if (on) {
    clk_enable(c);
    clk_put(c);
    dev_info(dev, "Runtime PM disabled, clock forced on.\n");
  } else {
    clk_disable(c);
    clk_put(c);
    dev_info(dev, "Runtime PM disabled, clock forced off.\n");
  }
}

int pm_clk_notify(notifier_block* nb, u32 action, void* data) {
  auto* clknb = container_of(nb, bus_clk_block, nb);
  auto* dev = static_cast<device*>(data);
  bool on;
  if (action == BUS_NOTIFY_BIND_DRIVER)
    on = true;
  else if (action == BUS_NOTIFY_UNBOUND_DRIVER)
    on = false;
  else
    return 0;
  const char* const* con_id = clknb->con_ids;
  if (!con_id || !*con_id) {
    switch_clock(dev, nullptr, on);
    return 0;
  }
  for (; *con_id; con_id++) switch_clock(dev, *con_id, on);
  return 0;
}

}  // namespace

void pm_clk_add_notifier(bus_type* bus, bus_clk_block* clknb) {
  if (!bus || !clknb) return;
  clknb->nb.notifier_call = pm_clk_notify;
  bus_register_notifier(bus, &clknb->nb);
}

}  // namespace zelvo
