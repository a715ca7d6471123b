// PME#, a function's wake-up signal: turning it on and off, polling the
// functions whose signal cannot be trusted, and choosing the state a
// function sleeps in so that it can still wake the system.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mutex.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

constexpr u16 PCI_PM_CTRL_PME_ENABLE = 0x0100, PCI_PM_CTRL_PME_STATUS = 0x8000;
constexpr u32 PME_POLL_MS = 1000;

struct pci_pme_device {
  list_head list;
  pci_dev* dev;
};

void pci_pme_list_scan(work_struct* work);

list_head pci_pme_list = {&pci_pme_list, &pci_pme_list};
mutex pci_pme_list_mutex;
delayed_work pci_pme_work;
bool pme_work_ready;

delayed_work* pme_work() {
  if (!pme_work_ready) {
    INIT_DELAYED_WORK(&pci_pme_work, pci_pme_list_scan);
    pme_work_ready = true;
  }
  return &pci_pme_work;
}

void pci_pme_list_scan(work_struct*) {
  mutex_lock(&pci_pme_list_mutex);
  for (list_head *p = pci_pme_list.next, *n = p->next; p != &pci_pme_list; p = n, n = p->next) {
    auto* pme = list_entry(p, pci_pme_device, list);
    if (!pme->dev->pme_poll) {
      list_del(&pme->list);
      kfree(pme);
      continue;
    }
    // Behind a bridge that is not in D0 the function cannot be reached.
    pci_dev* bridge = pme->dev->bus->self;
    if (bridge && bridge->power_state != PCI_D0) continue;
    pci_pme_wakeup(pme->dev, nullptr);
  }
  if (!list_empty(&pci_pme_list)) schedule_delayed_work(pme_work(), msecs_to_jiffies(PME_POLL_MS));
  mutex_unlock(&pci_pme_list_mutex);
}

}  // namespace

bool pci_pme_capable(pci_dev* dev, int state) {
  if (!dev->pm_cap || state < 0 || state > PCI_D3cold) return false;
  return dev->pme_support & (1u << state);
}

void pci_pme_active(pci_dev* dev, bool enable) {
  if (!dev->pm_cap) return;
  u16 pmcsr = 0;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  // Clear the status while changing the enable bit.
  pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
  if (!enable) pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
  if (!dev->pme_poll) return;
  if (enable) {
    auto* pme = static_cast<pci_pme_device*>(kmalloc(sizeof(pci_pme_device), GFP_KERNEL));
    if (!pme) return;
    pme->dev = dev;
    mutex_lock(&pci_pme_list_mutex);
    list_add(&pme->list, &pci_pme_list);
    // The first one starts the polling (once the system work queue exists).
    if (pci_pme_list.next == pci_pme_list.prev && keventd_up())
      schedule_delayed_work(pme_work(), msecs_to_jiffies(PME_POLL_MS));
    mutex_unlock(&pci_pme_list_mutex);
    return;
  }
  pci_pme_forget(dev);
}

void pci_pme_forget(pci_dev* dev) {
  mutex_lock(&pci_pme_list_mutex);
  pci_pme_device* pme;
  list_for_each_entry(pme, &pci_pme_list, list) {
    if (pme->dev == dev) {
      list_del(&pme->list);
      kfree(pme);
      break;
    }
  }
  mutex_unlock(&pci_pme_list_mutex);
}

bool pci_check_pme_status(pci_dev* dev) {
  if (!dev->pm_cap) return false;
  u16 pmcsr = 0;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  if (!(pmcsr & PCI_PM_CTRL_PME_STATUS)) return false;
  bool ret = false;
  if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
    pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
    ret = true;
  }
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);  // the status bit clears itself
  return ret;
}

int pci_pme_wakeup(pci_dev* dev, void* pme_poll_reset) {
  if (pme_poll_reset && dev->pme_poll) dev->pme_poll = 0;
  pci_check_pme_status(dev);
  return 0;
}

void pci_pme_wakeup_bus(pci_bus* bus) {
  static int reset = 1;
  if (bus) pci_walk_bus(bus, pci_pme_wakeup, &reset);
}

namespace {

// The platform's wake-up path of the kind asked for: -ENODEV without one.
int platform_wake(pci_dev* dev, bool runtime, bool enable) {
  if (!pci_platform_pm) return -ENODEV;
  auto fn = runtime ? pci_platform_pm->run_wake : pci_platform_pm->sleep_wake;
  return fn ? fn(dev, enable) : -ENODEV;
}

}  // namespace

int __pci_enable_wake(pci_dev* dev, int state, bool runtime, bool enable) {
  if (enable && !runtime && !pci_may_wakeup(dev)) return -EINVAL;
  if (enable == static_cast<bool>(dev->wakeup_prepared)) return 0;
  if (!enable) {
    if (pci_platform_pm) platform_wake(dev, runtime, false);
    pci_pme_active(dev, false);
    dev->wakeup_prepared = 0;
    return 0;
  }
  int ret = 0;
  if (pci_pme_capable(dev, state)) pci_pme_active(dev, true);
  else ret = 1;
  int error = platform_wake(dev, runtime, true);
  if (ret) ret = error;  // PME# of its own makes the platform's answer moot
  if (!ret) dev->wakeup_prepared = 1;
  return ret;
}

int pci_wake_from_d3(pci_dev* dev, bool enable) {
  return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
                                          : pci_enable_wake(dev, PCI_D3hot, enable);
}

int pci_target_state(pci_dev* dev) {
  if (platform_pci_power_manageable(dev)) {
    int state = pci_platform_pm->choose_state(dev);
    if (state == PCI_POWER_ERROR || state == PCI_UNKNOWN) return PCI_D3hot;
    if ((state == PCI_D1 || state == PCI_D2) &&
        (dev->no_d1d2 || (dev->bus->self && dev->bus->self->no_d1d2)))
      return PCI_D3hot;
    return state;
  }
  if (!dev->pm_cap) return PCI_D0;
  if (pci_may_wakeup(dev) && dev->pme_support) {
    // The deepest state from which it can still signal.
    int state = PCI_D3hot;
    while (state && !(dev->pme_support & (1u << state))) --state;
    return state;
  }
  return PCI_D3hot;
}

int pci_prepare_to_sleep(pci_dev* dev) {
  int target = pci_target_state(dev);
  if (target == PCI_POWER_ERROR) return -EIO;
  if (target == PCI_D3cold) target = PCI_D3hot;
  pci_enable_wake(dev, target, pci_may_wakeup(dev));
  int error = pci_set_power_state(dev, target);
  if (error) pci_enable_wake(dev, target, false);
  return error;
}

int pci_back_from_sleep(pci_dev* dev) {
  pci_enable_wake(dev, PCI_D0, false);
  return pci_set_power_state(dev, PCI_D0);
}

int pci_choose_state(pci_dev* dev, int event) {
  if (!dev->pm_cap) return PCI_D0;
  if (pci_platform_pm) {
    int state = pci_platform_pm->choose_state(dev);
    if (state != PCI_POWER_ERROR) return state;
  }
  switch (event) {
    case 0:
      return PCI_D0;
    case 1:
    case 2:
    case 4:
    case 8:
      return PCI_D3hot;
    default:
      dev_info(&dev->dev, "unrecognized suspend event %d\n", event);
      return PCI_D0;  // an unknown event does not power the function down
  }
}

bool pci_dev_run_wake(pci_dev*) { return false; }

}  // namespace zelvo
