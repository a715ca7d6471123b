// PME# on the software host bridge: which states a function can signal
// from, turning the signal on and off, reading and clearing its status,
// wake-up set-up and the states chosen for sleep.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

constexpr int PM = 0x40;

// A function with power management whose PME# works from the states in
// pme (bit 0 D0 ... bit 4 D3cold).
fake_function& pm_function(fake_host& host, u32 slot, u32 pme) {
  fake_function& f = host.add(0, slot);
  f.ids(0x1111, 0x2000 + static_cast<u16>(slot), 0x02000000);
  int last = 0;
  f.cap(PM, PCI_CAP_ID_PM, last);
  f.set(PM + 2, 3 | PCI_PM_CAP_D1 | PCI_PM_CAP_D2 | pme << 11, 2);
  f.set(PM + 4, 0, 2, 0xffff);
  return f;
}

u16 pmcsr(const fake_function& f) { return static_cast<u16>(f.cfg[PM + 4] | f.cfg[PM + 5] << 8); }

KTEST(pci_pme, capability_and_target_states) {
  fake_host host;
  pm_function(host, 1, 0x09);  // D0 and D3hot
  pm_function(host, 2, 0x03);  // D0 and D1
  host.add(0, 3).ids(0x1111, 0x3333, 0x02000000);
  KASSERT(host.scan());
  pci_dev* a = host.dev(1);
  pci_dev* b = host.dev(2);
  pci_dev* none = host.dev(3);
  struct {
    pci_dev* dev;
    int state;
    bool capable;
  } capable[] = {{a, PCI_D0, true},  {a, PCI_D1, false},    {a, PCI_D3hot, true}, {a, PCI_D3cold, false},
                 {b, PCI_D1, true},  {none, PCI_D0, false}, {a, 7, false}};
  for (auto& c : capable) KEXPECT_EQ(pci_pme_capable(c.dev, c.state), c.capable);

  // Sleep states: D3hot unless the function may wake the system, then the
  // deepest it can signal from.
  KEXPECT_EQ(pci_target_state(a), PCI_D3hot);
  a->wakeup_enabled = b->wakeup_enabled = 1;
  KEXPECT_EQ(pci_target_state(a), PCI_D3hot);
  KEXPECT_EQ(pci_target_state(b), PCI_D1);
  KEXPECT_EQ(pci_target_state(none), PCI_D0);

  struct {
    int event, state;
  } events[] = {{0, PCI_D0}, {1, PCI_D3hot}, {2, PCI_D3hot}, {4, PCI_D3hot}, {8, PCI_D3hot}, {3, PCI_D0}};
  for (auto& e : events) KEXPECT_EQ(pci_choose_state(a, e.event), e.state);
  KEXPECT_EQ(pci_choose_state(none, 1), PCI_D0);
}

KTEST(pci_pme, signal_status_and_wake_up) {
  fake_host host;
  fake_function& f = pm_function(host, 1, 0x09);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  KEXPECT_EQ(pmcsr(f) & 0x0100, 0);  // off after the scan
  KEXPECT(d->pme_poll && d->wakeup_capable);

  pci_pme_active(d, true);
  KEXPECT_EQ(pmcsr(f), 0x8100);  // enabled, the status cleared with it
  pci_pme_active(d, false);
  KEXPECT_EQ(pmcsr(f), 0x8000);

  struct {
    u16 before;
    bool result;
    u16 after;
  } status[] = {
      {0x8100, true, 0x8000},   // signalled while enabled: cleared and disabled
      {0x8000, false, 0x8000},  // signalled while disabled
      {0x0100, false, 0x0100},  // nothing signalled: left alone
  };
  for (auto& s : status) {
    f.set(PM + 4, s.before, 2, 0xffff);
    int writes = f.writes;
    KEXPECT_EQ(pci_check_pme_status(d), s.result);
    KEXPECT_EQ(pmcsr(f), s.after);
    if (!(s.before & 0x8000)) KEXPECT_EQ(f.writes, writes);
  }
  f.set(PM + 4, 0, 2, 0xffff);

  // Wake-up for system sleep needs the device's permission and a state the
  // function can signal from; there is no platform path to fall back on.
  KEXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), -EINVAL);
  d->wakeup_enabled = 1;
  KEXPECT_EQ(pci_enable_wake(d, PCI_D2, true), -ENODEV);
  KEXPECT_EQ(d->wakeup_prepared, 0u);
  KEXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), 0);
  KEXPECT_EQ(d->wakeup_prepared, 1u);
  KEXPECT_EQ(pmcsr(f) & 0x0100, 0x0100);
  KEXPECT_EQ(pci_enable_wake(d, PCI_D3hot, false), 0);
  KEXPECT_EQ(pmcsr(f) & 0x0100, 0);
  KEXPECT_EQ(pci_wake_from_d3(d, true), 0);  // D3hot: it cannot signal from D3cold
  KEXPECT_EQ(pci_enable_wake(d, PCI_D3hot, false), 0);

  // Into the sleep state with PME# on, and back.
  KEXPECT_EQ(pci_set_power_state(d, PCI_D0), 0);
  int rc = -1, back = -1;
  KASSERT(ktest::pci_sleeping([&] {
    rc = pci_prepare_to_sleep(d);
    KEXPECT_EQ(d->power_state, PCI_D3hot);
    KEXPECT_EQ(pmcsr(f) & 0x0103, 0x0103);
    back = pci_back_from_sleep(d);
  }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(back, 0);
  KEXPECT_EQ(d->power_state, PCI_D0);
  KEXPECT_EQ(pmcsr(f) & 0x0103, 0);
  KEXPECT_EQ(d->wakeup_prepared, 0u);
  KEXPECT(!pci_dev_run_wake(d));
}

// Platform power operations: a function they manage reaches D3cold and
// back through them, the platform picks its sleep state, and its wake-up
// path stands in when PME# cannot; an incomplete table is refused.
struct platform_log {
  int states[8];
  int n;
  int choice;
  int wake_calls;
  bool wake_on;
};
platform_log plat;

bool plat_manageable(pci_dev* dev) { return dev->device == 0x7777; }
int plat_set_state(pci_dev*, int state) {
  if (plat.n < 8) plat.states[plat.n++] = state;
  return 0;
}
int plat_choose(pci_dev*) { return plat.choice; }
int plat_wake(pci_dev*, bool enable) {
  ++plat.wake_calls;
  plat.wake_on = enable;
  return 0;
}

KTEST(pci_pme, platform_power_operations) {
  pci_platform_pm_ops incomplete = {plat_manageable, plat_set_state, plat_choose, nullptr, nullptr};
  KEXPECT_EQ(pci_set_platform_pm(&incomplete), -EINVAL);
  fake_host host;
  host.add(0, 1).ids(0x1111, 0x7777, 0x02000000);  // managed, no capability
  pm_function(host, 2, 0);                          // not managed
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  pci_dev* other = host.dev(2);
  KASSERT(d && other);
  static const pci_platform_pm_ops ops = {plat_manageable, plat_set_state, plat_choose, plat_wake, plat_wake};
  plat = {};
  KEXPECT_EQ(pci_set_platform_pm(&ops), 0);
  KEXPECT_EQ(pci_set_power_state(d, PCI_D3cold), 0);
  KEXPECT_EQ(d->power_state, PCI_D3cold);
  KEXPECT_EQ(pci_set_power_state(d, PCI_D0), 0);
  KEXPECT_EQ(d->power_state, PCI_D0);
  KEXPECT_EQ(plat.n, 2);
  KEXPECT_EQ(plat.states[0], PCI_D3cold);
  KEXPECT_EQ(plat.states[1], PCI_D0);
  // The platform's choice of sleep state, within what the function allows.
  struct {
    int choice;
    bool no_d1d2;
    int expect;
  } choices[] = {{PCI_D1, false, PCI_D1}, {PCI_D1, true, PCI_D3hot}, {-1, false, PCI_D3hot}, {PCI_D3cold, false, PCI_D3cold}};
  for (auto& c : choices) {
    plat.choice = c.choice;
    d->no_d1d2 = c.no_d1d2;
    KEXPECT_EQ(pci_target_state(d), c.expect);
  }
  d->no_d1d2 = 0;
  // A function without PME# wakes through the platform.
  d->wakeup_capable = d->wakeup_enabled = 1;
  KEXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), 0);
  KEXPECT(d->wakeup_prepared);
  KEXPECT(plat.wake_on);
  KEXPECT_EQ(pci_enable_wake(d, PCI_D3hot, false), 0);
  KEXPECT(!plat.wake_on);
  KEXPECT_EQ(plat.wake_calls, 2);
  // What the platform does not manage keeps to its capability.
  plat.n = 0;
  int rc = -1;
  KASSERT(ktest::pci_sleeping([&] {
    pci_set_power_state(other, PCI_D0);
    rc = pci_set_power_state(other, PCI_D3hot);
  }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(plat.n, 0);
  KEXPECT_EQ(other->power_state, PCI_D3hot);
  pci_platform_pm = nullptr;
}

}  // namespace
}  // namespace zelvo
