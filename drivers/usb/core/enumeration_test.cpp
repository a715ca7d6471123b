// Enumeration and resets of sticks on the board: the BOS set that USB 2.01
// devices describe themselves with, and what a reset of a device in place
// does to it and to its interface drivers.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

// Only devices of USB 2.01 and later are asked for their BOS set; a
// high-speed one offering LPM in its USB 2.0 extension is LPM-capable, a
// full-speed one lacks the exit latencies and is not.
KTEST(usb_devices, devices_from_usb_2_01_on_describe_their_capabilities) {
  const struct {
    const char* words;
    bool bos;
    bool lpm;
    const char* log;
  } cases[] = {
      {"speed=high", false, false, ""},
      {"speed=high usb_version=0x0210", true, true, ""},
      {"speed=full usb_version=0x0210", true, false, "No LPM exit latency info found.  Power management will be impacted."},
  };
  for (const auto& c : cases) {
    ehci_rig rig(true);
    KASSERT(rig.hcd != nullptr);
    char words[96];
    snprintf(words, sizeof words, "size=%llu %s", static_cast<unsigned long long>(STICK_BYTES), c.words);
    u64 mark = log_mark();
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
    usb_device* udev = rig.child();
    KASSERT(udev != nullptr);
    KEXPECT_EQ(udev->bos != nullptr, c.bos);
    KEXPECT_EQ(static_cast<bool>(udev->lpm_capable), c.lpm);
    KEXPECT(strstr(log_since(mark), c.log) != nullptr);
    if (!udev->bos) continue;
    KEXPECT(udev->bos->ext_cap != nullptr);
    KEXPECT(udev->bos->ss_cap == nullptr);
    KEXPECT(udev->bos->ss_id && udev->bos->ss_id->ContainerID[15] == 0xAF);
  }
}

// A driver for the board's test device that counts what the core asks of
// it; pre_result and post_result are what its reset hooks answer.
struct counting_driver {
  static inline int probes, disconnects, pre_resets, post_resets, pre_result, post_result;
  static int probe(usb_interface*, const usb_device_id*) { return ++probes, 0; }
  static void disconnect(usb_interface*) { ++disconnects; }
  static int pre_reset(usb_interface*) { return ++pre_resets, pre_result; }
  static int post_reset(usb_interface*) { return ++post_resets, post_result; }
  static inline const usb_device_id ids[] = {
      {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, .idVendor = 0x5A4C, .idProduct = 0x7E57},
      {},
  };
  usb_driver drv{};
  explicit counting_driver(bool hooks) {
    probes = disconnects = pre_resets = post_resets = 0;
    drv.name = "reset-counter";
    drv.probe = probe;
    drv.disconnect = disconnect;
    drv.pre_reset = hooks ? pre_reset : nullptr;
    drv.post_reset = hooks ? post_reset : nullptr;
    drv.id_table = ids;
    run_in_thread([&] { usb_register(&drv); }, 200000, tick_once);
  }
  ~counting_driver() {
    run_in_thread([&] { usb_deregister(&drv); }, 200000, tick_once);
  }
};

int reset_locked(usb_device* udev) {
  int ret = -1;
  run_in_thread([&] {
    usb_lock_device(udev);
    ret = usb_reset_device(udev);
    usb_unlock_device(udev);
  }, 200000, tick_once);
  return ret;
}

// A reset in place keeps the device and its number. A driver with both
// hooks is told before and after and keeps its interface; one without
// them, or whose hook fails, is let go and the interface bound afresh.
KTEST(usb_devices, a_reset_keeps_the_device_and_rebinds_drivers_that_cannot_follow) {
  const struct {
    bool hooks;
    int pre_result, post_result;
    int pre_resets, post_resets, disconnects;
  } cases[] = {
      {true, 0, 0, 1, 1, 0},
      {false, 0, 0, 0, 0, 1},
      {true, 0, 1, 1, 1, 1},
      {true, 1, 0, 1, 0, 1},
  };
  for (const auto& c : cases) {
    counting_driver driver(c.hooks);
    counting_driver::pre_result = c.pre_result;
    counting_driver::post_result = c.post_result;
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    KASSERT_EQ(zs_ktest_usb_testdev(0, 1), 0);
    KASSERT(rig.wait_for([&] { return counting_driver::probes == 1; }));
    usb_device* udev = rig.child();
    int devnum = udev->devnum;
    KEXPECT_EQ(reset_locked(udev), 0);
    KEXPECT(rig.child() == udev && udev->devnum == devnum);
    KEXPECT_EQ(counting_driver::pre_resets, c.pre_resets);
    KEXPECT_EQ(counting_driver::post_resets, c.post_resets);
    KEXPECT_EQ(counting_driver::disconnects, c.disconnects);
    KEXPECT_EQ(counting_driver::probes, 1 + c.disconnects);
    usb_interface* intf = usb_ifnum_to_if(udev, 0);
    KEXPECT(intf && intf->dev.driver == &driver.drv.drvwrap.driver && !intf->needs_binding);
  }
}

// A stick that comes back from a reset describing itself otherwise (new
// firmware: another release or serial number) is disconnected and
// enumerated afresh, under a new number, and becomes a disk again; one that
// did not change keeps its record and number, also when it counts more
// configurations than the 8 the host keeps.
KTEST(usb_devices, a_device_changed_by_a_reset_is_enumerated_afresh) {
  const struct {
    const char* words;
    u16 release;
    const char* serial;
    int result;
  } cases[] = {
      {"", 0x0100, "0123456789AB", 0},
      {"configs=9", 0x0100, "0123456789AB", 0},
      {"", 0x0200, "0123456789AB", -ENODEV},
      {"configs=9", 0x0100, "0123456789AC", -ENODEV},
  };
  for (const auto& c : cases) {
    stick_rig rig(false, c.words);
    KASSERT(rig.ready);
    usb_device* udev = rig.child();
    int devnum = udev->devnum;
    KASSERT_EQ(zs_ktest_usb_stick_firmware(0, c.release, c.serial), 0);
    u64 mark = log_mark();
    KEXPECT_EQ(reset_locked(udev), c.result);
    KEXPECT_EQ(strstr(log_since(mark), "device firmware changed") != nullptr, c.result != 0);
    if (c.result == 0) {
      KEXPECT(rig.child() == udev && udev->devnum == devnum);
      KEXPECT(udev->descriptor.bNumConfigurations <= USB_MAXCONFIG);
      continue;
    }
    KEXPECT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->devnum != devnum && rig.disk(); }));
    KEXPECT(rig.child() && rig.child()->descriptor.bcdDevice == c.release);
    KEXPECT(rig.child() && rig.child()->serial && !strcmp(rig.child()->serial, c.serial));
  }
}

// The EHCI driver with bandwidth hooks that count what the core asks of
// them; the check answers check_result.
struct bandwidth_driver {
  static inline int adds, drops, checks, resets, check_result;
  static int add(usb_hcd*, usb_device*, usb_host_endpoint*) { return ++adds, 0; }
  static int drop(usb_hcd*, usb_device*, usb_host_endpoint*) { return ++drops, 0; }
  static int check(usb_hcd*, usb_device*) { return ++checks, check_result; }
  static void reset(usb_hcd*, usb_device*) { ++resets; }
  hc_driver driver;
  usb_hcd* hcd;
  const hc_driver* saved;
  bandwidth_driver(usb_hcd* h, int result) : driver(*h->driver), hcd(h), saved(h->driver) {
    adds = drops = checks = resets = 0;
    check_result = result;
    driver.add_endpoint = add;
    driver.drop_endpoint = drop;
    driver.check_bandwidth = check;
    driver.reset_bandwidth = reset;
    hcd->driver = &driver;
  }
  void restore() { hcd->driver = saved; }
  ~bandwidth_driver() { restore(); }
};

// A reset re-reserves the bandwidth of the stick's configuration (its two
// bulk endpoints) before configuring it again. A controller that refuses
// takes the reservation back, and the stick is disconnected and enumerated
// afresh, a disk again.
KTEST(usb_devices, a_reset_reserves_the_configurations_bandwidth_again) {
  const struct {
    int check_result;
    int result, resets;
  } cases[] = {
      {0, 0, 0},
      {-ENOSPC, -ENODEV, 1},
  };
  for (const auto& c : cases) {
    stick_rig rig;
    KASSERT(rig.ready);
    usb_device* udev = rig.child();
    int devnum = udev->devnum;
    bandwidth_driver bw(rig.hcd, c.check_result);
    u64 mark = log_mark();
    KEXPECT_EQ(reset_locked(udev), c.result);
    bw.restore();
    KEXPECT_EQ(bandwidth_driver::adds, 2);
    KEXPECT_EQ(bandwidth_driver::drops, 2);
    KEXPECT_EQ(bandwidth_driver::checks, 1);
    KEXPECT_EQ(bandwidth_driver::resets, c.resets);
    KEXPECT_EQ(strstr(log_since(mark), "Busted HC?  Not enough HCD resources for old configuration.") != nullptr,
               c.result != 0);
    if (c.result == 0) {
      KEXPECT(rig.child() == udev && udev->devnum == devnum && udev->state == USB_STATE_CONFIGURED);
      continue;
    }
    KEXPECT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->devnum != devnum && rig.disk(); }));
  }
}

// An altsetting or configuration change asks the controller first: the
// test device's five endpoints are dropped and added again and the change
// checked. A refusal leaves the altsetting as it was, or the device
// unconfigured, and the controller takes its reservation back; taking a
// configuration down always succeeds.
KTEST(usb_devices, altsetting_and_configuration_changes_reserve_bandwidth_first) {
  const struct {
    int check_result;
    int result, resets;
  } cases[] = {
      {0, 0, 0},
      {-ENOSPC, -ENOSPC, 2},
  };
  for (const auto& c : cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    KASSERT_EQ(zs_ktest_usb_testdev(0, 1), 0);
    KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
    usb_device* udev = rig.child();
    bandwidth_driver bw(rig.hcd, c.check_result);
    u64 mark = log_mark();
    int set_interface = 1, set_configuration = 1;
    run_in_thread([&] {
      usb_lock_device(udev);
      set_interface = usb_set_interface(udev, 0, 0);
      set_configuration = usb_set_configuration(udev, 1);
      usb_unlock_device(udev);
    }, 200000, tick_once);
    bw.restore();
    KEXPECT_EQ(set_interface, c.result);
    KEXPECT_EQ(set_configuration, c.result);
    KEXPECT_EQ(strstr(log_since(mark), "Not enough bandwidth for altsetting 0") != nullptr, c.result != 0);
    // The interface's 5 endpoints: moved once for the altsetting, then
    // dropped with the old configuration and added with the new one.
    KEXPECT_EQ(bandwidth_driver::adds, 10);
    KEXPECT_EQ(bandwidth_driver::drops, 10);
    KEXPECT_EQ(bandwidth_driver::checks, 3);
    KEXPECT_EQ(bandwidth_driver::resets, c.resets);
    KEXPECT_EQ(udev->actconfig != nullptr, c.result == 0);
    KEXPECT_EQ(udev->state, c.result == 0 ? USB_STATE_CONFIGURED : USB_STATE_ADDRESS);
  }
}

struct bandwidth_counts {
  int drops, adds, checks, resets;
};

bandwidth_counts take_counts() {
  bandwidth_counts c{bandwidth_driver::drops, bandwidth_driver::adds, bandwidth_driver::checks,
                     bandwidth_driver::resets};
  bandwidth_driver::drops = bandwidth_driver::adds = bandwidth_driver::checks = bandwidth_driver::resets = 0;
  return c;
}

// Altsetting 1 of the test device holds only its bulk pair. Moving there
// drops the five endpoints of altsetting 0 and adds the pair. A reset
// reserves the configuration as the controller now sees it (altsetting 0)
// and then moves to altsetting 1 again from there. A configuration reset
// that the controller refuses keeps altsetting 1; one it accepts moves
// back to altsetting 0.
KTEST(usb_devices, altsetting_bandwidth_follows_resets_of_device_and_configuration) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_testdev_with_altsetting(0), 0);
  KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
  usb_device* udev = rig.child();
  usb_interface* intf = usb_ifnum_to_if(udev, 0);
  KASSERT(intf && intf->num_altsetting == 2);
  bandwidth_driver bw(rig.hcd, 0);
  auto locked_call = [&](auto call) {
    int ret = 1;
    run_in_thread([&] {
      usb_lock_device(udev);
      ret = call();
      usb_unlock_device(udev);
    }, 200000, tick_once);
    return ret;
  };
  const struct {
    const char* step;
    int check_result;
    int result;
    bandwidth_counts counts;
    int altsetting;
  } steps[] = {
      {"set_interface", 0, 0, {5, 2, 1, 0}, 1},
      {"reset_device", 0, 0, {2 + 5, 5 + 2, 2, 0}, 1},
      {"reset_configuration", -ENOSPC, -ENOSPC, {2, 5, 1, 1}, 1},
      {"reset_configuration", 0, 0, {2, 5, 1, 0}, 0},
  };
  for (const auto& s : steps) {
    bandwidth_driver::check_result = s.check_result;
    int ret = 1;
    if (!strcmp(s.step, "set_interface")) ret = locked_call([&] { return usb_set_interface(udev, 0, 1); });
    else if (!strcmp(s.step, "reset_device")) ret = reset_locked(udev);
    else ret = locked_call([&] { return usb_reset_configuration(udev); });
    KEXPECT_EQ(ret, s.result);
    bandwidth_counts c = take_counts();
    if (c.drops != s.counts.drops || c.adds != s.counts.adds || c.checks != s.counts.checks ||
        c.resets != s.counts.resets)
      printk(KERN_ERR "%s: drops %d adds %d checks %d resets %d\n", s.step, c.drops, c.adds, c.checks, c.resets);
    KEXPECT_EQ(c.drops, s.counts.drops);
    KEXPECT_EQ(c.adds, s.counts.adds);
    KEXPECT_EQ(c.checks, s.counts.checks);
    KEXPECT_EQ(c.resets, s.counts.resets);
    KEXPECT(rig.child() == udev);
    KEXPECT_EQ(intf->cur_altsetting->desc.bAlternateSetting, s.altsetting);
  }
}

// A device the quirk table marks for a pause after its descriptor is read
// takes a second longer to be configured than the same device under
// other numbers.
KTEST(usb_devices, a_device_listed_for_a_delay_pauses_a_second_in_enumeration) {
  const struct {
    u16 vendor, product;
  } devices[] = {{0x5A4C, 0x7E57}, {0x046d, 0xc122}};
  u64 took_ms[2] = {};
  for (int i = 0; i < 2; ++i) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    u64 start = get_jiffies_64();
    KASSERT_EQ(zs_ktest_usb_testdev_ids(0, devices[i].vendor, devices[i].product, 0), 0);
    KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
    took_ms[i] = jiffies_to_msecs(static_cast<u32>(get_jiffies_64() - start));
    KEXPECT_EQ((rig.child()->quirks & QUIRK_DELAY_INIT) != 0, i == 1);
  }
  u64 extra = took_ms[1] - took_ms[0];
  if (extra < 1000 || extra > 1200)
    printk(KERN_ERR "enumeration took %llu and %llu ms\n", static_cast<unsigned long long>(took_ms[0]),
           static_cast<unsigned long long>(took_ms[1]));
  KEXPECT(took_ms[1] >= took_ms[0] + 1000 && took_ms[1] <= took_ms[0] + 1200);
}

}  // namespace
}  // namespace zelvo::ktest
