// Power states of functions with the power-management capability.
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/timer.h>
#include <zelvo/delay.h>

#include "pci_internal.h"

namespace zelvo {

u32 pci_pm_d3_delay;

const char* const pci_power_names[] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};

namespace {

bool d1d2_forbidden(const pci_dev* dev) { return dev->no_d1d2 || (dev->bus->self && dev->bus->self->no_d1d2); }

}  // namespace

void pci_pm_init(pci_dev* dev) {
  dev->pm_cap = 0;
  int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
  if (!pm) return;
  u16 pmc = 0;
  pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
  if ((pmc & 7) > 3) {
    dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n", pmc & 7);
    return;
  }
  dev->pm_cap = pm;
  dev->d3_delay = 10;
  dev->d3cold_delay = 100;
  dev->d1_support = dev->d2_support = 0;
  dev->d3cold_allowed = 1;
  dev->wakeup_prepared = 0;
  if (!d1d2_forbidden(dev)) {
    dev->d1_support = !!(pmc & PCI_PM_CAP_D1);
    dev->d2_support = !!(pmc & PCI_PM_CAP_D2);
    if (dev->d1_support || dev->d2_support)
      dev_printk(KERN_DEBUG, &dev->dev, "supports%s%s\n", dev->d1_support ? " D1" : "", dev->d2_support ? " D2" : "");
  }
  dev->pme_support = (pmc & PCI_PM_CAP_PME_MASK) >> 11;
  if (dev->pme_support) {
    u32 s = dev->pme_support;
    dev_printk(KERN_DEBUG, &dev->dev, "PME# supported from%s%s%s%s%s\n", s & 1 ? " D0" : "", s & 2 ? " D1" : "",
               s & 4 ? " D2" : "", s & 8 ? " D3hot" : "", s & 16 ? " D3cold" : "");
    dev->pme_poll = 1;
    dev->wakeup_capable = 1;
    pci_pme_active(dev, false);
  }
}

int pci_raw_set_power_state(pci_dev* dev, int state) {
  if (dev->power_state == state) return 0;
  if (!dev->pm_cap) return -EIO;
  if (state < PCI_D0 || state > PCI_D3hot) return -EINVAL;
  if (state != PCI_D0 && dev->power_state <= PCI_D3cold && dev->power_state > state) {
    dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n", dev->power_state, state);
    return -EINVAL;
  }
  if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support)) return -EIO;
  u16 pmcsr = 0;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  bool need_restore = false;
  switch (dev->power_state) {
    case PCI_D0:
    case PCI_D1:
    case PCI_D2:
      pmcsr = static_cast<u16>((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
      break;
    case PCI_D3hot:
    case PCI_D3cold:
    case PCI_UNKNOWN:
      // The function soft-resets on the way to D0 unless it says otherwise.
      if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET)) need_restore = true;
      [[fallthrough]];
    default:
      pmcsr = 0;
      break;
  }
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
  if (state == PCI_D3hot || dev->power_state == PCI_D3hot) msleep(pci_dev_d3_delay(dev));
  else if (state == PCI_D2 || dev->power_state == PCI_D2) udelay(200);
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  dev->power_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  if (dev->power_state != state)
    dev_info(&dev->dev, "Refused to change power state, currently in D%d\n", dev->power_state);
  if (need_restore)
    for (int i = 0; i <= PCI_ROM_RESOURCE; ++i) pci_update_resource(dev, i);
  return 0;
}

void pci_update_current_state(pci_dev* dev, int state) {
  if (!dev->pm_cap) {
    dev->power_state = state;
    return;
  }
  if (dev->power_state == PCI_D3cold) return;
  if (state == PCI_D3cold) {
    dev->power_state = PCI_D3cold;
    return;
  }
  u16 pmcsr = 0;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  dev->power_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
}

const pci_platform_pm_ops* pci_platform_pm;

int pci_set_platform_pm(const pci_platform_pm_ops* ops) {
  if (!ops->is_manageable || !ops->set_state || !ops->choose_state || !ops->sleep_wake) return -EINVAL;
  pci_platform_pm = ops;
  return 0;
}

bool platform_pci_power_manageable(pci_dev* dev) { return pci_platform_pm && pci_platform_pm->is_manageable(dev); }

namespace {

// The platform's way into a state; without one a function that lacks the
// capability is taken to be in D0.
int pci_platform_power_transition(pci_dev* dev, int state) {
  int error = -ENODEV;
  if (platform_pci_power_manageable(dev)) {
    error = pci_platform_pm->set_state(dev, state);
    if (!error) pci_update_current_state(dev, state);
  }
  if (error && !dev->pm_cap) dev->power_state = PCI_D0;
  return error;
}

int mark_d3cold(pci_dev* dev, void*) {
  dev->power_state = PCI_D3cold;
  return 0;
}

int __pci_complete_power_transition(pci_dev* dev, int state) {
  if (state <= PCI_D0) return -EINVAL;
  int ret = pci_platform_power_transition(dev, state);
  if (!ret && state == PCI_D3cold && dev->child_bus) pci_walk_bus(dev->child_bus, mark_d3cold, nullptr);
  return ret;
}

}  // namespace

int pci_set_power_state(pci_dev* dev, int state) {
  if (state > PCI_D3cold) state = PCI_D3cold;
  else if (state < PCI_D0) state = PCI_D0;
  else if ((state == PCI_D1 || state == PCI_D2) && d1d2_forbidden(dev)) return 0;
  if (dev->power_state == state) return 0;
  if (state == PCI_D0) {
    pci_platform_power_transition(dev, PCI_D0);
    // Back from D3cold, the functions below need the time to come up.
    if (dev->runtime_d3cold) {
      msleep(dev->d3cold_delay);
      pci_wakeup_bus(dev->child_bus);
    }
  }
  if ((state == PCI_D3hot || state == PCI_D3cold) && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3)) return 0;
  int error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
  if (!__pci_complete_power_transition(dev, state)) error = 0;
  return error;
}

// Platform D0 first, then the capability's, then what the function shows.
int pci_power_up(pci_dev* dev) {
  if (platform_pci_power_manageable(dev)) pci_platform_power_transition(dev, PCI_D0);
  int ret = pci_raw_set_power_state(dev, PCI_D0);
  pci_update_current_state(dev, PCI_D0);
  return ret;
}

int __pci_dev_set_current_state(pci_dev* dev, void* data) {
  dev->power_state = *static_cast<int*>(data);
  return 0;
}

// Wake-up events have no listener on this board.
int pci_wakeup(pci_dev*, void*) { return 0; }

void pci_wakeup_bus(pci_bus* bus) {
  if (bus) pci_walk_bus(bus, pci_wakeup, nullptr);
}

// Without run-time power management configuration access never has to
// wake a function first.
void pci_config_pm_runtime_get(pci_dev*) {}
void pci_config_pm_runtime_put(pci_dev*) {}

int pci_finish_runtime_suspend(pci_dev* dev) {
  int target = pci_target_state(dev);
  if (target == PCI_POWER_ERROR) return -EIO;
  dev->runtime_d3cold = target == PCI_D3cold;
  __pci_enable_wake(dev, target, true, pci_dev_run_wake(dev));
  int error = pci_set_power_state(dev, target);
  if (error) {
    __pci_enable_wake(dev, target, true, false);
    dev->runtime_d3cold = 0;
  }
  return error;
}

}  // namespace zelvo
