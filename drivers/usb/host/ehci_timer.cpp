// The EHCI controller's one timer. All delayed controller work is an event
// with its own deadline: polls for the schedules' status to follow their
// enables, the waits before unlinked QHs and cached descriptors are
// reused, the doorbell watchdog, the reaping of empty QHs, the turning off
// of unused schedules and the I/O watchdog. The timer is set for the most
// urgent (lowest-numbered) armed event only; when it fires every armed
// event whose deadline has passed runs and the rest are armed again.
#include <zelvo/kernel.h>
#include <zelvo/timekeeping.h>

#include "ehci.h"

namespace zelvo {

namespace {

// Delay of each event after it is armed, in nanoseconds.
constexpr u64 event_delays_ns[EV_HRTIMER_NUM_EVENTS] = {
    1000000,    // EV_POLL_ASYNC
    1000000,    // EV_POLL_PERIODIC
    1000000,    // EV_POLL_DEAD
    1125000,    // EV_UNLINK_INTR: a frame and a bit, so the controller has left the QH
    2000000,    // EV_FREE_ITDS
    6000000,    // EV_ASYNC_UNLINKS
    10000000,   // EV_IAA_WATCHDOG
    10000000,   // EV_DISABLE_PERIODIC
    15000000,   // EV_DISABLE_ASYNC
    100000000,  // EV_IO_WATCHDOG
};

using event_handler = void (*)(ehci_hcd*);
constexpr event_handler event_handlers[EV_HRTIMER_NUM_EVENTS] = {
    ehci_poll_ASS,           ehci_poll_PSS,   ehci_handle_controller_death,
    ehci_handle_intr_unlinks, end_free_itds,  unlink_empty_async,
    ehci_iaa_watchdog,       ehci_disable_PSE, ehci_disable_ASE,
    ehci_work,
};

// How far the timer may run late to share an expiry with other timers.
constexpr u32 EVENT_SLACK_NS = 1000000;

constexpr u32 ASS_PSS_POLLS = 20;

constexpr bool is_running(const ehci_hcd* ehci) { return ehci->rh_state == 2; }

}  // namespace

void ehci_hrtimer_init(ehci_hcd* ehci) {
  hrtimer_init(&ehci->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  ehci->timer.function = ehci_hrtimer_func;
  ehci->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;
  ehci->enabled_hrtimer_events = 0;
}

void ehci_enable_event(ehci_hcd* ehci, u32 event, bool resched) {
  if (resched) ehci->hr_timeouts[event] = ktime_add_ns(ktime_get(), event_delays_ns[event]);
  ehci->enabled_hrtimer_events |= 1u << event;
  if (event < ehci->next_hrtimer_event) {
    ehci->next_hrtimer_event = event;
    hrtimer_start_range_ns(&ehci->timer, ehci->hr_timeouts[event], EVENT_SLACK_NS, HRTIMER_MODE_ABS);
  }
}

void ehci_cancel_event(ehci_hcd* ehci, u32 event) { ehci->enabled_hrtimer_events &= ~(1u << event); }

hrtimer_restart ehci_hrtimer_func(hrtimer* t) {
  ehci_hcd* ehci = container_of(t, ehci_hcd, timer);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  u32 events = ehci->enabled_hrtimer_events;
  ehci->enabled_hrtimer_events = 0;
  ehci->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;
  ktime_t now = ktime_get();
  for (u32 e = 0; e < EV_HRTIMER_NUM_EVENTS; ++e) {
    if (!(events & (1u << e))) continue;
    if (!ktime_before(now, ehci->hr_timeouts[e])) event_handlers[e](ehci);
    else ehci_enable_event(ehci, e, false);
  }
  spin_unlock_irqrestore(&ehci->lock, flags);
  return HRTIMER_NORESTART;
}

namespace {

// One schedule's enable bit, status bit, users and events.
struct schedule_bits {
  u32 cmd, sts;
  u32 ehci_hcd::*count;
  u32 ehci_hcd::*poll_count;
  u32 poll_event, disable_event;
};
constexpr schedule_bits async_bits = {CMD_ASE, STS_ASS, &ehci_hcd::async_count, &ehci_hcd::ASS_poll_count,
                                      EV_POLL_ASYNC, EV_DISABLE_ASYNC};
constexpr schedule_bits periodic_bits = {CMD_PSE, STS_PSS, &ehci_hcd::periodic_count, &ehci_hcd::PSS_poll_count,
                                         EV_POLL_PERIODIC, EV_DISABLE_PERIODIC};

// The status may lag the enable: the controller finishes what it was
// doing first. Only once both agree is the schedule turned on or, after
// a while without users, off.
void poll_schedule(ehci_hcd* ehci, const schedule_bits& b) {
  if (!is_running(ehci)) return;
  bool want = ehci->command & b.cmd;
  bool actual = ehci_readl(ehci, ehci_reg(ehci, EHCI_USBSTS)) & b.sts;
  if (want != actual) {
    if (ehci->*b.poll_count < ASS_PSS_POLLS) {
      ++(ehci->*b.poll_count);
      ehci_enable_event(ehci, b.poll_event, true);
      return;
    }
    // The status never followed: act on what it says.
  }
  ehci->*b.poll_count = 0;
  if (!actual) {
    if (ehci->*b.count > 0) {
      ehci->command |= b.cmd;
      ehci_writel(ehci, ehci->command, ehci_reg(ehci, EHCI_USBCMD));
      ehci_readl(ehci, ehci_reg(ehci, EHCI_USBCMD));
    }
  } else if (ehci->*b.count == 0) {
    ehci_enable_event(ehci, b.disable_event, true);
  }
}

void disable_schedule(ehci_hcd* ehci, u32 cmd) {
  ehci->command &= ~cmd;
  ehci_writel(ehci, ehci->command, ehci_reg(ehci, EHCI_USBCMD));
}

}  // namespace

void ehci_poll_ASS(ehci_hcd* ehci) { poll_schedule(ehci, async_bits); }
void ehci_poll_PSS(ehci_hcd* ehci) { poll_schedule(ehci, periodic_bits); }
void ehci_disable_ASE(ehci_hcd* ehci) { disable_schedule(ehci, CMD_ASE); }
void ehci_disable_PSE(ehci_hcd* ehci) { disable_schedule(ehci, CMD_PSE); }

void turn_on_io_watchdog(ehci_hcd* ehci) {
  if (!is_running(ehci) || (ehci->enabled_hrtimer_events & (1u << EV_IO_WATCHDOG))) return;
  if (ehci->isoc_count > 0 || (ehci->need_io_watchdog && ehci->async_count + ehci->intr_count > 0))
    ehci_enable_event(ehci, EV_IO_WATCHDOG, true);
}

void ehci_handle_controller_death(ehci_hcd* ehci) {
  if (!(ehci_readl(ehci, ehci_reg(ehci, EHCI_USBSTS)) & STS_HALT)) {
    if (ehci->died_poll_count++ < 5) {
      ehci_enable_event(ehci, EV_POLL_DEAD, true);
      return;
    }
    dev_warn(ehci_to_hcd(ehci)->self.controller, "Waited too long for the controller to stop, giving up\n");
  }
  ehci->rh_state = 0;
  ehci_writel(ehci, 0, ehci_reg(ehci, EHCI_CONFIGFLAG));
  ehci_writel(ehci, 0, ehci_reg(ehci, EHCI_USBINTR));
  // Nothing runs any more: every queued URB is finished or unlinked.
  ehci_work(ehci);
  end_unlink_async(ehci);
  ehci_handle_intr_unlinks(ehci);
}

}  // namespace zelvo
