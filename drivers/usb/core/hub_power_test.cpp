// A hub's port power and port indicator lights, on the board's hub model:
// power-ups keep a port that was switched off dark, blinkenlights walks a
// green light over an idle hub's ports, and a connect change gives the
// port's light back to the hub.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr int SELECTOR_AUTO = 0, SELECTOR_GREEN = 2;

bool plug_power_hub(ehci_rig& rig, bool indicators) {
  int ret = indicators ? zs_ktest_usb_hub_with_indicators(0) : zs_ktest_usb_hub(0);
  return ret == 0 && rig.wait_for([&] {
    usb_device* d = rig.child();
    return d && d->maxchild == 4 && zs_ktest_usb_hub_port_powered(0, 4) == 1;
  });
}

int set_port_power(usb_device* hdev, int port1, bool on) {
  int ret = 1;
  run_in_thread([&] { ret = usb_hub_set_port_power(hdev, port1, on); }, 200000, usb_tick);
  return ret;
}

// Port 4, switched off and empty, stays off when the hub powers its ports
// again after an over-current; port 3 gets power back and its device is
// enumerated anew. Switching port 4 on again powers it.
KTEST(usb_hub, a_port_switched_off_stays_off_when_the_hub_powers_its_ports) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT(plug_power_hub(rig, false));
  usb_device* hdev = rig.child();
  for (int port = 1; port <= 4; ++port) KEXPECT_EQ(zs_ktest_usb_hub_port_powered(0, port), 1);
  KASSERT_EQ(zs_ktest_usb_testdev(ZS_USB_BEHIND_HUB(0, 3), 1), 0);
  KASSERT(rig.wait_for([&] { usb_device* d = rig.at(ZS_USB_BEHIND_HUB(0, 3)); return d && d->actconfig; }));

  KEXPECT_EQ(set_port_power(hdev, 4, false), 0);
  KEXPECT_EQ(zs_ktest_usb_hub_port_powered(0, 4), 0);
  KEXPECT_EQ(set_port_power(hdev, 5, false), -EINVAL);

  KASSERT_EQ(zs_ktest_usb_hub_over_current(0, 1), 0);
  KEXPECT(rig.wait_for([&] { return rig.at(ZS_USB_BEHIND_HUB(0, 3)) == nullptr; }));
  KASSERT_EQ(zs_ktest_usb_hub_over_current(0, 0), 0);
  KEXPECT(rig.wait_for([&] { usb_device* d = rig.at(ZS_USB_BEHIND_HUB(0, 3)); return d && d->actconfig; }));
  KEXPECT_EQ(zs_ktest_usb_hub_port_powered(0, 1), 1);
  KEXPECT_EQ(zs_ktest_usb_hub_port_powered(0, 3), 1);
  KEXPECT_EQ(zs_ktest_usb_hub_port_powered(0, 4), 0);

  KEXPECT_EQ(set_port_power(hdev, 4, true), 0);
  KEXPECT_EQ(zs_ktest_usb_hub_port_powered(0, 4), 1);
}

struct indicator_record {
  int port, selector;
  u64 at_ms;  // when the test first saw it
};

// Follows the hub's indicator requests until want of them arrived.
bool collect_indicators(ehci_rig& rig, indicator_record* out, int want) {
  int seen = 0;
  return rig.wait_for([&] {
    u8 raw[64];
    int n = zs_ktest_usb_hub_indicators(0, raw, 32);
    for (; seen < n && seen < 32 && seen < want; ++seen)
      out[seen] = {raw[2 * seen], raw[2 * seen + 1], jiffies_to_msecs(static_cast<u32>(get_jiffies_64()))};
    return seen >= want;
  }, 40000);
}

// With blinkenlights, an idle hub with indicators turns the light of the
// port it marked last back to automatic and shows green on the next one,
// wrapping after port 4, every 666 ms.
KTEST(usb_hub, blinkenlights_walks_a_green_light_over_the_ports) {
  // Off again however the test ends: the other hubs do not cycle.
  struct blinkenlights_on {
    int set = set_param("usbcore.blinkenlights", "1");
    ~blinkenlights_on() { set_param("usbcore.blinkenlights", "0"); }
  } param;
  KASSERT_EQ(param.set, 0);
  {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    KASSERT(plug_power_hub(rig, true));
    constexpr int WANT = 12;
    indicator_record recs[WANT];
    KEXPECT(collect_indicators(rig, recs, WANT));
    // Port 1 starts as the marker: its light goes back to automatic, and
    // green moves on from there.
    int expected_green = 2;
    u64 last_green_ms = 0;
    for (int i = 0; i + 1 < WANT; i += 2) {
      KEXPECT_EQ(recs[i].selector, SELECTOR_AUTO);
      KEXPECT_EQ(recs[i].port, expected_green == 1 ? 4 : expected_green - 1);
      KEXPECT_EQ(recs[i + 1].selector, SELECTOR_GREEN);
      KEXPECT_EQ(recs[i + 1].port, expected_green);
      if (last_green_ms) {
        u64 step = recs[i + 1].at_ms - last_green_ms;
        KEXPECT(step >= 600 && step <= 740);
      }
      last_green_ms = recs[i + 1].at_ms;
      expected_green = expected_green % 4 + 1;
    }
  }
}

// Without blinkenlights nothing blinks: a device plugged into port 2 only
// hands the port's light to the hub (automatic), and a hub without
// indicators is never asked.
KTEST(usb_hub, a_connect_change_sets_the_port_light_to_automatic) {
  const struct {
    bool indicators;
    int requests;
  } cases[] = {{true, 1}, {false, 0}};
  for (const auto& c : cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    KASSERT(plug_power_hub(rig, c.indicators));
    KASSERT_EQ(zs_ktest_usb_testdev(ZS_USB_BEHIND_HUB(0, 2), 1), 0);
    KASSERT(rig.wait_for([&] { usb_device* d = rig.at(ZS_USB_BEHIND_HUB(0, 2)); return d && d->actconfig; }));
    rig.wait_for([] { return false; }, 1500);
    u8 raw[8] = {};
    int n = zs_ktest_usb_hub_indicators(0, raw, 4);
    KEXPECT_EQ(n, c.requests);
    if (n > 0) {
      KEXPECT_EQ(raw[0], 2);
      KEXPECT_EQ(raw[1], SELECTOR_AUTO);
    }
  }
}

// A full-speed device that could run at high speed is told so while a
// high-speed hub is there, and its port blinks green (on, off, on, ...)
// every 666 ms. An ordinary full-speed device is left alone.
KTEST(usb_hub, a_device_below_its_top_speed_makes_its_port_blink_green) {
  const struct {
    bool capable;
    const char* log;
  } cases[] = {{true, "not running at top speed; connect to a high speed hub\n"}, {false, nullptr}};
  for (const auto& c : cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    KASSERT(plug_power_hub(rig, true));
    u64 mark = log_mark();
    constexpr int WHERE = ZS_USB_BEHIND_HUB(0, 3);
    KASSERT_EQ(c.capable ? zs_ktest_usb_testdev_high_speed_capable(WHERE) : zs_ktest_usb_testdev(WHERE, 0), 0);
    KASSERT(rig.wait_for([&] { usb_device* d = rig.at(WHERE); return d && d->actconfig; }));
    const char* log = log_since(mark);
    KEXPECT_EQ(strstr(log, "not running at top speed") != nullptr, c.log != nullptr);
    if (!c.capable) {
      rig.wait_for([] { return false; }, 1500);
      u8 raw[8] = {};
      KEXPECT_EQ(zs_ktest_usb_hub_indicators(0, raw, 4), 1);  // the connect change alone
      continue;
    }
    constexpr int WANT = 6;
    indicator_record recs[WANT];
    KEXPECT(collect_indicators(rig, recs, WANT));
    const int selectors[WANT] = {SELECTOR_AUTO, SELECTOR_GREEN, 3, SELECTOR_GREEN, 3, SELECTOR_GREEN};
    for (int i = 0; i < WANT; ++i) {
      KEXPECT_EQ(recs[i].port, 3);
      KEXPECT_EQ(recs[i].selector, selectors[i]);
    }
    for (int i = 2; i < WANT; ++i) {
      u64 step = recs[i].at_ms - recs[i - 1].at_ms;
      KEXPECT(step >= 600 && step <= 740);
    }
  }
}

// A bus-powered hub gives its ports a unit load each, too little for a
// second bus-powered hub: that one is refused and its port blinks amber
// (on, off, on). A self-powered hub on the same port is taken.
KTEST(usb_hub, a_bus_powered_hub_behind_a_bus_powered_hub_is_refused) {
  const struct {
    bool nested_bus_powered;
    bool refused;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    KASSERT_EQ(zs_ktest_usb_hub_built(0, 1, 1), 0);
    KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->maxchild == 4; }));
    u64 mark = log_mark();
    KASSERT_EQ(zs_ktest_usb_hub_behind_hub(0, 1, c.nested_bus_powered), 0);
    constexpr int WHERE = ZS_USB_BEHIND_HUB(0, 1);
    if (!c.refused) {
      KEXPECT(rig.wait_for([&] { usb_device* d = rig.at(WHERE); return d && d->maxchild == 4; }));
      KEXPECT(strstr(log_since(mark), "can't connect bus-powered hub") == nullptr);
      continue;
    }
    KEXPECT(rig.wait_for([&] { return strstr(log_since(mark), "unable to enumerate USB device on port 1") != nullptr; }));
    KEXPECT(strstr(log_since(mark), "can't connect bus-powered hub to this port\n") != nullptr);
    KEXPECT(rig.at(WHERE) == nullptr);
    constexpr int WANT = 4;
    indicator_record recs[WANT];
    KEXPECT(collect_indicators(rig, recs, WANT));
    const int selectors[WANT] = {SELECTOR_AUTO, 1, 3, 1};
    for (int i = 0; i < WANT; ++i) {
      KEXPECT_EQ(recs[i].port, 1);
      KEXPECT_EQ(recs[i].selector, selectors[i]);
    }
  }
}

}  // namespace
}  // namespace zelvo::ktest
